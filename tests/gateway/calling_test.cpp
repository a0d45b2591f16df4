// The gateway as the calling side: queued and scenario telegrams, the ACK
// time-outs, the keep-alive, and its restraint while the driver holds the line.
#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace gateway::testing {
namespace {

TEST_F(GatewayTest, QueuedTelegramIsSentAtOnceAsEnqTelegramEot) {
  Start();
  world_.RunFor(500);
  uint64_t queuedAt = Now();
  ASSERT_TRUE(gateway_->QueueTelegram("W0020001M0B0B"));
  EXPECT_EQ(AcceptTelegram(), "W0020001M0B0B");
  ASSERT_TRUE(world_.RunUntil([this] { return !gateway_->Sent().empty(); }, 100));
  EXPECT_EQ(Now(), queuedAt);

  std::vector<SentTelegram> sent = gateway_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].outcome, SendOutcome::Delivered);
  EXPECT_EQ(sent[0].startMs, queuedAt);
  EXPECT_EQ(sent[0].endMs, queuedAt);
  EXPECT_EQ(gateway_->Backlog(), 0u);
}

TEST_F(GatewayTest, ScenarioTelegramsGoOutAtTheirOffsets) {
  Config config = Quiet();
  // Out of order on purpose: the offsets decide, equal ones keep their order.
  config.scenario = {{4000, "Z0020000M383C"}, {1500, "W0020001M0B0B"}, {4000, "Z0030000M3846"}};
  Start(std::move(config));
  uint64_t start = gateway_->StartMs();

  EXPECT_EQ(AcceptTelegram(5000), "W0020001M0B0B");
  EXPECT_EQ(Now(), start + 1500);
  EXPECT_EQ(AcceptTelegram(5000), "Z0020000M383C");
  EXPECT_EQ(Now(), start + 4000);
  EXPECT_EQ(AcceptTelegram(), "Z0030000M3846");
  EXPECT_EQ(Now(), start + 4000);
  EXPECT_TRUE(Read(1, 10000).empty());
}

TEST_F(GatewayTest, KeepAliveCadenceIsExactAndDeferredByOtherTraffic) {
  Config config;
  config.keepAliveMs = 1000;
  Start(std::move(config));
  uint64_t start = gateway_->StartMs();
  for (uint64_t at : {1000, 2000, 3000}) {
    EXPECT_EQ(Read(kLinkResetLength, 5000), LinkResetFrame());
    EXPECT_EQ(Now(), start + at);
  }
  // An ACK at 3400 is traffic too: the next keep-alive comes 1000 ms after it.
  world_.RunFor(400);
  ExpectAnswer(kEnqByte, kAckByte, 0);
  EXPECT_EQ(Read(kLinkResetLength, 5000), LinkResetFrame());
  EXPECT_EQ(Now(), start + 4400);
  EXPECT_EQ(gateway_->Stats().keepAlives, 4u);
}

TEST_F(GatewayTest, KeepAliveZeroLeavesTheLineSilent) {
  Config config;
  config.keepAliveMs = 0;
  Start(std::move(config));
  EXPECT_TRUE(Read(1, 60000).empty());
  EXPECT_EQ(gateway_->Stats().keepAlives, 0u);
}

TEST_F(GatewayTest, NoCallWhileTheDriverHoldsTheLine) {
  Start();
  ExpectAnswer(kEnqByte, kAckByte, 0);
  ASSERT_TRUE(gateway_->QueueTelegram("W0020001M0B0B"));
  EXPECT_TRUE(Read(1, 1000).empty());
  ExpectAnswer(TelegramFrame("C0020001Q0001"), kAckByte, 1000);
  // The driver's EOT ends its sequence; the gateway's ENQ follows its ACK.
  Send(kEotByte);
  EXPECT_EQ(Describe(Read(2, 100)), "ACK ENQ");
}

TEST_F(GatewayTest, AnAbandonedDriverSequenceFreesTheLineAfterItsTimeOut) {
  Start();
  ExpectAnswer(kEnqByte, kAckByte, 0);
  uint64_t lastByte = Now();
  ASSERT_TRUE(gateway_->QueueTelegram("W0020001M0B0B"));
  EXPECT_EQ(Describe(Read(1, 10000)), "ENQ");
  EXPECT_EQ(Now(), lastByte + 4000);
}

struct SilentStageCase {
  const char *name;
  int acksGiven;  // how many of ENQ, telegram, EOT the driver acknowledges
  SendOutcome outcome;
};

class CallTimeoutTest : public GatewayTest,
                        public ::testing::WithParamInterface<SilentStageCase> {};

TEST_P(CallTimeoutTest, MissingAckGivesTheTelegramUpAndTheNextGoesOn) {
  const SilentStageCase &c = GetParam();
  Start();
  ASSERT_TRUE(gateway_->QueueTelegram("W0020001M0B0B"));
  ASSERT_TRUE(gateway_->QueueTelegram("W0020002M0B0B"));
  static const std::size_t kFrameSizes[] = {1, kTelegramLength, 1};
  for (int i = 0; i < c.acksGiven; ++i) {
    ASSERT_EQ(Read(kFrameSizes[i], 100).size(), kFrameSizes[i]);
    Send(kAckByte);
  }
  ASSERT_EQ(Read(kFrameSizes[c.acksGiven], 100).size(), kFrameSizes[c.acksGiven]);
  uint64_t frameAt = Now();

  // Nothing more of this telegram; the next one starts when the wait ends.
  EXPECT_EQ(Describe(Read(1, 10000)), "ENQ");
  EXPECT_EQ(Now(), frameAt + 4000);
  std::vector<SentTelegram> sent = gateway_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "W0020001M0B0B");
  EXPECT_EQ(sent[0].outcome, c.outcome);
  EXPECT_EQ(sent[0].endMs, frameAt + 4000);
  Send(kAckByte);
  EXPECT_EQ(Read(kTelegramLength, 100), TelegramFrame("W0020002M0B0B"));
}

INSTANTIATE_TEST_SUITE_P(Stages, CallTimeoutTest,
                         ::testing::Values(SilentStageCase{"Enq", 0, SendOutcome::NoAckToEnq},
                                           SilentStageCase{"Telegram", 1,
                                                           SendOutcome::NoAckToTelegram},
                                           SilentStageCase{"Eot", 2, SendOutcome::NoAckToEot}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GatewayTest, NakFromTheDriverRefusesTheTelegram) {
  Start();
  ASSERT_TRUE(gateway_->QueueTelegram("W0020001M0B0B"));
  EXPECT_EQ(Describe(Read(1, 100)), "ENQ");
  Send(kNakByte);
  EXPECT_TRUE(Read(1, 5000).empty());
  std::vector<SentTelegram> sent = gateway_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].outcome, SendOutcome::Refused);
}

TEST_F(GatewayTest, StrayAckIsCountedAndIgnored) {
  Start();
  Send(kAckByte);
  EXPECT_TRUE(Read(1, 1000).empty());
  EXPECT_EQ(gateway_->Stats().strayAcks, 1u);
  EXPECT_TRUE(gateway_->Sent().empty());
}

}  // namespace
}  // namespace gateway::testing
