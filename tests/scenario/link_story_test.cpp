// Stories of the link under real turnaround: a gateway that answers at once
// and keeps the line alive every second, so that its frames land in the very
// instant of the driver's own sends. Damaged telegrams are refused and come
// again, a poll reply that follows the last ACK at once is taken, and an
// exchange the gateway starts in the instant the driver starts its own loses
// nothing.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/seam_thread.h"
#include "scenario_fixture.h"

namespace tarvo::testing {
namespace {

class LinkStoryTest : public ScenarioFixture {
 protected:
  // One station, no poll cycle within the story (it would start only 1000 s
  // after the first bytes), and the TIME gate for writes. The host's read
  // time-out is in 10 ms units.
  void StartQuietDriver(uint32_t readTimeout = 4) {
    WriteFile("ruzEV901.INT",
              "MK7022= 017\n"
              "POLLING_TIME=1000\n"
              "STATION= 002:A Z\n");
    WriteFile("Config01.INT", "[ZoneM]\nBit0 = M0001\n");
    PortConfig config{};
    std::strncpy(config.portName, "COM1", sizeof config.portName - 1);
    config.enable = 1;
    config.readTimeout = readTimeout;
    config.lineParams = LineParams{2400, 7, 2, 2};
    started_ = true;
    ASSERT_EQ(Request(REQ_COLD_START, &config), RESULT_DONE);
    GateDefinition definition{};
    definition.addressString = "TIME";
    definition.gateId = tovpro::DeclareGate(1, "TIME", 7);
    definition.gateType = 7;
    ASSERT_EQ(Request(REQ_DECLARE_GATE, &definition), RESULT_DONE);
    timeKind_ = definition.addressKind;
  }

  // The host writes the TIME gate; the write's sequence runs on this thread.
  int WriteTime(const std::string &text) {
    std::string value = text;
    GateAccess access{};
    access.addressString = "TIME";
    access.addressKind = timeKind_;
    access.value = value.data();
    return Request(REQ_WRITE_GATE, &access);
  }

  // How often analysis took this text.
  static std::size_t Analysed(const std::string &text) {
    const std::vector<std::string> log = LogTexts();
    const std::string line = "RUZEV9>Analysis Message  " + text + "  .";
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
  }

  std::size_t TimesReceived(const std::string &text) const {
    std::size_t n = 0;
    for (const gateway::ReceivedText &r : gateway_->Received()) n += r.valid && r.text == text;
    return n;
  }

