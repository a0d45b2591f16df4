// The whole installation replays from its seed: the driver's three threads,
// the host stand-in and the gateway, one participant at a time, give the same
// bytes at the same virtual times and the same gate writes for the same seed.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "scenario_fixture.h"

namespace tarvo::testing {
namespace {

// What one run showed: both directions of the line with their times, the
// host's gate writes and the world's fingerprint of its schedule.
struct RunRecord {
  std::vector<uint8_t> gatewayBytes;
  std::vector<uint64_t> gatewayWriteTimes;
  std::vector<std::string> driverTexts;
  std::vector<uint64_t> driverTextTimes;
  std::vector<std::pair<uint32_t, double>> gateWrites;
  std::vector<std::string> log;
  uint64_t digest = 0;
  bool operator==(const RunRecord &) const = default;
};

class ReplayTest : public ScenarioFixture {
 protected:
  // Ends whatever ran and starts a fresh world with this seed, the line at
  // 2400 baud and the host's block full of leftovers again.
  void FreshWorld(uint64_t seed) {
    if (started_) Request(REQ_SHUTDOWN, nullptr);
    started_ = false;
    if (gateway_ != nullptr) gateway_->Stop();
    gateway_.reset();
    if (far_ != nullptr) platform::SerialClose(far_);
    far_ = nullptr;
    world_.reset();
    tovpro::Reset();
    tovpro::LogToCapture();
    std::memset(memory_.get(), 0xCD, sizeof(DriverInstance));
    sim::WorldOptions options;
    options.seed = seed;
    options.preemptPercent = 25;
    world_ = std::make_unique<sim::World>(options);
    world_->CreateLinePair("COM1", "GW1", 2400);
  }

  // Alarms, a message bit, a poll cycle, a dropout and a host command: every
  // thread of the driver has work in the same instants as the gateway's.
  RunRecord RunStory(uint64_t seed) {
    FreshWorld(seed);
    WriteFile("ruzEV901.INT",
              "MK7022= 017\n"
              "POLLING_TIME=30\n"
              "STATION= 002:A ZW\n"
              "STATION= 003:C W\n");
    WriteFile("Config01.INT",
              "[ZoneM]\n"
              "Bit0 = M0001 / M0002\n");
    EXPECT_EQ(ColdStart(), RESULT_DONE);
    DeclareGate("0021234");
    DeclareGate("003");
    DeclareGate("W0021234ZoneM");
    gateway::Config config = GatewayConfig();
    config.scenario = {{700, "W0021234N0046"},
                       {1400, "W0021234M0001"},
                       {2100, "W0021234M0002"},
                       {45000, "W0021234N0056"}};
    StartGateway(config);
    world_->RunFor(20000);
    gateway_->SetSilent(true);
    world_->RunFor(7000);
    gateway_->SetSilent(false);
    world_->RunFor(40000);

    RunRecord run;
    run.gatewayBytes = sim::WrittenBytes(Far());
    run.gatewayWriteTimes = sim::WriteTimes(Far());
    for (const gateway::ReceivedText &r : gateway_->Received()) {
      run.driverTexts.push_back(r.text);
      run.driverTextTimes.push_back(r.timeMs);
    }
    for (const tovpro::GateWrite &w : tovpro::GateWrites())
      run.gateWrites.emplace_back(w.gateId, w.value);
    run.log = LogTexts();
    run.digest = world_->ScheduleDigest();
    return run;
  }
};

TEST_F(ReplayTest, TheSameSeedReplaysTheSameLineAndGates) {
  for (uint64_t seed : {11u, 2026u}) {
    SCOPED_TRACE(seed);
    const RunRecord first = RunStory(seed);
    // The story did happen: polls went out and the alarms reached the gate.
    EXPECT_FALSE(first.driverTexts.empty());
    EXPECT_GE(first.gateWrites.size(), 4u);
    const RunRecord again = RunStory(seed);
    EXPECT_EQ(again.digest, first.digest);
    EXPECT_EQ(again.gatewayBytes, first.gatewayBytes);
    EXPECT_EQ(again.gatewayWriteTimes, first.gatewayWriteTimes);
    EXPECT_EQ(again.driverTexts, first.driverTexts);
    EXPECT_EQ(again.driverTextTimes, first.driverTextTimes);
    EXPECT_EQ(again.gateWrites, first.gateWrites);
    EXPECT_EQ(again.log, first.log);
  }
}

TEST_F(ReplayTest, SeedsExploreDifferentSchedulesOfTheSameStory) {
  std::set<uint64_t> digests;
  std::vector<std::pair<uint32_t, double>> writes;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    const RunRecord run = RunStory(seed);
    digests.insert(run.digest);
    // Whatever the schedule, the host sees the same story.
    if (seed == 1) writes = run.gateWrites;
    EXPECT_EQ(run.gateWrites, writes) << "seed " << seed;
  }
  EXPECT_GT(digests.size(), 3u);
}

}  // namespace
}  // namespace tarvo::testing
