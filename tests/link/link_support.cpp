/*
 * Backs the link tests with a mutex-guarded record of what tarvo::HandleReceivedTelegram was
 * given, helper threads that play the gateway or drain the driver's port, small byte helpers for
 * either end of the simulated line, and the LinkTest fixture. SetUp must run first. It opens the
 * driver end into instance_->port and the gateway end with a 100 ms read limit, which every helper
 * reading from the gateway end relies on to stop waiting. The gateway and receiver threads run on
 * their own and meet the test only through the line, the instance and the record.
 */
#include "link_support.h"

#include <cstring>
#include <mutex>

#include "link/iso1745.h"
#include "link/serial_port.h"
#include "tovpro.h"

namespace {

// Guards handed: the receiver thread appends to it while the test thread copies or clears it.
std::mutex handedMutex;
std::vector<linktest::HandedTelegram> handed;

}  // namespace

// Telegram analysis lives above the link; here it only records what it was given.
void tarvo::HandleReceivedTelegram(DriverInstance *instance, const char *text) {
  std::lock_guard<std::mutex> guard(handedMutex);
  // receiving is read at the moment of the call, so a test can see whether the instance still
  // showed a telegram in progress when it was handed on.
  handed.push_back({text, instance->receiving.load()});
}

namespace linktest {

std::vector<HandedTelegram> HandedTelegrams() {
  std::lock_guard<std::mutex> guard(handedMutex);
  // Returns a copy, so the caller can inspect it while the receiver keeps appending.
  return handed;
}

void ClearHandedTelegrams() {
  std::lock_guard<std::mutex> guard(handedMutex);
  handed.clear();
}

namespace {

// How long the helper threads wait for input before looking at their stop flag.
constexpr uint32_t kIdleWaitMs = 250;

// Keeps reading until count bytes are in. A failed read, or one that brings nothing (on the
// gateway end, 100 ms of silence), gives false and leaves what came so far in buffer.
bool ReadExactly(platform::Handle end, uint8_t *buffer, uint32_t count) {
  uint32_t total = 0;
  while (total < count) {
    uint32_t got = 0;
    if (!platform::SerialRead(end, buffer + total, count - total, &got) || got == 0) return false;
    total += got;
  }
  return true;
}

}  // namespace

std::unique_ptr<TestThread> StartGateway(platform::Handle gatewayEnd,
                                         tarvo::DriverInstance *instance, GatewayScript script) {
  // Captures by value, so the script and both counters belong to this thread alone. answerable
  // counts every ENQ, complete telegram and EOT, answered or not, and silentAt and the
  // first-answer delay index into that count.
  return std::make_unique<TestThread>([=](const std::atomic<bool> &stop) {
    int answerable = 0;
    int linkResets = 0;
    while (!stop.load()) {
      if (platform::SerialWaitInput(gatewayEnd, kIdleWaitMs) != 1) continue;
      uint8_t first = 0;
      if (!ReadExactly(gatewayEnd, &first, 1)) continue;
      bool answer = first == tarvo::kEnq || first == tarvo::kEot;
      if (first == tarvo::kSoh) {
        uint8_t rest[tarvo::kTelegramSize] = {};
        if (!ReadExactly(gatewayEnd, rest, 1)) continue;
        if (rest[0] == 'T') {
          // SOH and 'T' are already read, so kTelegramSize - 2 more bytes complete the telegram;
          // only a complete one is answered.
          answer = ReadExactly(gatewayEnd, rest + 1, tarvo::kTelegramSize - 2);
        } else if (rest[0] == 'L' &&
                   ReadExactly(gatewayEnd, rest + 1, tarvo::kLinkReset.size() - 2)) {
          // Link resets are never answered. Only the second one, and only with a non-negative
          // replyDelayMs, sets the station's reply flag after that delay.
          if (++linkResets == 2 && script.replyDelayMs >= 0) {
            platform::Sleep(static_cast<uint32_t>(script.replyDelayMs));
            tarvo::SetReply(instance, script.replyStation, script.replyLetter);
          }
        }
      }
      if (!answer) continue;
      // Example: with silentAt 1, the first ENQ gets its answer after firstAnswerDelayMs, the next
      // answerable frame gets none, and the third is answered after answerDelayMs.
      const int index = answerable++;
      if (index == script.silentAt) continue;
      const uint32_t delay = index == 0 ? script.firstAnswerDelayMs : script.answerDelayMs;
      if (delay > 0) platform::Sleep(delay);
      // Only telegrams can be refused; ENQ and EOT always get ACK.
      const bool refuse = first == tarvo::kSoh && script.refuseTelegrams;
      Put(gatewayEnd, {refuse ? tarvo::kNak : tarvo::kAck});
    }
  });
}

std::unique_ptr<TestThread> StartReceiver(tarvo::DriverInstance *instance) {
  return std::make_unique<TestThread>([instance](const std::atomic<bool> &stop) {
    while (!stop.load()) {
      // A negative result ends the thread for good; 0 only means the 250 ms wait passed without
      // input.
      const int waiting = platform::SerialWaitInput(instance->port.load(), kIdleWaitMs);
      if (waiting < 0) return;
      if (waiting == 1) tarvo::ReceiveFrame(instance);
    }
  });
}

// Fails the test unless the whole vector went out in one write.
void Put(platform::Handle end, const std::vector<uint8_t> &bytes) {
  uint32_t written = 0;
  ASSERT_TRUE(
      platform::SerialWrite(end, bytes.data(), static_cast<uint32_t>(bytes.size()), &written));
  ASSERT_EQ(written, bytes.size());
}

// Makes one read only, so fewer than count bytes come back when the end's read time-out runs out
// first, and the vector is cut to what came.
std::vector<uint8_t> Take(platform::Handle end, uint32_t count) {
  std::vector<uint8_t> bytes(count);
  uint32_t got = 0;
  EXPECT_TRUE(platform::SerialRead(end, bytes.data(), count, &got));
  bytes.resize(got);
  return bytes;
}

std::vector<uint8_t> Bytes(const std::string &text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The waiting count is taken from SerialClearError's output.
uint32_t BytesWaiting(platform::Handle end) {
  uint32_t waiting = 0;
  EXPECT_TRUE(platform::SerialClearError(end, &waiting));
  return waiting;
}

void LinkTest::SetUp() {
  tovpro::Reset();
  tovpro::LogToCapture();
  ClearHandedTelegrams();
  // The line pair must exist before OpenPort can open the driver end.
  world_.CreateLinePair(kDriverEnd, kGatewayEnd);

  tarvo::PortSettings settings{};
  std::strcpy(settings.portName, kDriverEnd);
  // Baud 2400, 7 data bits, stop-bit code 2 and parity code 2, in LineParams' order.
  settings.lineParams = {2400, 7, 2, 2};
  settings.controlFlags = 8;
  instance_->port = tarvo::OpenPort(settings);
  ASSERT_NE(instance_->port.load(), nullptr);
  instance_->ackEvent = platform::CreateEvent(false, false);
  ASSERT_NE(instance_->ackEvent, nullptr);
  instance_->sectorPollingTime = 15;

  gateway_ = platform::SerialOpen(kGatewayEnd);
  ASSERT_NE(gateway_, nullptr);
  platform::SerialTimeouts timeouts;
  // Bounds every gateway-end read at 100 ms, which ReadExactly and Take count on to give up on
  // silence.
  timeouts.readTotalConstant = 100;
  ASSERT_TRUE(platform::SerialSetTimeouts(gateway_, timeouts));
}

}  // namespace linktest
