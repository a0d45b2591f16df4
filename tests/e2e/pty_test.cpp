// The built library, as a host loads it, against the gateway simulator on a
// real pty, in real time: an alarm reaches its gate and a host write reaches
// the gateway. Short by design: the poll cycle's timings are covered on
// virtual time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_support.h"

namespace {

using tarvo::e2e::Clock;
using tarvo::e2e::GatewayProcess;

class PtyTest : public tarvo::e2e::LibraryTest {};

TEST_F(PtyTest, AlarmReachesItsGateAndAWriteReachesTheGateway) {
  std::ofstream("ruzEV901.INT") << "MK7022= 017\nPOLLING_TIME=1000\nSTATION= 002:A W\n";
  std::ofstream("scenario.txt") << "1500 W0021234N0046\n";
  GatewayProcess gateway;
  ASSERT_TRUE(gateway.Start(
      {"--pty", "--scenario", (dir_ / "scenario.txt").string(), "--keepalive", "500"}));
  std::string first = gateway.Line();
  ASSERT_EQ(first.rfind("PTY /dev/", 0), 0u) << first;
  const std::string device = first.substr(9);  // "pts/N", looked for under /dev/
  ASSERT_EQ(ColdStart(device), RESULT_DONE);
  const uint32_t sensor = Declare("0021234", 0);

  // The scenario's telegram arrives 1.5 s after the gateway started.
  double value = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && (!tovpro::GateValue(sensor, &value) || value != 2.0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(value, 2.0);

  char text[] = "T000000000001";
  GateAccess access{};
  access.addressString = "TIME";
  access.addressKind = KIND_TIME;
  access.value = text;
  EXPECT_EQ(Request(REQ_WRITE_GATE, &access), RESULT_DONE);
  bool seen = false;
  while (!seen) {
    std::string line = gateway.Line();
    if (line.empty()) break;
    seen = line.rfind("RX ", 0) == 0 && line.find(" T000000000001") != std::string::npos;
  }
  EXPECT_TRUE(seen);

  EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
  started_ = false;
}

// Every open configures the line, and the device was configured by the open
// before: closing and opening the port again, changing to odd parity, and a
// later instance on the same device all open it.
TEST_F(PtyTest, PortOpensAgainAfterItsCloseAndForALaterInstance) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string device = std::string(ptsname(master)).substr(5);  // "pts/N"
  ASSERT_LT(device.size(), 12u);
  // The slave's settings, read through the master.
  auto oddParity = [&] {
    termios tio{};
    EXPECT_EQ(tcgetattr(master, &tio), 0);
    return (tio.c_cflag & PARODD) != 0;
  };
  std::ofstream("ruzEV901.INT") << "MK7022= 017\nPOLLING_TIME=1000\nSTATION= 002:A W\n";

  // Each instance starts with the parity that the one before ended with.
  const uint16_t odd = 1, even = 2;
  for (uint16_t parity : {even, odd}) {
    const uint16_t other = parity == even ? odd : even;
    SCOPED_TRACE(parity == even ? "first instance" : "later instance");
    block_.assign(block_.size(), 0xCD);
    PortConfig config{};
    std::memcpy(config.portName, device.c_str(), device.size());
    config.enable = 1;
    config.readTimeout = 4;
    config.lineParams = LineParams{2400, 7, 2, parity};
    started_ = true;
    ASSERT_EQ(Request(REQ_COLD_START, &config), RESULT_DONE);
    EXPECT_EQ(oddParity(), parity == odd);
    EXPECT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
    EXPECT_EQ(Request(REQ_OPEN_PORT, nullptr), RESULT_DONE);
    EXPECT_EQ(oddParity(), parity == odd);

    EXPECT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
    PortChange change{};
    std::memcpy(change.portName, device.c_str(), device.size());
    change.lineParams = LineParams{2400, 7, 2, other};
    EXPECT_EQ(Request(REQ_CHANGE_PORT, &change), RESULT_DONE);
    EXPECT_EQ(oddParity(), other == odd);
    EXPECT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
    EXPECT_EQ(Request(REQ_OPEN_PORT, nullptr), RESULT_DONE);
    EXPECT_EQ(oddParity(), other == odd);

    EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
    started_ = false;
  }
  close(master);
}

}  // namespace
