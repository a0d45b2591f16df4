// The host stand-in behaves as the driver relies on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

// Keys at the edges: instance numbers the host's 8-bit look-up cannot name
// are kept apart from the ones it can (256 is not 0, -1 is not 255), the
// empty address is a key like any other, a long address is matched whole, and
// two addresses of the same hash each keep their own gate.
TEST_F(HostTest, GateKeysAtTheEdgesKeepTheirOwnGates) {
  const std::string longAddress(10000, 'Z');
  struct Key {
    int instance;
    std::string address;
    bool hostCanName;  // the instance fits the 8-bit look-up
  };
  // "0020049599" and "0020212382" share their hash under instance 1.
  const std::vector<Key> keys = {
      {0, "COMM", true},       {255, "COMM", true},     {256, "COMM", false},
      {-1, "COMM", false},     {1, "", true},           {1, longAddress, true},
      {1, "0020049599", true}, {1, "0020212382", true}, {2, "0020049599", true},
  };
  std::vector<uint32_t> ids;
  for (const Key &key : keys) ids.push_back(tovpro::DeclareGate(key.instance, key.address, 0));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Key &key = keys[i];
    SCOPED_TRACE(std::to_string(key.instance) + " '" + key.address.substr(0, 12) + "'");
    EXPECT_EQ(ids[i], i + 1);
    uint32_t found = 0;
    ASSERT_TRUE(tovpro::FindGate(key.instance, key.address, &found));
    EXPECT_EQ(found, ids[i]);
    unsigned int hostId = 0;
    const int result = TovGetGateIdByAddressStr(1, static_cast<unsigned char>(key.instance),
                                                key.address.c_str(), &hostId);
    if (key.hostCanName) {
      ASSERT_EQ(result, 0);
      EXPECT_EQ(hostId, ids[i]);
    } else {
      // The look-up names instance 0 or 255, whose own gate it finds.
      ASSERT_EQ(result, 0);
      EXPECT_NE(hostId, ids[i]);
      EXPECT_EQ(hostId, ids[key.instance == 256 ? 0 : 1]);
    }
  }
  uint32_t found = 0;
  EXPECT_FALSE(tovpro::FindGate(1, longAddress.substr(1), &found));
  EXPECT_FALSE(tovpro::FindGate(1, longAddress + "Z", &found));
  EXPECT_FALSE(tovpro::FindGate(2, "0020212382", &found));
  EXPECT_FALSE(tovpro::FindGate(0, "", &found));
  unsigned int hostId = 0;
  EXPECT_NE(TovGetGateIdByAddressStr(1, 1, nullptr, &hostId), 0);
  EXPECT_NE(TovGetGateIdByAddressStr(1, 1, "", nullptr), 0);
}

// A hundred thousand gates, then Reset and the same keys again in the other
// order: the ids start afresh and every key finds the id it has now.
TEST_F(HostTest, AHundredThousandGatesAcrossAReset) {
  constexpr int kGates = 100000;
  auto address = [](int i) { return "002" + std::to_string(1000000 + i); };
  for (int round = 0; round < 2; ++round) {
    for (int n = 0; n < kGates; ++n) {
      const int i = round == 0 ? n : kGates - 1 - n;
      ASSERT_EQ(tovpro::DeclareGate(1 + i % 3, address(i), 0), static_cast<uint32_t>(n + 1));
    }
    for (int n = 0; n < kGates; ++n) {
      const int i = round == 0 ? n : kGates - 1 - n;
      unsigned int id = 0;
      ASSERT_EQ(TovGetGateIdByAddressStr(1, static_cast<unsigned char>(1 + i % 3),
                                         address(i).c_str(), &id),
                0)
          << round << " " << i;
      ASSERT_EQ(id, static_cast<unsigned int>(n + 1)) << round << " " << i;
      ASSERT_NE(TovGetGateIdByAddressStr(1, static_cast<unsigned char>(1 + (i + 1) % 3),
                                         address(i).c_str(), &id),
                0)
          << round << " " << i;
    }
    tovpro::Reset();
  }
}

