// The gateway playing an installation on virtual time: polls answered from
// its stations, sensors and zones, events that send what a panel sends and
// change what later polls report, faults at their times, answers to the
// driver's texts, and the raw-bytes hook.
#include <mutex>
#include <string>
#include <vector>

#include "gateway_fixture.h"
#include "scenario.h"

namespace gateway::testing {
namespace {

class InstallationTest : public GatewayTest {
 protected:
  Gateway &StartWith(const std::string &content, Config config = Quiet()) {
    ScenarioReader reader(config);
    std::string error;
    EXPECT_TRUE(reader.Read(content, "test", error)) << error;
    reader.Finish();
    return Start(std::move(config));
  }

  // Plays a poll pair and takes every telegram the gateway sends for it.
  std::vector<std::string> Poll(const std::string &prefix) {
    PlayPollPair(prefix);
    return TakeTelegrams();
  }

  // Accepts telegrams until none starts within 500 ms.
  std::vector<std::string> TakeTelegrams() {
    std::vector<std::string> texts;
    for (;;) {
      Bytes enq = Read(1, 500);
      if (enq.empty()) return texts;
      EXPECT_EQ(Describe(enq), "ENQ");
      if (enq != kEnqByte) return texts;
      Send(kAckByte);
      Bytes frame = Read(kTelegramLength, 1000);
      if (frame.size() != kTelegramLength) {
        ADD_FAILURE() << "short frame " << Describe(frame);
        return texts;
      }
      texts.emplace_back(frame.begin() + 4, frame.begin() + 4 + kTextLength);
      Send(kAckByte);
      EXPECT_EQ(Describe(Read(1, 1000)), "EOT");
      Send(kAckByte);
    }
  }

