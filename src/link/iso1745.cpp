#include "link/iso1745.h"

#include "dizuvor9.h"
#include "link/serial_port.h"

namespace tarvo {

namespace {

constexpr int kLineLogLevel = 8;
constexpr const char kCharacterReadFailed[] = "RUZEV9>: Failed to read a character from PLC";
constexpr const char kTelegramReadFailed[] = "RUZEV9>: Failed to read an UBT from PLC";
constexpr const char kBadTelegram[] = "RUZEV9>: Bad telegram from PLC (%s), NAK sent";

// Bytes of a telegram that follow SOH 'T': '1', STX, the text, ETX, BCC.
constexpr std::size_t kTelegramRest = kTelegramSize - 2;
// Position of the text within those bytes.
constexpr std::size_t kRestTextOffset = kTelegramTextOffset - 2;

int SendByte(DriverInstance *instance, uint8_t byte) {
  return SendBytesKeepingInput(instance, &byte, 1);
}

int SendFrame(DriverInstance *instance, const Telegram &frame) {
  return SendBytesKeepingInput(instance, frame.data(), static_cast<uint32_t>(frame.size()));
}

// Sends one frame of a sequence and waits for its acknowledgement. An ACK
// left over from an earlier frame (one that came after its wait had given up)
// is dropped first, before the send: the real answer can only follow the
// send, so it is never the one dropped. Shutdown wakes the wait too; the
// sequence then ends as if the ACK were missing.
template <typename Send>
bool SendAndAwaitAck(DriverInstance *instance, Send send) {
  platform::ResetEvent(instance->ackEvent);
  // Shutdown sets its flag before it wakes this wait: a wake-up just dropped
  // by the reset shows here.
  if (Stopping(instance)) return false;
  send();
  return platform::WaitEvent(instance->ackEvent, kAckWaitMs) == platform::kWaitSignaled &&
         !Stopping(instance);
}

// A telegram being received holds the line until its ACK has gone out. A
// sequence waits for that instead of skipping its work: analysis starts a
// sector poll or an R0086 request while the telegram asking for it is still
// being received, and a host write must not vanish while reported as sent.
// False when the reception does not end in time (or the instance stops).
bool AwaitReceptionEnd(DriverInstance *instance) {
  for (uint32_t waited = 0; instance->receiving.load() != 0; waited += kReceptionCheckMs) {
    if (waited >= kReceptionWaitMs || !PauseUnlessStopping(instance, kReceptionCheckMs)) {
      return false;
    }
  }
  return true;
}

// Pause, then ENQ, the telegram and EOT, each acknowledged, then LinkReset.
// Stops at the first missing acknowledgement: nothing more goes on the line.
bool Exchange(DriverInstance *instance, const Telegram &frame) {
  if (!PauseUnlessStopping(instance, kPauseBeforeEnqMs)) return false;
  if (!AwaitReceptionEnd(instance)) return false;
  if (!SendAndAwaitAck(instance, [instance] { SendEnq(instance); })) return false;
  if (!SendAndAwaitAck(instance, [instance, &frame] { SendFrame(instance, frame); })) {
    return false;
  }
  if (!SendAndAwaitAck(instance, [instance] { SendEot(instance); })) return false;
  SendLinkReset(instance);
  return true;
}

// The reply flag of a station and type letter, or null when either is out of range.
SharedWord *ReplyFlag(DriverInstance *instance, int stationIndex, char typeLetter) {
  if (stationIndex < 0 || stationIndex >= kMaxStations) return nullptr;
  for (int i = 0; i < kTypeLetterCount; ++i) {
    if (kTypeLetters[i] == typeLetter) return &instance->stations[stationIndex].replyFlags[i];
  }
  return nullptr;
}

// What is wrong with the bytes of a telegram that follow SOH 'T'.
struct TelegramFault {
  const char *reason = nullptr;  // null: the frame is sound
  // A '1', STX or ETX out of place: bytes were lost or added, so what waits
  // behind may be the rest of the broken frame. With only the block check
  // wrong, bytes were changed in place and the frame had its length.
  bool misaligned = false;
};

TelegramFault CheckTelegram(const char *rest) {
  const auto at = [rest](std::size_t i) { return static_cast<uint8_t>(rest[i]); };
  if (at(0) != '1') return {"no '1' after 'T'", true};
  if (at(1) != kStx) return {"STX missing", true};
  if (at(kTelegramRest - 2) != kEtx) return {"ETX missing", true};
  Telegram frame{};
  frame[0] = kSoh;
  frame[1] = 'T';
  for (std::size_t i = 0; i < kTelegramRest; ++i) frame[2 + i] = at(i);
  if (ComputeBcc(frame) != frame[kTelegramBccOffset]) return {"block check", false};
  return {};
}

// SOH 'T' has been read. Only a whole and sound telegram is analysed and
// acknowledged; any other is refused with NAK, so that the gateway sends it
// again, instead of being taken for delivered. The telegram holds the line
// (receiving) until its answer has gone out.
void ReceiveTelegram(DriverInstance *instance) {
  instance->receiving.store(1);
  char rest[kTelegramRest + 1];
  if (!ReceiveBytes(instance, rest, kTelegramRest)) {
    // The line stayed quiet for a whole read time-out: nothing of the frame waits.
    err(kLineLogLevel, kTelegramReadFailed);
    SendNak(instance);
  } else if (const TelegramFault fault = CheckTelegram(rest); fault.reason != nullptr) {
    err(kLineLogLevel, kBadTelegram, fault.reason);
    if (fault.misaligned) {
      const uint8_t nak = kNak;
      SendBytes(instance, &nak, 1);
    } else {
      SendNak(instance);
    }
  } else {
    rest[kTelegramRest] = '\0';
    HandleReceivedTelegram(instance, rest + kRestTextOffset);
    SendAck(instance);
  }
  instance->receiving.store(0);
}

void HandleByte(DriverInstance *instance, uint8_t byte);

// SOH has been read: the next byte says which frame follows.
void ReceiveHeadedFrame(DriverInstance *instance) {
  uint8_t kind = 0;
  do {
    if (!ReceiveBytes(instance, &kind, 1)) {
      err(kLineLogLevel, kCharacterReadFailed);
      return;
    }
    // Another SOH: the first one was a stray, this one heads the frame.
  } while (kind == kSoh && !Stopping(instance));
  switch (kind) {
    case 'L':
      // While our own sequence runs, the gateway's link reset is left
      // unanswered. The answer discards the rest of the frame.
      if (instance->linkBusy.load() == 0) {
        SendBytes(instance, kLinkReset.data(), static_cast<uint32_t>(kLinkReset.size()));
      }
      break;
    case 'T':
      ReceiveTelegram(instance);
      break;
    case kEot:
    case kEnq:
    case kAck:
    case kNak:
      // The SOH was a stray or the rest of its frame was discarded (a send's
      // purge can cut a frame under the reader): the control character that
      // follows is a frame of its own, perhaps the ACK a sequence waits for.
      HandleByte(instance, kind);
      break;
    default:
      break;
  }
}

// Acts on the first byte of a frame.
void HandleByte(DriverInstance *instance, uint8_t byte) {
  switch (byte) {
    case kSoh:
      ReceiveHeadedFrame(instance);
      break;
    case kEot:
    case kEnq:
      SendAck(instance);
      break;
    case kAck:
      platform::SetEvent(instance->ackEvent);
      break;
    case kNak:
      // A refused frame is never repeated: the link is reset and the waiting sequence times out.
      SendLinkReset(instance);
      break;
    default:
      break;
  }
}

}  // namespace

uint8_t ComputeBcc(const Telegram &frame) {
  uint8_t bcc = 0;
  for (std::size_t i = 1; i < kTelegramBccOffset; ++i) bcc ^= frame[i];
  return bcc;
}

Telegram BuildTelegram(const char *text) {
  Telegram frame{};
  frame[0] = kSoh;
  frame[1] = 'T';
  frame[2] = '1';
  frame[3] = kStx;
  for (std::size_t i = 0; i < kTelegramTextLength && text[i] != '\0'; ++i) {
    frame[kTelegramTextOffset + i] = static_cast<uint8_t>(text[i]);
  }
  frame[kTelegramTextOffset + kTelegramTextLength] = kEtx;
  frame[kTelegramBccOffset] = ComputeBcc(frame);
  return frame;
}

TextBuffer BuildPollText(char typeLetter, const char *address, const char *code) {
  TextBuffer text{};
  std::size_t n = 0;
  text[n++] = typeLetter;
  for (int i = 0; i < 3; ++i) text[n++] = address[i];
  for (int i = 0; i < 4; ++i) text[n++] = '0';
  for (int i = 0; i < 5; ++i) text[n++] = code[i];
  return text;
}

int SendAck(DriverInstance *instance) {
  return SendByte(instance, kAck);
}
int SendNak(DriverInstance *instance) {
  return SendByte(instance, kNak);
}
int SendEnq(DriverInstance *instance) {
  // Opens a sequence: whatever waits is left over from before.
  const uint8_t enq = kEnq;
  return SendBytes(instance, &enq, 1);
}
int SendEot(DriverInstance *instance) {
  return SendByte(instance, kEot);
}

int SendLinkReset(DriverInstance *instance) {
  return SendBytesKeepingInput(instance, kLinkReset.data(),
                               static_cast<uint32_t>(kLinkReset.size()));
}

int SendPollTelegram(DriverInstance *instance, const char *address, char typeLetter,
                     const char *code) {
  return SendFrame(instance, BuildTelegram(BuildPollText(typeLetter, address, code).data()));
}

int SendTelegram(DriverInstance *instance, const char *text) {
  return SendFrame(instance, BuildTelegram(text));
}

void ClearReply(DriverInstance *instance, int stationIndex, char typeLetter) {
  if (SharedWord *flag = ReplyFlag(instance, stationIndex, typeLetter)) flag->store(0);
}

void SetReply(DriverInstance *instance, int stationIndex, char typeLetter) {
  if (SharedWord *flag = ReplyFlag(instance, stationIndex, typeLetter)) flag->store(1);
}

int32_t TestReply(DriverInstance *instance, int stationIndex, char typeLetter) {
  const SharedWord *flag = ReplyFlag(instance, stationIndex, typeLetter);
  return flag != nullptr ? flag->load() : 0;
}

uint32_t WaitForReply(DriverInstance *instance, int stationIndex, char typeLetter) {
  for (int32_t second = 0; second < instance->sectorPollingTime; ++second) {
    if (!PauseUnlessStopping(instance, kReplyStepMs)) return kReplyTimedOut;
    if (TestReply(instance, stationIndex, typeLetter) != 0) return kReplyArrived;
  }
  return kReplyTimedOut;
}

int PollStationType(DriverInstance *instance, const char *address, int stationIndex,
                    char typeLetter) {
  ClearReply(instance, stationIndex, typeLetter);
  bool acknowledged = false;
  {
    // The line is ours for both exchanges; the reply wait needs no line, so
    // a host's write may take it meanwhile.
    platform::LockGuard guard(&instance->lock);
    instance->linkBusy.store(1);
    acknowledged =
        Exchange(instance,
                 BuildTelegram(BuildPollText(typeLetter, address, kPollCodeFirst).data())) &&
        Exchange(instance,
                 BuildTelegram(BuildPollText(typeLetter, address, kPollCodeSecond).data()));
    instance->linkBusy.store(0);
  }
  if (!acknowledged) return 0;
  // The reply comes as a telegram of its own; whether it came in time is not our result.
  WaitForReply(instance, stationIndex, typeLetter);
  return 1;
}

int SendTelegramText(DriverInstance *instance, const char *text) {
  if (text == nullptr) return 0;
  // Stops at the terminator, so a short text is never read past.
  std::size_t length = 0;
  while (length <= kTelegramTextLength && text[length] != '\0') ++length;
  if (length != kTelegramTextLength) return 0;
  instance->linkBusy.store(1);
  const bool acknowledged = Exchange(instance, BuildTelegram(text));
  instance->linkBusy.store(0);
  return acknowledged ? 1 : 0;
}

void ReceiveFrame(DriverInstance *instance) {
  uint8_t byte = 0;
  if (!ReceiveBytes(instance, &byte, 1)) {
    err(kLineLogLevel, kCharacterReadFailed);
    return;
  }
  HandleByte(instance, byte);
}

}  // namespace tarvo