// Threads declaring the same keys in their own orders all get one id per key,
// and find it again, while puts, look-ups and the log go on beside them.
TEST_F(HostTest, GatesDeclaredFromManyThreadsGetOneIdPerKey) {
  constexpr int kThreads = 4, kKeys = 3001;  // a prime: every thread's order below covers all
  tovpro::LogToCapture();
  tovpro::RecordGateWrites(false);
  std::atomic<int> hooked{0};
  tovpro::SetPutGateHook([&hooked](uint32_t, double) { hooked.fetch_add(1); });
  std::vector<std::vector<uint32_t>> ids(kThreads, std::vector<uint32_t>(kKeys));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ids] {
      for (int n = 0; n < kKeys; ++n) {
        const int k = (n * (2 * t + 1) + t * 977) % kKeys;  // an order of its own
        const std::string address = "W" + std::to_string(k);
        const uint32_t id = tovpro::DeclareGate(k % 2, address, 0);
        ids[t][k] = id;
        unsigned int found = 0;
        if (TovGetGateIdByAddressStr(1, static_cast<unsigned char>(k % 2), address.c_str(),
                                     &found) != 0 ||
            found != id) {
          ids[t][k] = 0;
        }
        TovPutGateVal(1, id, 2, static_cast<double>(k), 0, 0);
        if (n % 64 == 0) err(8, "thread %d key %d", t, k);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_NE(ids[0][k], 0u) << k;
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(ids[t][k], ids[0][k]) << t << " " << k;
    double value = -1;
    ASSERT_TRUE(tovpro::GateValue(ids[0][k], &value));
    EXPECT_EQ(value, static_cast<double>(k));
  }
  std::vector<uint32_t> all = ids[0];
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()) - all.begin(), kKeys);
  EXPECT_EQ(all.back(), static_cast<uint32_t>(kKeys));
  EXPECT_EQ(hooked.load(), kThreads * kKeys);
  EXPECT_EQ(tovpro::CapturedLog().size(), static_cast<std::size_t>(kThreads * (kKeys / 64 + 1)));
}

// Reset, the threshold and the sinks changing under threads that log, declare,
// look up and put: nothing races (the thread sanitizer's build runs this),
// and the host is whole afterwards.
TEST_F(HostTest, ResetAndLogSettingsUnderBusyThreads) {
  char path[] = "/tmp/tovpro-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, &stop] {
      for (int n = 0; !stop.load(); ++n) {
        const std::string address = std::to_string(n % 500);
        const uint32_t id = tovpro::DeclareGate(t, address, 0);
        unsigned int found = 0;
        TovGetGateIdByAddressStr(1, static_cast<unsigned char>(t), address.c_str(), &found);
        TovPutGateVal(1, id, 2, 1.0, 0, 0);
        double value = 0;
        TovGetGateVal(1, t, found, &value, 0, 0);
        // Below 0: dropped while Reset has the log on stderr.
        err(n % 20 - 20, "thread %d line %d", t, n);
      }
    });
  }
  for (int round = 0; round < 60; ++round) {
    switch (round % 4) {
      case 0:
        tovpro::LogToCapture();
        break;
      case 1:
        ASSERT_TRUE(tovpro::LogToFile(path));
        break;
      case 2:
        tovpro::TakeCapturedLog();
        break;
      case 3:
        tovpro::Reset();
        break;
    }
    if (round % 4 == 3) tovpro::LogToCapture();
    tovpro::SetLogThreshold(round % 3 == 0 ? 1000 : -10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true);
  for (std::thread &thread : threads) thread.join();
  tovpro::Reset();
  EXPECT_EQ(tovpro::DeclareGate(7, "after", 0), 1u);
  tovpro::LogToCapture();
  err(0, "kept");
  EXPECT_EQ(tovpro::CapturedLog().size(), 1u);
  std::remove(path);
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

// Every sink keeps a line at the threshold and drops one just below it, for
// any threshold down to the lowest; Reset brings the threshold back to 0.
TEST_F(HostTest, EverySinkKeepsTheThresholdAndDropsJustBelow) {
  char path[] = "/tmp/tovpro-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  enum class To { Capture, File, Stderr };
  for (To to : {To::Capture, To::File, To::Stderr}) {
    for (int threshold : {INT_MIN + 1, -1, 0, 8, 32, INT_MAX}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(to)) + " " + std::to_string(threshold));
      tovpro::Reset();
      std::remove(path);
      if (to == To::Capture) tovpro::LogToCapture();
      if (to == To::File) {
        ASSERT_TRUE(tovpro::LogToFile(path));
      }
      tovpro::SetLogThreshold(threshold);
      if (to == To::Stderr) ::testing::internal::CaptureStderr();
      err(threshold - 1, "below %d", threshold);
      err(threshold, "at %d", threshold);
      std::string text;
      if (to == To::Stderr) text = ::testing::internal::GetCapturedStderr();
      if (to == To::File) {
        tovpro::LogToStderr();  // closes the file
        std::ifstream in(path);
        std::stringstream read;
        read << in.rdbuf();
        text = read.str();
      }
      const std::string at = "at " + std::to_string(threshold);
      if (to == To::Capture) {
        const auto lines = tovpro::CapturedLog();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, threshold);
        EXPECT_EQ(lines[0].text, at);
      } else {
        EXPECT_EQ(text, "[" + std::to_string(threshold) + "] " + at + "\n");
      }
    }
  }
  tovpro::Reset();
  tovpro::LogToCapture();
  err(-1, "below the default");
  err(0, "at the default");
  ASSERT_EQ(tovpro::CapturedLog().size(), 1u);
  EXPECT_EQ(tovpro::CapturedLog()[0].text, "at the default");
  std::remove(path);
}

}  // namespace
