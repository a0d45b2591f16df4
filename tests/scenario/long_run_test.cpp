// Hours of line time: alarms keep coming, the line drops out now and then,
// and nothing is lost or invented.
#include <chrono>
#include <string>
#include <vector>

#include "scenario_fixture.h"

namespace tarvo::testing {
namespace {

class LongRunTest : public ScenarioFixture {};

// Sensor states that cycle through the W decoding's values, as the sensor
// gate shows them.
struct SensorState {
  const char *code;  // positions 8-12 of the W telegram
  int state;
};
constexpr SensorState kStates[] = {
    {"N0046", 2}, {"N0056", 3}, {"N000B", 1}, {"N0081", 5}, {"N0057", 6}, {"N0001", 4},
};

TEST_F(LongRunTest, ThreeHoursOfAlarmsAndDropoutsLoseNothing) {
  WriteFile("ruzEV901.INT",
            "MK7022= 017\n"
            "POLLING_TIME=30\n"
            "STATION= 002:A ZW\n"
            "STATION= 003:C L\n");
  ASSERT_EQ(ColdStart(), RESULT_DONE);
  const uint32_t sensor = DeclareGate("0021234");
  const uint32_t station = DeclareGate("003");

  // An alarm every 7 minutes; the gateway falls silent for 10 s every 20.
  constexpr uint64_t kHour = 3600000;
  constexpr uint64_t kRun = 3 * kHour;
  constexpr uint64_t kAlarmEvery = 7 * 60000;
  constexpr uint64_t kDropoutEvery = 20 * 60000;
  gateway::Config config = GatewayConfig();
  std::vector<int> expected;
  for (uint64_t at = kAlarmEvery; at < kRun; at += kAlarmEvery) {
    if (at % kDropoutEvery < 60000) continue;  // not into a dropout or its recovery
    const SensorState &s = kStates[expected.size() % std::size(kStates)];
    config.scenario.push_back({at, std::string("W0021234") + s.code});
    expected.push_back(s.state);
  }
  StartGateway(config);

  const auto wallStart = std::chrono::steady_clock::now();
  int dropouts = 0;
  for (uint64_t at = kDropoutEvery; at < kRun; at += kDropoutEvery) {
    world_->RunFor(at - world_->Now());
    gateway_->SetSilent(true);
    ++dropouts;
    world_->RunFor(10000);
    EXPECT_EQ(Instance()->commOk.load(), 0) << "dropout " << dropouts;
    gateway_->SetSilent(false);
  }
  world_->RunFor(kRun - world_->Now());
  const auto wall = std::chrono::steady_clock::now() - wallStart;

  // Every alarm was delivered and acknowledged, and the gate saw each state in
  // order: none lost, none invented.
  std::vector<int> seen;
  for (const tovpro::GateWrite &write : tovpro::GateWrites()) {
    if (write.gateId == sensor) seen.push_back(static_cast<int>(write.value));
  }
  EXPECT_EQ(seen, expected);
  int delivered = 0;
  for (const gateway::SentTelegram &sent : gateway_->Sent()) {
    if (sent.text.rfind("W0021234", 0) == 0) {
      EXPECT_EQ(sent.outcome, gateway::SendOutcome::Delivered)
          << sent.text << " at " << sent.startMs;
      ++delivered;
    }
  }
  EXPECT_EQ(delivered, static_cast<int>(expected.size()));

  // One cycle after start-up and one after each dropout: each polls Z002,
  // W002 and L003 once (two exchanges each).
  int lPolls = 0;
  for (const std::string &text : ReceivedTexts()) {
    if (text == "L0030000R5355") ++lPolls;
  }
  EXPECT_EQ(lPolls, dropouts + 1);
  EXPECT_EQ(ReceivedTexts().size(), static_cast<std::size_t>(6 * (dropouts + 1)));
  EXPECT_EQ(Instance()->pollPending.load(), 0);
  EXPECT_EQ(Instance()->commOk.load(), 1);
  EXPECT_EQ(Value(station), 0.0);  // no state telegram for 003: never written

  // Hours of line time in well under a few seconds of wall time.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(wall).count(), 60);
  std::printf(
      "3 h of line time took %lld ms of wall time\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
}

}  // namespace
}  // namespace tarvo::testing
