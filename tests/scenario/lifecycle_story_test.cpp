// Stories of an instance's life as the host's threads see it: gate requests
// on several host threads while another one shuts the instance down, start
// after start on the same block.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/seam_thread.h"
#include "scenario_fixture.h"

namespace tarvo::testing {
namespace {

constexpr char kInitFile[] =
    "MK7022= 017\n"
    "POLLING_TIME=30\n"
    "STATION= 001:A ZW\n";
constexpr char kConfigFile[] =
    "[ZoneM]\n"
    "Bit0 = M0001\n"
    "[CmdC]\n"
    "Bit0 = R0001\n";
constexpr char kBitGate[] = "W0011A2FZoneM";
constexpr char kCommandGate[] = "W0011A2FCmdC";

// The host threads that keep making gate requests.
constexpr int kHostThreads = 4;
// How many declarations and reads each of them makes per virtual
// millisecond: a few, and many around the moment shutdown has waited for the
// unsolicited thread's pause (1000 ms) and goes on to free what the requests
// use, so that requests are under way on every host thread just then.
constexpr int kRequestsPerMs = 2;
constexpr int kRequestsPerMsAtRelease = 200;

class LifecycleStoryTest : public ScenarioFixture {
 protected:
  void SetUp() override {
    ScenarioFixture::SetUp();
    WriteFile("ruzEV901.INT", kInitFile);
    WriteFile("Config01.INT", kConfigFile);
    bitGateId_ = tovpro::DeclareGate(1, kBitGate, 0);
  }

  // A gateway that answers at once, with a keep-alive off every beat of the
  // driver's.
  static gateway::Config QuickGateway() {
    gateway::Config config;
    config.replyDelayMs = 0;
    config.keepAliveMs = 700;
    return config;
  }

  int DeclareBitGate() {
    GateDefinition definition{};
    definition.addressString = kBitGate;
    definition.gateId = bitGateId_;
    return Request(REQ_DECLARE_GATE, &definition);
  }

  int WriteCommand() {
    std::array<uint8_t, 8> record{};
    record[2] = 0x01;  // bit 0 of the value word at offset 2
    GateAccess access{};
    access.addressString = kCommandGate;
    access.addressKind = KIND_COMMAND;
    access.value = record.data();
    return Request(REQ_WRITE_GATE, &access);
  }

  // One host thread's requests until the instance refuses them: declarations
  // and reads in bursts, and on the first thread a command write between
  // bursts, whose exchange takes seconds. Every answer is one the request
  // may give; once refused, every later request is refused too.
  void HostRequests(int thread, std::atomic<int> *served) {
    bool refused = false;
    while (!refused) {
      const uint64_t now = platform::NowMs();
      const uint64_t shutdownAt = shutdownAt_.load();
      const bool atRelease = now + 20 >= shutdownAt + 1000 && now <= shutdownAt + 1100;
      const int requests = atRelease ? kRequestsPerMsAtRelease : kRequestsPerMs;
      for (int i = 0; i < requests && !refused; ++i) {
        const int declared = DeclareBitGate();
        const int read = ReadComm().result;
        EXPECT_TRUE(declared == RESULT_DONE || declared == RESULT_NOT_SUPPORTED) << declared;
        EXPECT_TRUE(read == RESULT_DONE || read == RESULT_FAILED || read == RESULT_NOT_SUPPORTED)
            << read;
        refused = declared == RESULT_NOT_SUPPORTED;
        if (!refused) served->fetch_add(1);
      }
      if (thread == 0 && !refused) {
        const int written = WriteCommand();
        EXPECT_TRUE(written == RESULT_DONE || written == RESULT_FAILED ||
                    written == RESULT_NOT_SUPPORTED)
            << written;
      }
      platform::Sleep(1);
    }
    EXPECT_EQ(DeclareBitGate(), RESULT_NOT_SUPPORTED);
    EXPECT_EQ(ReadComm().result, RESULT_NOT_SUPPORTED);
    EXPECT_EQ(WriteCommand(), RESULT_NOT_SUPPORTED);
  }

  uint32_t bitGateId_ = 0;
  // When the host asks for shutdown, in virtual time.
  std::atomic<uint64_t> shutdownAt_{UINT64_MAX / 2};
};

// Shutdown on one host thread while others declare, read and write gates:
// it frees the maps and the run-time state only once no request uses them,
// requests that come after it began are refused, and a write caught in its
// exchange is cut short instead of holding shutdown up. Each round shuts down
// at another moment of the line's traffic and of the write's exchange.
TEST_F(LifecycleStoryTest, ShutdownWaitsForTheGateRequestsOfOtherHostThreads) {
  StartGateway(QuickGateway());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ColdStart(), RESULT_DONE);
    world_->RunFor(1500);
    std::atomic<int> served{0};
    {
      std::vector<std::unique_ptr<SeamThread>> hosts;
      for (int thread = 0; thread < kHostThreads; ++thread) {
        hosts.push_back(std::make_unique<SeamThread>(
            [this, thread, &served](const std::atomic<bool> &) { HostRequests(thread, &served); }));
      }
      world_->RunFor(100 + 537 * static_cast<uint64_t>(round));
      EXPECT_GT(served.load(), 0);

      const uint64_t requestedAt = world_->Now();
      shutdownAt_.store(requestedAt);
      EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
      // The unsolicited thread's pause before unregistering, and no more.
      EXPECT_LE(world_->Now() - requestedAt, 1050u);
      EXPECT_EQ(Instance()->runtime, nullptr);
      EXPECT_EQ(Instance()->bitGates, nullptr);
      EXPECT_EQ(DeclareBitGate(), RESULT_NOT_SUPPORTED);
      // The host threads end on their own: every request is refused now.
    }
    EXPECT_EQ(Instance()->port.load(), nullptr);
    shutdownAt_.store(UINT64_MAX / 2);
    started_ = false;
  }
}

// Two host threads shut the instance down in the same instant: one of them
// does the work and answers 0; the other finds it under way and answers 2
// (the instance is not down yet when it returns). The threads end once, the
// client is removed once and the state is freed once, and the block starts
// again afterwards.
TEST_F(LifecycleStoryTest, TwoShutdownsAtOnceStopTheInstanceOnce) {
  StartGateway(QuickGateway());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ColdStart(), RESULT_DONE);
    world_->RunFor(1500 + 311 * static_cast<uint64_t>(round));
    const uint8_t clientId = Instance()->clientId;
    std::array<std::atomic<int>, 2> results{};
    {
      std::vector<std::unique_ptr<SeamThread>> hosts;
      for (std::atomic<int> &result : results) {
        hosts.push_back(std::make_unique<SeamThread>([this, &result](const std::atomic<bool> &) {
          result.store(Request(REQ_SHUTDOWN, nullptr));
        }));
      }
    }
    EXPECT_THAT((std::array<int, 2>{results[0].load(), results[1].load()}),
                ::testing::UnorderedElementsAre(RESULT_DONE, RESULT_FAILED));
    EXPECT_FALSE(tovpro::ClientRegistered(clientId));
    EXPECT_EQ(Instance()->runtime, nullptr);
    EXPECT_EQ(Instance()->unsolicitedThread, nullptr);
    EXPECT_EQ(Instance()->port.load(), nullptr);
    std::vector<std::string> log = LogTexts();
    EXPECT_EQ(std::count(log.begin(), log.end(), "RuzEV9> : UNSOL_Thread ShutDown !"), round + 1);
    started_ = false;
  }
}

}  // namespace
}  // namespace tarvo::testing
