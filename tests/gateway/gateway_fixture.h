// A virtual-time world with one line: the test plays the driver on one end
// by hand, the gateway simulator runs on the other.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frames.h"
#include "gateway.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace gateway::testing {

inline Bytes B(std::initializer_list<uint8_t> bytes) {
  return Bytes(bytes);
}
inline const Bytes kAckByte = {kAck};
inline const Bytes kNakByte = {kNak};
inline const Bytes kEnqByte = {kEnq};
inline const Bytes kEotByte = {kEot};

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.CreateLinePair("DRIVER", "GATEWAY");
    driver_ = platform::SerialOpen("DRIVER");
    port_ = platform::SerialOpen("GATEWAY");
    ASSERT_NE(driver_, nullptr);
    ASSERT_NE(port_, nullptr);
  }

  // Without a keep-alive, so that only the exchange under test is on the line.
  static Config Quiet() {
    Config config;
    config.keepAliveMs = 0;
    return config;
  }

  Gateway &Start(Config config = Quiet()) {
    gateway_ = std::make_unique<Gateway>(std::move(config), port_);
    EXPECT_TRUE(gateway_->Start());
    return *gateway_;
  }

  void Send(const Bytes &bytes) {
    uint32_t written = 0;
    ASSERT_TRUE(platform::SerialWrite(driver_, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                      &written));
    ASSERT_EQ(written, bytes.size());
  }
  void SendText(const std::string &text) { Send(TelegramFrame(text)); }

  // Up to n bytes from the gateway, waiting at most ms virtual milliseconds
  // (0: only what is there now).
  Bytes Read(std::size_t n, uint32_t ms) {
    platform::SerialTimeouts timeouts;
    if (ms == 0) {
      timeouts.readInterval = 0xFFFFFFFFu;
    } else {
      timeouts.readTotalConstant = ms;
    }
    EXPECT_TRUE(platform::SerialSetTimeouts(driver_, timeouts));
    Bytes bytes(n);
    uint32_t got = 0;
    EXPECT_TRUE(platform::SerialRead(driver_, bytes.data(), static_cast<uint32_t>(n), &got));
    bytes.resize(got);
    return bytes;
  }

  // Sends bytes and expects exactly `answer` back at the same virtual
  // instant (nothing, when answer is empty), and nothing more within the
  // next settleMs.
  void ExpectAnswer(const Bytes &send, const Bytes &answer, uint32_t settleMs = 100) {
    uint64_t sentAt = Now();
    Send(send);
    if (!answer.empty()) {
      Bytes got = Read(answer.size(), 5000);
      EXPECT_EQ(Describe(got), Describe(answer)) << "answer to " << Describe(send);
      EXPECT_EQ(Now(), sentAt) << "answer to " << Describe(send) << " came late";
    }
    EXPECT_EQ(Describe(Read(1, settleMs)), "") << "after " << Describe(send);
  }

  // Plays the driver's side of one calling sequence of the gateway whose ENQ
  // is expected within withinMs (more than 0: a request the test has just
  // made is taken up only once the test thread blocks): ACK to ENQ, telegram
  // and EOT. Returns the
  // telegram text ("" and a failure when the sequence is not as expected).
  std::string AcceptTelegram(uint32_t withinMs = 100) {
    Bytes enq = Read(1, withinMs);
    EXPECT_EQ(Describe(enq), "ENQ");
    if (enq != kEnqByte) return "";
    Send(kAckByte);
    Bytes frame = Read(kTelegramLength, 1000);
    EXPECT_EQ(frame.size(), kTelegramLength);
    if (frame.size() != kTelegramLength) return "";
    std::string text(frame.begin() + 4, frame.begin() + 4 + kTextLength);
    EXPECT_EQ(Describe(frame), Describe(TelegramFrame(text)));
    Send(kAckByte);
    EXPECT_EQ(Describe(Read(1, 1000)), "EOT");
    Send(kAckByte);
    return text;
  }

  // The driver's side of one poll of a type letter and station (the 4-char
  // prefix): two exchanges of ENQ, poll text and EOT, each followed by its
  // LinkReset and the pause before the next ENQ.
  void PlayPollPair(const std::string &prefix) {
    for (const char *code : {"R5355", "R5352"}) {
      ExpectAnswer(kEnqByte, kAckByte, 0);
      ExpectAnswer(TelegramFrame(prefix + "0000" + code), kAckByte, 0);
      Send(kEotByte);
      EXPECT_EQ(Describe(Read(1, 100)), "ACK");
      Send(LinkResetFrame());
      if (code[4] == '5') world_.RunFor(2000);
    }
  }

  uint64_t Now() { return world_.Now(); }

  // Declared in this order so that the gateway stops before the world ends.
  sim::World world_;
  platform::Handle driver_ = nullptr;
  platform::Handle port_ = nullptr;
  std::unique_ptr<Gateway> gateway_;
};

}  // namespace gateway::testing
