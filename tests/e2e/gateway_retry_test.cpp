// The gateway's enquiry retry against the built library over a real pty: the
// first ENQ of a scenario telegram is swallowed before the driver runs (the
// test reads it off the line itself), the gateway sends it again after its
// retry interval, and the telegram reaches its gate. Real time, generous
// bounds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_support.h"

namespace {

using tarvo::e2e::Clock;
using tarvo::e2e::GatewayProcess;

class GatewayRetryTest : public tarvo::e2e::LibraryTest {};

// Reads the device until an ENQ has come, at most timeoutMs; true if it did.
bool SwallowEnq(const std::string &path, int timeoutMs) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool seen = false;
  while (!seen && Clock::now() < deadline) {
    pollfd input{fd, POLLIN, 0};
    if (poll(&input, 1, 100) <= 0) continue;
    unsigned char buffer[64];
    ssize_t got = read(fd, buffer, sizeof buffer);
    for (ssize_t i = 0; i < got; ++i) seen = seen || buffer[i] == 0x05;
  }
  close(fd);
  return seen;
}

TEST_F(GatewayRetryTest, TelegramWhoseFirstEnqWasSwallowedArrivesWithTheRetry) {
  std::ofstream("ruzEV901.INT") << "MK7022= 017\nPOLLING_TIME=1000\nSTATION= 002:A W\n";
  std::ofstream("scenario.txt") << "300 W0021234N0046\n";
  GatewayProcess gateway;
  ASSERT_TRUE(gateway.Start({"--pty", "--scenario", (dir_ / "scenario.txt").string(), "--frames",
                             "--keepalive", "500", "--retries", "5", "--retry-interval", "1500"}));
  std::string first = gateway.Line(10000);
  ASSERT_EQ(first.rfind("PTY /dev/", 0), 0u) << first;
  const std::string path = first.substr(4);
  ASSERT_TRUE(SwallowEnq(path, 5000));

  // "pts/N", looked for under /dev/
  ASSERT_EQ(ColdStart(path.substr(5)), RESULT_DONE);
  const uint32_t sensor = Declare("0021234", 0);

  double value = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && (!tovpro::GateValue(sensor, &value) || value != 2.0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(value, 2.0);

  // The gateway's own account: more than one ENQ before the telegram went
  // out, and the telegram delivered.
  int enqs = 0;
  bool telegram = false;
  std::string outcome, transcript;
  const auto linesUntil = Clock::now() + std::chrono::seconds(15);
  while (outcome.empty() && Clock::now() < linesUntil) {
    std::string line = gateway.Line(2000);
    if (line.empty()) break;
    transcript += line + "\n";
    if (!telegram && line.find(" out ENQ") != std::string::npos) ++enqs;
    telegram = telegram || line.find(" out telegram \"W0021234N0046\"") != std::string::npos;
    if (line.rfind("TX ", 0) == 0 && line.find(" W0021234N0046 ") != std::string::npos) {
      outcome = line.substr(line.find(" W0021234N0046 ") + 15);
    }
  }
  EXPECT_EQ(outcome, "delivered") << transcript;
  EXPECT_GE(enqs, 2) << transcript;

  EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
  started_ = false;
}

}  // namespace
