// The ISO 1745 link to the gateway: control characters, frames, the handshake
// sequences through which the driver sends a telegram, the per-station reply
// flags, and the receive side that reads and answers one frame at a time.
//
// Every byte goes through the byte transfer of serial_port.h. Waiting input
// is discarded only before a frame that starts something afresh: the ENQ that
// opens a sequence, the answer to an incoming link reset, and the NAK of a
// telegram whose bytes are out of place. Every other frame is written behind
// what waits, which may already be the gateway's next frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "instance/instance.h"

namespace tarvo {

// Control characters.
constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kEnq = 0x05;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;

// SOH 'L' '0' STX ETX and the block check character of 'L' '0' STX ETX.
constexpr std::array<uint8_t, 6> kLinkReset = {kSoh, 'L', '0', kStx, kEtx, 0x7D};

// Telegram frame: SOH 'T' '1' STX, 13 text characters, ETX, BCC.
constexpr std::size_t kTelegramTextLength = 13;
constexpr std::size_t kTelegramSize = 19;
constexpr std::size_t kTelegramTextOffset = 4;
constexpr std::size_t kTelegramBccOffset = 18;
using Telegram = std::array<uint8_t, kTelegramSize>;

// A 13-character text with a terminating zero.
using TextBuffer = std::array<char, kTelegramTextLength + 1>;

// Command codes of the two exchanges of a poll.
inline constexpr const char kPollCodeFirst[] = "R5355";
inline constexpr const char kPollCodeSecond[] = "R5352";

// Fixed link timings.
constexpr uint32_t kPauseBeforeEnqMs = 2000;
constexpr uint32_t kAckWaitMs = 4000;
constexpr uint32_t kReplyStepMs = 1000;
// How long a command waits for a telegram being received, and how often it
// looks whether the reception has ended.
constexpr uint32_t kReceptionWaitMs = 4000;
constexpr uint32_t kReceptionCheckMs = 10;

// Results of WaitForReply.
constexpr uint32_t kReplyArrived = platform::kWaitSignaled;
constexpr uint32_t kReplyTimedOut = platform::kWaitTimeout;

// The XOR of bytes 1 to 17: everything after SOH up to and including ETX.
uint8_t ComputeBcc(const Telegram &frame);
// The frame for the first 13 characters of text; a shorter text is padded
// with zeros, never read past its terminator.
Telegram BuildTelegram(const char *text);
// Type letter, the first three characters of address, "0000", the 5-character code.
TextBuffer BuildPollText(char typeLetter, const char *address, const char *code);

// Frame senders: 1 if the whole frame was written, else 0. SendEnq opens a
// sequence and first discards waiting input; the others leave it alone.
int SendAck(DriverInstance *instance);
int SendNak(DriverInstance *instance);
int SendEnq(DriverInstance *instance);
int SendEot(DriverInstance *instance);
int SendLinkReset(DriverInstance *instance);
int SendPollTelegram(DriverInstance *instance, const char *address, char typeLetter,
                     const char *code);
int SendTelegram(DriverInstance *instance, const char *text);

// Per-station reply flags, indexed by the type letter's position in ZWLSGPK.
// A letter outside those seven, or a station index outside the table, reads
// as 0 and changes nothing.
void ClearReply(DriverInstance *instance, int stationIndex, char typeLetter);
void SetReply(DriverInstance *instance, int stationIndex, char typeLetter);
int32_t TestReply(DriverInstance *instance, int stationIndex, char typeLetter);
// Looks at the flag once a second for sectorPollingTime seconds:
// kReplyArrived as soon as it is seen set, else kReplyTimedOut.
uint32_t WaitForReply(DriverInstance *instance, int stationIndex, char typeLetter);

// Polls one telegram type of one station (address: three digits, no
// terminator needed): two acknowledged exchanges (codes R5355 and R5352),
// then the reply wait. Each exchange first lets a telegram being received
// finish. 1 when done, 0 when an acknowledgement was missing or a reception
// did not end within kReceptionWaitMs.
int PollStationType(DriverInstance *instance, const char *address, int stationIndex,
                    char typeLetter);
// Sends one 13-character command text in an acknowledged exchange, after any
// telegram being received has been acknowledged. 1 when sent; 0 for a text of
// another length, a missing acknowledgement or a reception that did not end
// within kReceptionWaitMs after the pause.
int SendTelegramText(DriverInstance *instance, const char *text);

// Reads and answers one frame, or one stray byte, from the line. A telegram
// is analysed and acknowledged only when all its bytes came within the read
// time-out and its '1', STX, ETX and block check are right; otherwise it is
// logged and answered with NAK, so that the gateway sends it again.
void ReceiveFrame(DriverInstance *instance);

// Telegram analysis: takes each received telegram text. text points at the 13
// text characters, followed by ETX, the block check character and a zero.
// Defined by the telegram subsystem.
void HandleReceivedTelegram(DriverInstance *instance, const char *text);

}  // namespace tarvo
