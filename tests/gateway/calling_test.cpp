// The gateway as the calling side: queued and scenario telegrams, the ACK
// time-outs and repeats, the keep-alive, and its restraint while the driver
// holds the line.
#include <algorithm>
#include <ostream>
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
  uint32_t repeats;  // of the unanswered frame, each after the ACK time-out
};

class CallTimeoutTest : public GatewayTest,
                        public ::testing::WithParamInterface<SilentStageCase> {};

TEST_P(CallTimeoutTest, UnansweredFrameIsRepeatedThenTheTelegramIsGivenUpAndTheNextGoesOn) {
  const SilentStageCase &c = GetParam();
  Start();
  ASSERT_TRUE(gateway_->QueueTelegram("W0020001M0B0B"));
  ASSERT_TRUE(gateway_->QueueTelegram("W0020002M0B0B"));
  const Bytes frames[] = {kEnqByte, TelegramFrame("W0020001M0B0B"), kEotByte};
  for (int i = 0; i < c.acksGiven; ++i) {
    ASSERT_EQ(Read(frames[i].size(), 100), frames[i]);
    Send(kAckByte);
  }
  const Bytes &unanswered = frames[c.acksGiven];
  ASSERT_EQ(Read(unanswered.size(), 100), unanswered);
  const uint64_t frameAt = Now();
  for (uint32_t r = 1; r <= c.repeats; ++r) {
    EXPECT_EQ(Describe(Read(unanswered.size(), 10000)), Describe(unanswered)) << "repeat " << r;
    EXPECT_EQ(Now(), frameAt + 4000 * r);
  }

  // Nothing more of this telegram; the next one starts when the last wait ends.
  const uint64_t givenUpAt = frameAt + 4000 * (c.repeats + 1);
  EXPECT_EQ(Describe(Read(1, 10000)), "ENQ");
  EXPECT_EQ(Now(), givenUpAt);
  std::vector<SentTelegram> sent = gateway_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "W0020001M0B0B");
  EXPECT_EQ(sent[0].outcome, c.outcome);
  EXPECT_EQ(sent[0].repeats, c.repeats);
  EXPECT_EQ(sent[0].endMs, givenUpAt);
  Send(kAckByte);
  EXPECT_EQ(Read(kTelegramLength, 100), TelegramFrame("W0020002M0B0B"));
}