  int32_t timeKind_ = 0;
};

std::string TimeText(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "T2026121215%02d", n % 100);
  return text;
}

// ---- damaged telegrams ----------------------------------------------------------

struct DamageCase {
  const char *name;
  bool wrongCheck;    // the telegram's block check is wrong
  uint32_t splitGap;  // the telegram comes in two parts this far apart (0: whole)
  const char *logged;
};

void PrintTo(const DamageCase &c, std::ostream *os) {
  *os << c.name;
}

class DamagedTelegramTest : public LinkStoryTest,
                            public ::testing::WithParamInterface<DamageCase> {};

// A telegram whose check is wrong, or whose second part comes only after the
// driver's read time-out (40 ms), is not taken: the driver refuses it with
// NAK, and the alarm arrives with the gateway's repeat.
TEST_P(DamagedTelegramTest, IsRefusedAndTheAlarmArrivesOnTheRepeat) {
  const DamageCase &c = GetParam();
  StartQuietDriver();
  const uint32_t sensor = DeclareGate("0021234");
  ASSERT_NE(sensor, 0u);
  StartGateway(GatewayConfig());
  world_->RunFor(1500);
  if (c.wrongCheck) gateway_->CorruptNextChecks(1);
  if (c.splitGap > 0) gateway_->SplitNextFrame(c.splitGap, 9);
  ASSERT_TRUE(gateway_->QueueTelegram("W0021234M0001"));
  ASSERT_TRUE(world_->RunUntil([&] { return !gateway_->Sent().empty(); }, 20000));

  const gateway::SentTelegram sent = gateway_->Sent()[0];
  EXPECT_EQ(sent.outcome, gateway::SendOutcome::Delivered);
  EXPECT_EQ(sent.repeats, 1u);
  EXPECT_EQ(sent.endMs - sent.startMs, c.splitGap);
  EXPECT_EQ(Value(sensor), 4);
  EXPECT_EQ(Analysed("W0021234M0001"), 1u);
  const std::vector<std::string> log = LogTexts();
  EXPECT_EQ(std::count(log.begin(), log.end(), c.logged), 1) << c.logged;
  EXPECT_EQ(gateway_->Stats().strayAcks, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedTelegramTest,
    ::testing::Values(
        DamageCase{"WrongCheck", true, 0, "RUZEV9>: Bad telegram from PLC (block check), NAK sent"},
        DamageCase{"SecondPartLate", false, 200, "RUZEV9>: Failed to read an UBT from PLC"}),
    [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

// ---- the poll reply right after the last ACK -----------------------------------------

// The gateway sends its poll reply's ENQ in the instant it acknowledges the
// driver's second EOT. The driver's closing link reset follows that ACK at
// once and must leave the ENQ on the line: the reply is taken on its first
// try, within the poll's own reply wait.
TEST_F(LinkStoryTest, PollReplyRightAfterTheLastAckIsTakenAtOnce) {
  WriteFile("ruzEV901.INT",
            "MK7022= 017\n"
            "POLLING_TIME=1\n"
            "SECTOR_POLLING_TIME=3\n"
            "STATION= 002:A ZW\n"
            "STATION= 003:A ZW\n"
            "STATION= 004:A ZW\n"
            "STATION= 005:A ZW\n");
  WriteFile("Config01.INT", "[ZoneM]\nBit0 = M0001\n");
  ASSERT_EQ(ColdStart(), RESULT_DONE);
  StartGateway(GatewayConfig());
  ASSERT_TRUE(world_->RunUntil([&] { return Instance()->pollPending.load() == 0; }, 600000));

  // Every exchange went through at its first try.
  const std::vector<gateway::ReceivedText> received = gateway_->Received();
  std::vector<std::string> texts;
  std::vector<std::string> expected;
  for (const char *station : {"002", "003", "004", "005"}) {
    for (const char *type : {"Z", "W"}) {
      for (const char *code : {"R5355", "R5352"}) {
        expected.push_back(std::string(type) + station + "0000" + code);
      }
    }
  }
  for (const gateway::ReceivedText &r : received) texts.push_back(r.text);
  EXPECT_EQ(texts, expected);

  // One reply per poll, started in the instant of the poll's second exchange.
  const std::vector<gateway::SentTelegram> sent = gateway_->Sent();
  ASSERT_EQ(sent.size(), 8u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].text);
    EXPECT_EQ(sent[i].text, expected[2 * i + 1].substr(0, 8) + "N533B");
    EXPECT_EQ(sent[i].outcome, gateway::SendOutcome::Delivered);
    EXPECT_EQ(sent[i].repeats, 0u);
    if (2 * i + 1 < received.size()) {
      EXPECT_EQ(sent[i].startMs, received[2 * i + 1].timeMs);
    }
  }
  for (int station = 0; station < 4; ++station) {
    EXPECT_EQ(Instance()->stations[station].replyFlags[0].load(), 1) << station;  // Z
    EXPECT_EQ(Instance()->stations[station].replyFlags[1].load(), 1) << station;  // W
  }
}

// ---- the gateway's exchange next to the driver's --------------------------------------

struct NeighbourCase {
  const char *name;
  int64_t offsetMs;  // when the gateway's ENQ goes out, from the driver's ENQ
};

void PrintTo(const NeighbourCase &c, std::ostream *os) {
  *os << c.name;
}

class NeighbourTest : public LinkStoryTest, public ::testing::WithParamInterface<NeighbourCase> {};

// A telegram the gateway sends just before or after one of the driver's
// sequences, or during its pause, is taken at its first try: only the ENQ
// that opens a sequence discards waiting input, and nothing waits then.
TEST_P(NeighbourTest, TelegramNextToAWriteIsTakenAtItsFirstTry) {
  const NeighbourCase &c = GetParam();
  StartQuietDriver();
  const uint32_t sensor = DeclareGate("0021234");
  ASSERT_NE(sensor, 0u);
  gateway::Config config = GatewayConfig();
  const int64_t writeAt = 500;
  const int64_t enqAt = writeAt + static_cast<int64_t>(kPauseBeforeEnqMs);
  config.scenario = {{static_cast<uint64_t>(enqAt + c.offsetMs), "W0021234M0001"}};
  StartGateway(config);
  const uint64_t start = gateway_->StartMs();
  world_->RunFor(static_cast<uint64_t>(writeAt));

  EXPECT_EQ(WriteTime(TimeText(1)), RESULT_DONE);
  ASSERT_TRUE(world_->RunUntil([&] { return !gateway_->Sent().empty(); }, 20000));

  const gateway::SentTelegram sent = gateway_->Sent()[0];
  EXPECT_EQ(sent.outcome, gateway::SendOutcome::Delivered);
  EXPECT_EQ(sent.repeats, 0u);
  // Never before it is due; one that falls due while a keep-alive is still
  // unanswered (the driver holds the line in its pause) waits for the
  // driver's sequence to end, then goes at once.
  const uint64_t due = start + static_cast<uint64_t>(enqAt + c.offsetMs);
  EXPECT_GE(sent.startMs, due);
  EXPECT_LE(sent.startMs, std::max(due, start + static_cast<uint64_t>(enqAt)) + kPurgeReadMs);
  EXPECT_EQ(Value(sensor), 4);
  EXPECT_EQ(Analysed("W0021234M0001"), 1u);
  EXPECT_EQ(TimesReceived(TimeText(1)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, NeighbourTest,
                         ::testing::Values(NeighbourCase{"DuringThePause", -1000},
                                           NeighbourCase{"JustBeforeTheEnq", -1},
                                           NeighbourCase{"JustAfterTheSequence", 1},
                                           NeighbourCase{"ASecondLater", 1000}),
                         [](const ::testing::TestParamInfo<NeighbourCase> &info) {
                           return std::string(info.param.name);
                         });

constexpr int kWrites = 6;

class KeepAliveMeetingTest : public LinkStoryTest,
                             public ::testing::WithParamInterface<uint32_t> {};

// The gateway's keep-alive falls in the very instant of each write's ENQ
// (its beat follows its last ACK by a second, the write's ENQ by two). Both
// sides write at once, and the ENQ's purge may leave the reader holding the
// keep-alive's SOH alone. With a read time-out longer than the purge's own
// 50 ms read, the reader still waits for the frame's next byte when the ACK
// to the ENQ comes: that ACK must count as the ACK it is.
TEST_P(KeepAliveMeetingTest, KeepAliveInTheInstantOfTheEnqCostsNoWrite) {
  StartQuietDriver(GetParam());
  StartGateway(GatewayConfig());
  world_->RunFor(1000);  // on the keep-alive's beat

  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(WriteTime(TimeText(i)), RESULT_DONE) << i;
  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(TimesReceived(TimeText(i)), 1u) << i;
  EXPECT_GE(gateway_->Stats().keepAlives, 2u);
}

// Read time-outs of 40 ms (the stories' usual one) and 200 ms.
INSTANTIATE_TEST_SUITE_P(ReadTimeout, KeepAliveMeetingTest, ::testing::Values(4u, 20u));

// The gateway starts an exchange of its own in the very instant of each
// write's ENQ. What each side sees depends on which write lands first:
// - the ENQ's purge finds the gateway's ENQ waiting and discards it; the
//   gateway acknowledges the driver's sequence meanwhile, and sends its ENQ
//   again when its ACK wait runs out;
// - or the reader answers the gateway's ENQ first; then both exchanges run
//   interleaved, each side acknowledging the other's frames;
// - or the purge (which reads for 50 ms once it finds bytes waiting) takes
//   part of the gateway's exchange from under the reader: a cut telegram is
//   refused or left unanswered and comes again; an EOT taken leaves the
//   gateway without its last ACK, after its telegram was acknowledged; and
//   should a cut telegram swallow the ACK to the write's ENQ, the write
//   reports its failure.
// In every order: each telegram of the gateway is analysed exactly once and
// only then acknowledged, and a write is reported done exactly when its text
// reached the gateway.
TEST_F(LinkStoryTest, GatewayExchangeInTheInstantOfTheEnqLosesNothing) {
  StartQuietDriver();
  std::vector<uint32_t> sensors;
  std::vector<std::string> alarms;
  for (int i = 0; i < kWrites; ++i) {
    char address[16];
    std::snprintf(address, sizeof address, "00212%02d", i % 100);
    sensors.push_back(DeclareGate(address));
    ASSERT_NE(sensors.back(), 0u);
    alarms.push_back(std::string("W") + address + "M0001");
  }
  StartGateway(GatewayConfig());
  world_->RunFor(1000);

  std::vector<int> results;
  for (int i = 0; i < kWrites; ++i) {
    // Queued in the instant of the write's ENQ, from a thread of its own.
    SeamThread queuer([&, i](const std::atomic<bool> &) {
      platform::Sleep(kPauseBeforeEnqMs);
      gateway_->QueueTelegram(alarms[i]);
    });
    results.push_back(WriteTime(TimeText(i)));
  }
  ASSERT_TRUE(world_->RunUntil(
      [&] {
        return gateway_->Sent().size() == static_cast<std::size_t>(kWrites) &&
               gateway_->Backlog() == 0;
      },
      200000));

  for (int i = 0; i < kWrites; ++i) {
    SCOPED_TRACE(alarms[i]);
    EXPECT_EQ(Value(sensors[i]), 4);
    EXPECT_EQ(Analysed(alarms[i]), 1u);
    EXPECT_TRUE(results[i] == RESULT_DONE || results[i] == RESULT_FAILED) << results[i];
    EXPECT_EQ(TimesReceived(TimeText(i)), results[i] == RESULT_DONE ? 1u : 0u);
  }
  // The gateway's EOT may meet the purge too: the telegram before it was
  // acknowledged all the same.
  for (const gateway::SentTelegram &sent : gateway_->Sent()) {
    EXPECT_TRUE(sent.outcome == gateway::SendOutcome::Delivered ||
                sent.outcome == gateway::SendOutcome::NoAckToEot)
        << sent.text << ": " << gateway::OutcomeName(sent.outcome);
  }
}

}  // namespace
}  // namespace tarvo::testing
