// Test support for the link: a driver instance on one end of a virtual serial
// line, the gateway's end opened by the test, a scripted gateway and a receive
// thread standing in for the unsolicited thread, and the record of what was
// handed to telegram analysis.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/seam_thread.h"
#include "instance/instance.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace linktest {

inline constexpr char kDriverEnd[] = "COM1";
inline constexpr char kGatewayEnd[] = "GW1";

// What HandleReceivedTelegram was given, and whether the instance showed a
// telegram being received at that moment.
struct HandedTelegram {
  std::string text;
  int32_t receiving;
};
std::vector<HandedTelegram> HandedTelegrams();
void ClearHandedTelegrams();

// A gateway or reader thread of a test, on the seam.
using TestThread = tarvo::testing::SeamThread;

// Plays the gateway: acknowledges every ENQ, telegram and EOT except the
// silentAt-th of them (counting from 0), never answers a link reset, and can
// set a station's reply flag some time after the second link reset. Each
// answer can come late (the first one on its own delay), and telegrams can be
// refused with NAK.
struct GatewayScript {
  int silentAt = -1;
  int replyDelayMs = -1;
  int replyStation = 0;
  char replyLetter = 'Z';
  uint32_t firstAnswerDelayMs = 0;
  uint32_t answerDelayMs = 0;
  bool refuseTelegrams = false;
};
std::unique_ptr<TestThread> StartGateway(platform::Handle gatewayEnd,
                                         tarvo::DriverInstance *instance, GatewayScript script);
// Stands in for the unsolicited thread: hands every arrival to ReceiveFrame.
std::unique_ptr<TestThread> StartReceiver(tarvo::DriverInstance *instance);

// Writes bytes into the line from the given end.
void Put(platform::Handle end, const std::vector<uint8_t> &bytes);
// Reads what the other end sent, waiting at most the end's read time-out.
std::vector<uint8_t> Take(platform::Handle end, uint32_t count);
std::vector<uint8_t> Bytes(const std::string &text);
uint32_t BytesWaiting(platform::Handle end);

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Declared before the world so that it outlives every thread the world unwinds.
  std::unique_ptr<tarvo::DriverInstance> instance_ = std::make_unique<tarvo::DriverInstance>();
  sim::World world_;
  platform::Handle gateway_ = nullptr;
};

}  // namespace linktest
