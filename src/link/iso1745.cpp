#include "link/iso1745.h"

#include "dizuvor9.h"
#include "link/serial_port.h"

namespace tarvo {

namespace {

constexpr int kLineLogLevel = 8;
constexpr const char kCharacterReadFailed[] = "RUZEV9>: Failed to read a character from PLC";
constexpr const char kTelegramReadFailed[] = "RUZEV9>: Failed to read an UBT from PLC";

// Bytes of a telegram that follow SOH 'T': '1', STX, the text, ETX, BCC.
constexpr std::size_t kTelegramRest = kTelegramSize - 2;
// Position of the text within those bytes.
constexpr std::size_t kRestTextOffset = kTelegramTextOffset - 2;

int SendByte(DriverInstance *instance, uint8_t byte) {
  return SendBytes(instance, &byte, 1);
}

int SendFrame(DriverInstance *instance, const Telegram &frame) {
  return SendBytes(instance, frame.data(), static_cast<uint32_t>(frame.size()));
}

// Shutdown wakes this wait too; a sequence then ends as if the ACK were missing.
bool AwaitAck(DriverInstance *instance) {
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
  SendEnq(instance);
  if (!AwaitAck(instance)) return false;
  SendFrame(instance, frame);
  if (!AwaitAck(instance)) return false;
  SendEot(instance);
  if (!AwaitAck(instance)) return false;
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

// SOH has been read: the next byte says which frame follows.
void ReceiveHeadedFrame(DriverInstance *instance) {
  uint8_t kind = 0;
  if (!ReceiveBytes(instance, &kind, 1)) {
    err(kLineLogLevel, kCharacterReadFailed);
    return;
  }
  if (kind == 'L') {
    // While our own sequence runs, the gateway's link reset is left unanswered.
    if (instance->linkBusy.load() == 0) SendLinkReset(instance);
    return;
  }
  if (kind != 'T') return;

  instance->receiving.store(1);
  char rest[kTelegramRest + 1];
  if (ReceiveBytes(instance, rest, kTelegramRest)) {
    rest[kTelegramRest] = '\0';
    HandleReceivedTelegram(instance, rest + kRestTextOffset);
  } else {
    err(kLineLogLevel, kTelegramReadFailed);
  }
  // The gateway waits for the acknowledgement even of a frame we could not read whole.
  SendAck(instance);
  instance->receiving.store(0);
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
int SendEnq(DriverInstance *instance) {
  return SendByte(instance, kEnq);
}
int SendEot(DriverInstance *instance) {
  return SendByte(instance, kEot);
}

int SendLinkReset(DriverInstance *instance) {
  return SendBytes(instance, kLinkReset.data(), static_cast<uint32_t>(kLinkReset.size()));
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

}  // namespace tarvo