  void RunTo(uint64_t offsetMs) {
    uint64_t target = gateway_->StartMs() + offsetMs;
    if (Now() < target) world_.RunFor(target - Now());
  }
};

using Texts = std::vector<std::string>;

TEST_F(InstallationTest, PollsAreAnsweredWithTheStatesOfThatStationAndType) {
  StartWith(
      "station 002 A\n"
      "station 003 C alarm\n"
      "station 004 A silent\n"
      "sensor 002 0002 normal\n"
      "sensor 002 0001 alarm\n"
      "zone 002 0001 M0001\n"
      "zone L003 A100 M0003\n"
      "zone L003 B100\n"
      "state W0020000M0B0B\n"
      "reply 003 M533B\n");
  const struct {
    const char *prefix;
    Texts answer;
  } cases[] = {
      // The station's own state; the poll reply first.
      {"Z002", {"Z0020000N533B", "Z0020000M383C"}},
      // A sensor's state and its zone message, in field order, then the raw
      // state telegram of that station and type.
      {"W002",
       {"W0020000N533B", "W0020001M0046", "W0020001M0001", "W0020002M000B", "W0020000M0B0B"}},
      // Points of one letter only; a zone without a message reports nothing.
      {"L003", {"L0030000M533B", "L003A100M0003"}},
      {"W003", {"W0030000M533B"}},
      {"Z003", {"Z0030000M533B", "Z0030000M3846"}},
      // A silent station answers nothing at all.
      {"Z004", {}},
      // A station nobody declared gives the default reply and nothing more.
      {"W009", {"W0090000N533B"}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Poll(c.prefix), c.answer) << c.prefix;
  }
}

TEST_F(InstallationTest, EventsSendWhatThePanelSendsAndChangeLaterPollAnswers) {
  StartWith(
      "station 002 A\n"
      "station 003 C\n"
      "sensor 002 0001 normal\n"
      "zone L003 A100\n"
      "zone L003 A1FF M0001\n"
      "zone L003 B100 M0001\n"
      "1000 alarm 002 0001\n"
      "20000 fault 002\n"
      "40000 message L003 A100 M0003\n"
      "60000 zone-reset L003 A100\n"
      "80000 out 003\n"
      "100000 back 003\n"
      "120000 restore 002 0001\n"
      "140000 W0020001M0B0B\n"
      "160000 message 002 0001 M0001\n");
  const struct {
    uint64_t at;
    Texts sent;
    const char *poll;
    Texts answer;  // after the reply code
  } steps[] = {
      {1000, {"W0020001M0046"}, "W002", {"W0020001M0046"}},
      {20000, {"Z0020000M633A"}, "Z002", {"Z0020000M633A"}},
      {40000, {"L003A100M0003"}, "L003", {"L003A100M0003", "L003A1FFM0001", "L003B100M0001"}},
      // The reset clears every zone of field A1, as the driver clears their
      // bit gates; B1 keeps its message.
      {60000, {"L003A100M0085"}, "L003", {"L003B100M0001"}},
      {80000, {"Z0030000M4446"}, "Z003", {"Z0030000M4446"}},
      {100000, {"Z0030000M443C"}, "Z003", {"Z0030000M383C"}},
      {120000, {"W0020001M000B"}, "W002", {"W0020001M000B"}},
      // A telegram given as it is goes out as it is and changes no state.
      {140000, {"W0020001M0B0B"}, "W002", {"W0020001M000B"}},
      {160000, {"W0020001M0001"}, "W002", {"W0020001M000B", "W0020001M0001"}},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.at);
    RunTo(step.at - 10);
    EXPECT_EQ(Describe(Read(1, 5)), "") << "before its time";
    Bytes enq = Read(1, 20);
    ASSERT_EQ(Describe(enq), "ENQ");
    EXPECT_EQ(Now(), gateway_->StartMs() + step.at);
    Send(kAckByte);
    Bytes frame = Read(kTelegramLength, 1000);
    ASSERT_EQ(frame.size(), kTelegramLength);
    Texts sent = {std::string(frame.begin() + 4, frame.begin() + 4 + kTextLength)};
    Send(kAckByte);
    EXPECT_EQ(Describe(Read(1, 1000)), "EOT");
    Send(kAckByte);
    for (const std::string &more : TakeTelegrams()) sent.push_back(more);
    EXPECT_EQ(sent, step.sent);

    Texts answer = Poll(step.poll);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.front(), std::string(step.poll) + "0000N533B");
    EXPECT_EQ(Texts(answer.begin() + 1, answer.end()), step.answer);
  }
}

