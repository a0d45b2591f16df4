// The gateway's keep-alive next to its own telegrams while the driver starts.
// The driver answers a LinkReset with one of its own and, as it answers,
// discards the rest of the frame and whatever else waits behind it; its line
// watch only begins a second after the cold start. A gateway that sends an
// ENQ right behind its keep-alive, before that answer came, loses the ENQ.
#include <string>
#include <vector>

#include "scenario_fixture.h"

namespace tarvo::testing {
namespace {

struct StartPhaseCase {
  const char *name;
  uint64_t driverStartMs;  // when the driver cold-starts, from the gateway's start
};

void PrintTo(const StartPhaseCase &c, std::ostream *os) {
  *os << c.name;
}

class KeepAliveStoryTest : public ScenarioFixture,
                           public ::testing::WithParamInterface<StartPhaseCase> {};

// The gateway keeps the line alive every second from its start and sends a
// telegram 100 ms after its first keep-alive; the driver's line watch starts a
// second after its cold start, which lands before, on, between or after those
// two frames. Whenever it starts, the telegram is taken at its first try and
// the gateway's ENQ follows the driver's answer to the keep-alive.
TEST_P(KeepAliveStoryTest, TelegramRightAfterAKeepAliveIsTakenAtItsFirstTry) {
  const StartPhaseCase &c = GetParam();
  WriteFile("ruzEV901.INT",
            "MK7022= 017\n"
            "POLLING_TIME=1000\n"
            "STATION= 002:A W\n");
  WriteFile("Config01.INT", "[ZoneM]\nBit0 = M0001\n");
  gateway::Config config = GatewayConfig();
  config.scenario = {{1100, "W0021234M0001"}};
  StartGateway(config);
  const uint64_t start = gateway_->StartMs();
  world_->RunFor(c.driverStartMs);
  ASSERT_EQ(ColdStart(), RESULT_DONE);
  const uint32_t sensor = DeclareGate("0021234");
  ASSERT_NE(sensor, 0u);

  ASSERT_TRUE(world_->RunUntil([&] { return !gateway_->Sent().empty(); }, 30000));
  const gateway::SentTelegram sent = gateway_->Sent()[0];
  EXPECT_EQ(sent.outcome, gateway::SendOutcome::Delivered);
  EXPECT_EQ(sent.repeats, 0u);
  // Never before it was due, and no later than the driver's answer to the
  // keep-alive (its line watch starts a second after the cold start) and the
  // one read with which that answer discards the rest of the frame.
  EXPECT_GE(sent.startMs, start + 1100);
  EXPECT_LE(sent.startMs, start + std::max<uint64_t>(1100, c.driverStartMs + 1000) + kPurgeReadMs);
  EXPECT_EQ(Value(sensor), 4);
  EXPECT_GE(gateway_->Stats().linkResetsReceived, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeepAliveStoryTest,
    ::testing::Values(StartPhaseCase{"WatchStartsWithTheKeepAlive", 0},
                      StartPhaseCase{"WatchStartsBetweenKeepAliveAndTelegram", 50},
                      StartPhaseCase{"WatchStartsWithTheTelegram", 100},
                      StartPhaseCase{"WatchStartsAfterBoth", 200},
                      StartPhaseCase{"WatchStartsHalfASecondLater", 500},
                      StartPhaseCase{"WatchStartsJustBeforeTheNextKeepAlive", 999}),
    [](const ::testing::TestParamInfo<StartPhaseCase> &info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace tarvo::testing
