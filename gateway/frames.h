// The gateway's own view of the ISO 1745 frames it exchanges with the
// driver. Written apart from the driver's link code on purpose: a test peer
// that shared the code under test would agree with its faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kEnq = 0x05;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;

constexpr std::size_t kTextLength = 13;
constexpr std::size_t kTelegramLength = 19;
constexpr std::size_t kLinkResetLength = 6;

using Bytes = std::vector<uint8_t>;

// SOH 'L' '0' STX ETX and the block check character of 'L' '0' STX ETX.
Bytes LinkResetFrame();

// XOR of every byte from the one after SOH up to and including ETX.
uint8_t BlockCheck(const uint8_t *frame, std::size_t length);

// SOH 'T' '1' STX, the 13 text characters, ETX, block check. With
// corruptCheck the block check byte is deliberately wrong (still a 7-bit
// value, so it survives a 7-bit line).
Bytes TelegramFrame(std::string_view text, bool corruptCheck = false);

// The byte a deliberately corrupted telegram carries instead of `correct`.
constexpr uint8_t CorruptedCheck(uint8_t correct) {
  return correct ^ 0x7F;
}

// Accepted telegram texts are exactly 13 characters; anything else would make
// a frame of the wrong length.
bool IsTelegramText(std::string_view text);

// The two halves of the driver's poll: type letter, station, "0000" and
// "R5355" (first exchange) or "R5352" (second).
enum class PollHalf { None, First, Second };
PollHalf ClassifyPollText(std::string_view text);

// Printable form of raw bytes for logs and test messages: control
// characters by name, others as themselves or in hex.
std::string Describe(const Bytes &bytes);

}  // namespace gateway