// The EOT is not repeated: the telegram before it was taken.
INSTANTIATE_TEST_SUITE_P(Stages, CallTimeoutTest,
                         ::testing::Values(SilentStageCase{"Enq", 0, SendOutcome::NoAckToEnq, 3},
                                           SilentStageCase{"Telegram", 1,
                                                           SendOutcome::NoAckToTelegram, 3},
                                           SilentStageCase{"Eot", 2, SendOutcome::NoAckToEot, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

struct RefusalCase {
  const char *name;
  int stage;  // 0 ENQ, 1 telegram, 2 EOT: the frame the driver refuses
  uint32_t naks;
  uint32_t maxRepeats;
  std::vector<std::string> written;  // the frames of the sequence, in order
  SendOutcome outcome;
  uint32_t repeats;
};

void PrintTo(const RefusalCase &c, std::ostream *os) {
  *os << c.name;
}

class RefusalTest : public GatewayTest, public ::testing::WithParamInterface<RefusalCase> {};

// A NAK is answered at once with the same frame, until the repeats are used up.
TEST_P(RefusalTest, RefusedFrameIsSentAgainAtOnce) {
  const RefusalCase &c = GetParam();
  Config config = Quiet();
  config.maxRepeats = c.maxRepeats;
  Start(std::move(config));
  const std::string text = "W0020001M0B0B";
  ASSERT_TRUE(gateway_->QueueTelegram(text));
  const Bytes frames[] = {kEnqByte, TelegramFrame(text), kEotByte};
  const char *names[] = {"ENQ", "telegram", "EOT"};
  std::vector<std::string> written;
  uint32_t naksLeft = c.naks;
  const uint64_t start = Now();
  for (int stage = 0; stage < 3; ++stage) {
    Bytes got = Read(frames[stage].size(), 100);
    while (!got.empty()) {
      EXPECT_EQ(Describe(got), Describe(frames[stage]));
      EXPECT_EQ(Now(), start);
      written.push_back(names[stage]);
      if (stage != c.stage || naksLeft == 0) {
        Send(kAckByte);
        break;
      }
      --naksLeft;
      Send(kNakByte);
      got = Read(frames[stage].size(), 100);
    }
    if (got.empty()) break;  // given up
  }
  EXPECT_EQ(written, c.written);
  ASSERT_TRUE(world_.RunUntil([this] { return !gateway_->Sent().empty(); }, 100));
  const SentTelegram sent = gateway_->Sent()[0];
  EXPECT_EQ(sent.outcome, c.outcome);
  EXPECT_EQ(sent.repeats, c.repeats);
  EXPECT_EQ(sent.endMs, start);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusalTest,
    ::testing::Values(
        RefusalCase{
            "EnqOnce", 0, 1, 3, {"ENQ", "ENQ", "telegram", "EOT"}, SendOutcome::Delivered, 1},
        RefusalCase{"TelegramTwice",
                    1,
                    2,
                    3,
                    {"ENQ", "telegram", "telegram", "telegram", "EOT"},
                    SendOutcome::Delivered,
                    2},
        RefusalCase{"TelegramEveryTime",
                    1,
                    9,
                    3,
                    {"ENQ", "telegram", "telegram", "telegram", "telegram"},
                    SendOutcome::Refused,
                    3},
        RefusalCase{"NoRepeatsAllowed", 1, 1, 0, {"ENQ", "telegram"}, SendOutcome::Refused, 0},
        RefusalCase{"Eot", 2, 1, 3, {"ENQ", "telegram", "EOT"}, SendOutcome::Refused, 0}),
    [](const auto &info) { return std::string(info.param.name); });

struct KeepAliveAnswerCase {
  const char *name;
  bool answered;      // the driver answers the keep-alive with its LinkReset
  uint64_t enqAfter;  // the gateway's ENQ, from the keep-alive
};

void PrintTo(const KeepAliveAnswerCase &c, std::ostream *os) {
  *os << c.name;
}

class KeepAliveAnswerTest : public GatewayTest,
                            public ::testing::WithParamInterface<KeepAliveAnswerCase> {};

// A telegram that falls due right after a keep-alive waits for the driver's
// answering LinkReset (the driver discards its waiting input as it answers)
// and goes in the instant it has come; without an answer it goes once the
// ACK time-out has passed, and no keep-alive goes before it meanwhile.
TEST_P(KeepAliveAnswerTest, TelegramWaitsForTheAnswerToTheKeepAlive) {
  const KeepAliveAnswerCase &c = GetParam();
  Config config;
  config.keepAliveMs = 1000;
  Start(std::move(config));
  ASSERT_EQ(Read(kLinkResetLength, 5000), LinkResetFrame());
  const uint64_t keepAliveAt = Now();
  world_.RunFor(100);
  ASSERT_TRUE(gateway_->QueueTelegram("W0020001M0B0B"));
  if (c.answered) {
    EXPECT_TRUE(Read(1, 500).empty());
    Send(LinkResetFrame());
  }
  EXPECT_EQ(AcceptTelegram(5000), "W0020001M0B0B");
  ASSERT_TRUE(world_.RunUntil([this] { return !gateway_->Sent().empty(); }, 100));
  const std::vector<SentTelegram> sent = gateway_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].startMs, keepAliveAt + c.enqAfter);
  EXPECT_EQ(sent[0].repeats, 0u);
  EXPECT_EQ(gateway_->Stats().keepAlives, 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, KeepAliveAnswerTest,
                         ::testing::Values(KeepAliveAnswerCase{"Answered", true, 600},
                                           KeepAliveAnswerCase{"Unanswered", false, 4000}),
                         [](const auto &info) { return std::string(info.param.name); });

struct SwallowedEnqCase {
  const char *name;
  uint32_t maxRepeats;    // tries in all are one more
  uint32_t ackTimeoutMs;  // the interval between two tries
  uint32_t swallowed;     // ENQs that reach nobody before the driver answers one
  SendOutcome outcome;
};

void PrintTo(const SwallowedEnqCase &c, std::ostream *os) {
  *os << c.name;
}

class SwallowedEnqTest : public GatewayTest,
                         public ::testing::WithParamInterface<SwallowedEnqCase> {};

// An ENQ that the driver never saw is tried again after the interval, until
// the tries are used up; the telegram of a later try is delivered whole.
TEST_P(SwallowedEnqTest, EnqIsTriedAgainAfterTheIntervalUntilTheTriesAreUsedUp) {
  const SwallowedEnqCase &c = GetParam();
  Config config = Quiet();
  config.maxRepeats = c.maxRepeats;
  config.ackTimeoutMs = c.ackTimeoutMs;
  Start(std::move(config));
  ASSERT_TRUE(gateway_->QueueTelegram("W0020001M0B0B"));
  EXPECT_EQ(Describe(Read(1, 100)), "ENQ");
  const uint64_t firstAt = Now();
  for (uint32_t i = 1; i < c.swallowed && i <= c.maxRepeats; ++i) {
    EXPECT_EQ(Describe(Read(1, c.ackTimeoutMs + 100)), "ENQ") << "try " << i + 1;
    EXPECT_EQ(Now(), firstAt + uint64_t{c.ackTimeoutMs} * i);
  }
  if (c.outcome == SendOutcome::Delivered) {
    EXPECT_EQ(AcceptTelegram(c.ackTimeoutMs + 100), "W0020001M0B0B");
    EXPECT_EQ(Now(), firstAt + uint64_t{c.ackTimeoutMs} * c.swallowed);
  } else {
    EXPECT_TRUE(Read(1, c.ackTimeoutMs * 3).empty());
  }
  ASSERT_TRUE(world_.RunUntil([this] { return !gateway_->Sent().empty(); }, 100));
  const SentTelegram sent = gateway_->Sent()[0];
  EXPECT_EQ(sent.outcome, c.outcome);
  EXPECT_EQ(sent.repeats, std::min(c.swallowed, c.maxRepeats));
  if (c.outcome != SendOutcome::Delivered) {
    EXPECT_EQ(sent.endMs, firstAt + uint64_t{c.ackTimeoutMs} * (c.maxRepeats + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SwallowedEnqTest,
    ::testing::Values(SwallowedEnqCase{"FirstSwallowed", 2, 1500, 1, SendOutcome::Delivered},
                      SwallowedEnqCase{"LastTryTaken", 2, 1500, 2, SendOutcome::Delivered},
                      SwallowedEnqCase{"AllSwallowed", 2, 1500, 3, SendOutcome::NoAckToEnq},
                      SwallowedEnqCase{"OneTryOnly", 0, 4000, 1, SendOutcome::NoAckToEnq}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GatewayTest, StrayAckIsCountedAndIgnored) {
  Start();
  Send(kAckByte);
  EXPECT_TRUE(Read(1, 1000).empty());
  EXPECT_EQ(gateway_->Stats().strayAcks, 1u);
  EXPECT_TRUE(gateway_->Sent().empty());
}

}  // namespace
}  // namespace gateway::testing