TEST_F(InstallationTest, FaultsComeAtTheirTimes) {
  struct Step {
    uint64_t at;
    Bytes send;    // from the driver (may be empty)
    Bytes expect;  // what the gateway writes then (empty: nothing within 100 ms)
  };
  const struct {
    const char *content;
    std::vector<Step> steps;
  } cases[] = {
      // Steps a little after a fault's time, so that it holds whichever thread
      // of that instant runs first.
      {"1000 nak 1\n",
       {{900, kEnqByte, kAckByte}, {1010, kEnqByte, kNakByte}, {1100, kEnqByte, kAckByte}}},
      {"1000 lose-ack 2\n",
       {{1010, kEnqByte, {}}, {1200, kEnqByte, {}}, {1400, kEnqByte, kAckByte}}},
      {"1000 silence 3000\n",
       {{990, kEnqByte, kAckByte},
        {1010, kEnqByte, {}},
        {3990, kEnqByte, {}},
        {4010, kEnqByte, kAckByte}}},
      {"1000 noise 05fF15\n", {{1000, {}, B({0x05, 0xFF, 0x15})}}},
      {"1000 bad-check 1\n1000 W0020001M0B0B\n",
       {{1000, {}, kEnqByte},
        {1000, kAckByte, TelegramFrame("W0020001M0B0B", true)},
        // The driver refuses it; the gateway sends it again, now right.
        {1000, kNakByte, TelegramFrame("W0020001M0B0B")}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    gateway_.reset();
    StartWith(c.content);
    for (const Step &step : c.steps) {
      SCOPED_TRACE(step.at);
      RunTo(step.at);
      if (!step.send.empty()) Send(step.send);
      if (step.expect.empty()) {
        EXPECT_EQ(Describe(Read(1, 100)), "");
      } else {
        EXPECT_EQ(Describe(Read(step.expect.size(), 100)), Describe(step.expect));
      }
    }
  }
}

TEST_F(InstallationTest, ATextOfTheDriverIsAnsweredOnceItIsTaken) {
  StartWith(
      "station 002 A\n"
      "sensor 002 0001 alarm\n"
      "on W0020001Q0001 send W0020001M0002\n"
      "on W0020001Q0001 restore 002 0001\n"
      "on W0020001Q0002 nak 1\n");
  // A text with a wrong check is refused and answers nothing.
  ExpectAnswer(kEnqByte, kAckByte, 0);
  ExpectAnswer(TelegramFrame("W0020001Q0001", true), kNakByte, 0);
  ExpectAnswer(kEotByte, kAckByte);
  EXPECT_EQ(TakeTelegrams(), Texts{});

  // Taken: both answers, in file order, once the driver's sequence is over.
  ExpectAnswer(kEnqByte, kAckByte, 0);
  ExpectAnswer(TelegramFrame("W0020001Q0001"), kAckByte, 0);
  Send(kEotByte);
  EXPECT_EQ(Describe(Read(1, 100)), "ACK");
  EXPECT_EQ(TakeTelegrams(), (Texts{"W0020001M0002", "W0020001M000B"}));
  // The answer changed the sensor's state for later polls too.
  EXPECT_EQ(Poll("W002"), (Texts{"W0020000N533B", "W0020001M000B"}));

  // A fault as the answer: it meets the next frame, the EOT.
  ExpectAnswer(kEnqByte, kAckByte, 0);
  ExpectAnswer(TelegramFrame("W0020001Q0002"), kAckByte, 0);
  ExpectAnswer(kEotByte, kNakByte);
}

TEST_F(InstallationTest, TheBytesHookSeesEveryChunkBothWays) {
  struct Seen {
    LineDirection direction;
    uint64_t ms;
    Bytes bytes;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  Config config = Quiet();
  config.onBytes = [&](LineDirection direction, uint64_t ms, const uint8_t *bytes,
                       std::size_t count) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back({direction, ms, Bytes(bytes, bytes + count)});
  };
  StartWith("500 W0020001M0B0B\n", config);
  world_.RunFor(100);
  const uint64_t enqAt = Now();
  ExpectAnswer(kEnqByte, kAckByte);
  ExpectAnswer(kEotByte, kAckByte);
  EXPECT_EQ(TakeTelegrams(), Texts{"W0020001M0B0B"});

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].direction, LineDirection::In);
  EXPECT_EQ(seen[0].ms, enqAt);
  EXPECT_EQ(Describe(seen[0].bytes), "ENQ");
  EXPECT_EQ(seen[1].direction, LineDirection::Out);
  EXPECT_EQ(seen[1].ms, enqAt);
  EXPECT_EQ(Describe(seen[1].bytes), "ACK");
  // The gateway's own sequence, each frame whole: ENQ, telegram, EOT out,
  // an ACK in after each.
  Bytes out, in;
  EXPECT_EQ(seen[3].ms, enqAt + 100);
  EXPECT_EQ(Describe(seen[3].bytes), "ACK");
  for (std::size_t i = 4; i < seen.size(); ++i) {
    Bytes &to = seen[i].direction == LineDirection::Out ? out : in;
    to.insert(to.end(), seen[i].bytes.begin(), seen[i].bytes.end());
  }
  Bytes expected = kEnqByte;
  Bytes frame = TelegramFrame("W0020001M0B0B");
  expected.insert(expected.end(), frame.begin(), frame.end());
  expected.push_back(kEot);
  EXPECT_EQ(Describe(out), Describe(expected));
  EXPECT_EQ(Describe(in), Describe(B({kAck, kAck, kAck})));
}

}  // namespace
}  // namespace gateway::testing
