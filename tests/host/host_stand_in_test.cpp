// The host stand-in behaves as the driver relies on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dizuvor9.h"
#include "tovpro.h"

namespace {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { tovpro::Reset(); }
  void TearDown() override { tovpro::Reset(); }
};

TEST_F(HostTest, ClientRegistersWaitsAndStops) {
  unsigned char id = 0;
  ASSERT_EQ(TovMkClient("RuzEV9 No_07", 1, 0, &id), 0);
  EXPECT_NE(id, 0);
  EXPECT_EQ(tovpro::ClientName(id), "RuzEV9 No_07");
  unsigned char buffer[24];
  EXPECT_NE(TovWaitMsg(id, buffer, 1) & 0xFFFF, 0);
  EXPECT_NE(TovWaitMsg(id, buffer, 1) & 0xFFFF, 0);
  tovpro::StopClient(id);
  EXPECT_EQ(TovWaitMsg(id, buffer, 1) & 0xFFFF, 0);
  EXPECT_EQ(TovRmClient(id), 0);
  EXPECT_FALSE(tovpro::ClientRegistered(id));
}

TEST_F(HostTest, TwoClientsGetDistinctIdsAndRefusalIsReported) {
  unsigned char a = 0, b = 0;
  ASSERT_EQ(TovMkClient("one", 1, 0, &a), 0);
  ASSERT_EQ(TovMkClient("two", 1, 0, &b), 0);
  EXPECT_NE(a, b);
  tovpro::RefuseRegistrations(true);
  unsigned char c = 0x77;
  EXPECT_NE(TovMkClient("three", 1, 0, &c) & 0xFFFF, 0);
  EXPECT_EQ(c, 0x77);
}

TEST_F(HostTest, GatesAreFoundPerInstanceAndKeepValues) {
  uint32_t comm1 = tovpro::DeclareGate(1, "COMM", 0);
  uint32_t comm2 = tovpro::DeclareGate(2, "COMM", 0);
  EXPECT_NE(comm1, comm2);
  EXPECT_EQ(tovpro::DeclareGate(1, "COMM", 0), comm1);

  unsigned int id = 0;
  ASSERT_EQ(TovGetGateIdByAddressStr(1, 2, "COMM", &id), 0);
  EXPECT_EQ(id, comm2);
  EXPECT_NE(TovGetGateIdByAddressStr(1, 3, "COMM", &id), 0);

  EXPECT_EQ(TovPutGateVal(1, comm1, 2, 1234.0, 0, 0), 0);
  double value = 0;
  ASSERT_EQ(TovGetGateVal(1, 11, comm1, &value, 0, 0), 0);
  EXPECT_EQ(value, 1234.0);
  EXPECT_NE(TovGetGateVal(1, 11, 999, &value, 0, 0), 0);
  ASSERT_EQ(tovpro::GateWrites().size(), 1u);
  EXPECT_EQ(tovpro::GateWrites()[0].gateId, comm1);
}

// The gate index grows as gates are declared: every gate stays found under
// its own instance and address, near misses find nothing, and Reset forgets
// them all.
TEST_F(HostTest, ManyGatesStayFoundAcrossTheIndexGrowing) {
  auto address = [](int i) {
    // Short addresses, and long ones that the string keeps outside itself.
    return i % 3 == 0 ? "W002" + std::to_string(i) + "ZoneMessageSection" : std::to_string(i);
  };
  constexpr int kGates = 5000;
  std::vector<uint32_t> ids;
  for (int i = 0; i < kGates; ++i) {
    for (int instance : {1, 255}) ids.push_back(tovpro::DeclareGate(instance, address(i), 0));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1) << i;
  for (int i = 0; i < kGates; ++i) {
    for (int instance : {1, 255}) {
      const uint32_t want = ids[2 * static_cast<std::size_t>(i) + (instance == 1 ? 0 : 1)];
      EXPECT_EQ(tovpro::DeclareGate(instance, address(i), 0), want) << i;
      unsigned int id = 0;
      ASSERT_EQ(TovGetGateIdByAddressStr(1, static_cast<unsigned char>(instance),
                                         address(i).c_str(), &id),
                0)
          << instance << " " << address(i);
      EXPECT_EQ(id, want);
    }
    uint32_t id = 0;
    EXPECT_FALSE(tovpro::FindGate(2, address(i), &id)) << i;
    EXPECT_FALSE(tovpro::FindGate(1, address(i) + "X", &id)) << i;
  }
  unsigned int id = 0;
  EXPECT_NE(TovGetGateIdByAddressStr(1, 1, "", &id), 0);

  tovpro::Reset();
  EXPECT_NE(TovGetGateIdByAddressStr(1, 1, address(7).c_str(), &id), 0);
  EXPECT_EQ(tovpro::DeclareGate(1, address(7), 0), 1u);
}

// A long run follows the puts through the hook with the record off: the puts
// still land and reach the hook, the record stays as it was, and Reset turns
// recording back on.
TEST_F(HostTest, PutsLandAndReachTheHookWithTheRecordOff) {
  const uint32_t gate = tovpro::DeclareGate(1, "002", 0);
  ASSERT_EQ(TovPutGateVal(1, gate, 2, 1.0, 0, 0), 0);
  tovpro::RecordGateWrites(false);
  int hooked = 0;
  tovpro::SetPutGateHook([&hooked](uint32_t, double) { ++hooked; });
  EXPECT_EQ(TovPutGateVal(1, gate, 2, 2.0, 0, 0), 0);
  double value = 0;
  ASSERT_TRUE(tovpro::GateValue(gate, &value));
  EXPECT_EQ(value, 2.0);
  EXPECT_EQ(hooked, 1);
  ASSERT_EQ(tovpro::GateWrites().size(), 1u);
  EXPECT_EQ(tovpro::GateWrites()[0].value, 1.0);

  tovpro::Reset();
  const uint32_t again = tovpro::DeclareGate(1, "002", 0);
  EXPECT_EQ(TovPutGateVal(1, again, 2, 3.0, 0, 0), 0);
  ASSERT_EQ(tovpro::GateWrites().size(), 1u);
  EXPECT_EQ(tovpro::GateWrites()[0].value, 3.0);
}

TEST_F(HostTest, LogKeepsLevelsAtOrAboveTheThreshold) {
  tovpro::LogToCapture();
  tovpro::SetLogThreshold(32);
  err(8, "RUZEV9>: trace %d", 1);
  err(32, "RUZEV9>The Polling Time is %d seconds.", 60);
  auto lines = tovpro::CapturedLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 32);
  EXPECT_EQ(lines[0].text, "RUZEV9>The Polling Time is 60 seconds.");
  tovpro::SetLogThreshold(0);
  err(8, "RUZEV9>: trace %s", "x");
  EXPECT_EQ(tovpro::CapturedLog().size(), 2u);
}

TEST_F(HostTest, LogFileSinkAppendsAndNamesLevel) {
  char path[] = "/tmp/tovpro-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(tovpro::LogToFile(path));
  err(32, "RUZ EV9 : %s", "hello");
  tovpro::LogToStderr();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[32] RUZ EV9 : hello\n");
  std::remove(path);
  EXPECT_FALSE(tovpro::LogToFile("/nonexistent-dir/x.log"));
}

}  // namespace
