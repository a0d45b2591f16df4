// Stories of the poll cycle: from cold start through the first cycle.
#include <string>
#include <vector>

#include "scenario_fixture.h"

namespace tarvo::testing {
namespace {

using ::testing::ElementsAre;

class PollCycleTest : public ScenarioFixture {};

TEST_F(PollCycleTest, FirstCyclePollsEveryStationAndTypeInOrder) {
  WriteFile("ruzEV901.INT",
            "MK7022= 017\n"
            "POLLING_TIME=30\n"
            "STATION= 002:A ZL\n"
            "STATION= 003:C W\n");
  ASSERT_EQ(ColdStart(), RESULT_DONE);
  const uint64_t start = world_->Now();
  gateway::Config config = GatewayConfig();
  config.replyCodes["003"] = "M533B";
  StartGateway(config);

  // The first bytes are the gateway's first keep-alive, one period after it began.
  ASSERT_TRUE(world_->RunUntil([&] { return Instance()->pollPending.load() == 0; }, 300000));
  const uint64_t firstBytes = start + config.keepAliveMs;

  std::vector<gateway::ReceivedText> received = gateway_->Received();
  // Each poll pair is answered by the station's poll reply, which the driver
  // takes while it waits for it.
  for (const gateway::SentTelegram &sent : gateway_->Sent()) {
    EXPECT_EQ(sent.outcome, gateway::SendOutcome::Delivered) << sent.text;
  }
  std::vector<std::string> texts;
  for (const auto &r : received) texts.push_back(r.text);
  EXPECT_THAT(texts, ElementsAre("Z0020000R5355", "Z0020000R5352", "L0020000R5355", "L0020000R5352",
                                 "W0030000R5355", "W0030000R5352"));
  // pollingTime after the first bytes, then the 2000 ms pause before the ENQ.
  ASSERT_FALSE(received.empty());
  EXPECT_THAT(received[0].timeMs, AtOrPurgesAfter(firstBytes + 30000 + 2000, 1));
  EXPECT_THAT(received[1].timeMs, AtOrPurgesAfter(received[0].timeMs + 2000, 1));

  DriverInstance *instance = Instance();
  EXPECT_EQ(instance->pollIndex, 0);
  EXPECT_EQ(instance->stations[0].pollTypeIndex.load(), 0);
  EXPECT_EQ(instance->stations[1].pollTypeIndex.load(), 0);
  EXPECT_EQ(instance->stations[0].replyFlags[0].load(), 1);  // Z
  EXPECT_EQ(instance->stations[0].replyFlags[2].load(), 1);  // L
  EXPECT_EQ(instance->stations[1].replyFlags[1].load(), 1);  // W
  EXPECT_EQ(instance->commOk.load(), 1);

  // The log tells the start-up story in order.
  std::vector<std::string> log = LogTexts();
  ASSERT_GE(log.size(), 8u);
  EXPECT_THAT(log[0], ::testing::StartsWith("RUZ EV9 : version compiled on "));
  EXPECT_EQ(log[1], "RUZEV9>ColdStart() reading initfile 'ruzEV901.INT'");
  EXPECT_EQ(log[2], "RUZEV9>The address of MK7022 is 017.");
  EXPECT_EQ(log[3], "RUZEV9>The Polling Time is 30 seconds.");
  EXPECT_EQ(log[4], "RUZEV9>Declare Algorex station address  002 ,Telegram Types :ZL");
  EXPECT_EQ(log[5], "RUZEV9>Declare CZ10 station address  003 ,Telegram Types :W");

  // The cycle stays idle while the line stays alive.
  const std::size_t polled = gateway_->Received().size();
  world_->RunFor(600000);
  EXPECT_EQ(gateway_->Received().size(), polled);
}

}  // namespace
}  // namespace tarvo::testing
