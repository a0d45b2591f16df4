#include "link/iso1745.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "link/serial_port.h"
#include "link_support.h"
#include "tovpro.h"

namespace {

using linktest::Bytes;
using linktest::BytesWaiting;
using linktest::GatewayScript;
using linktest::HandedTelegrams;
using linktest::Put;
using linktest::Take;
using linktest::TestThread;
using Frames = std::vector<std::vector<uint8_t>>;

const std::vector<uint8_t> kEnqFrame = {tarvo::kEnq};
const std::vector<uint8_t> kEotFrame = {tarvo::kEot};
const std::vector<uint8_t> kAckFrame = {tarvo::kAck};
const std::vector<uint8_t> kResetFrame(tarvo::kLinkReset.begin(), tarvo::kLinkReset.end());

std::vector<uint8_t> TelegramFrame(const char *text) {
  const tarvo::Telegram frame = tarvo::BuildTelegram(text);
  return {frame.begin(), frame.end()};
}

std::vector<uint8_t> Join(const Frames &frames) {
  std::vector<uint8_t> all;
  for (const auto &frame : frames) all.insert(all.end(), frame.begin(), frame.end());
  return all;
}

// Everything a poll of type Z for station 001 puts on the line when all goes well.
Frames FullPollOfZ001() {
  return {kEnqFrame, TelegramFrame("Z0010000R5355"), kEotFrame, kResetFrame,
          kEnqFrame, TelegramFrame("Z0010000R5352"), kEotFrame, kResetFrame};
}

class HandshakeTest : public linktest::LinkTest {
 protected:
  std::vector<uint8_t> Written() { return sim::WrittenBytes(instance_->port.load()); }
  std::vector<uint64_t> WriteOffsets(uint64_t start) {
    std::vector<uint64_t> offsets = sim::WriteTimes(instance_->port.load());
    for (auto &t : offsets) t -= start;
    return offsets;
  }
  tarvo::SharedWord &Flag(int station, int letterIndex) {
    return instance_->stations[station].replyFlags[letterIndex];
  }
};

TEST_F(HandshakeTest, PollSendsBothExchangesAndEndsWhenTheReplyIsSeen) {
  auto gateway = linktest::StartGateway(
      gateway_, instance_.get(), {.replyDelayMs = 3500, .replyStation = 0, .replyLetter = 'Z'});
  auto receiver = linktest::StartReceiver(instance_.get());
  const uint64_t start = world_.Now();
  std::atomic<int> result{-1};
  TestThread poller([&](const std::atomic<bool> &) {
    result.store(tarvo::PollStationType(instance_.get(), "001", 0, 'Z'));
  });

  // Between the two exchanges the sequence still owns the line.
  world_.RunFor(3000);
  EXPECT_EQ(instance_->linkBusy.load(), 1);
  ASSERT_TRUE(world_.RunUntil([&] { return result.load() != -1; }, 60000));
  const uint64_t elapsed = world_.Now() - start;

  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(instance_->linkBusy.load(), 0);
  EXPECT_EQ(Written(), Join(FullPollOfZ001()));
  EXPECT_EQ(WriteOffsets(start),
            (std::vector<uint64_t>{2000, 2000, 2000, 2000, 4000, 4000, 4000, 4000}));
  // The reply came 3.5 s after the last frame; the flag is looked at once a second.
  EXPECT_EQ(elapsed, 4000u + 4000u);
  EXPECT_EQ(Flag(0, 0).load(), 1);
}

TEST_F(HandshakeTest, PollWithoutReplyWaitsTheSectorPollingTimeAndStillSucceeds) {
  Flag(0, 0).store(1);  // left over from an earlier poll; must not count
  auto gateway = linktest::StartGateway(gateway_, instance_.get(), {});
  auto receiver = linktest::StartReceiver(instance_.get());
  const uint64_t start = world_.Now();
  EXPECT_EQ(tarvo::PollStationType(instance_.get(), "001", 0, 'Z'), 1);
  EXPECT_EQ(world_.Now() - start, 4000u + 15000u);
  EXPECT_EQ(Flag(0, 0).load(), 0);
  EXPECT_EQ(Written(), Join(FullPollOfZ001()));
}

struct MissingAck {
  int silentAt;           // which of ENQ, telegram, EOT, ENQ, telegram, EOT goes unanswered
  std::size_t framesOut;  // frames written up to and including the unanswered one
  uint64_t elapsed;
};

void PrintTo(const MissingAck &c, std::ostream *os) {
  *os << "silent at " << c.silentAt << ", " << c.framesOut << " frames, " << c.elapsed << " ms";
}

class MissingAckTest : public HandshakeTest, public ::testing::WithParamInterface<MissingAck> {};

TEST_P(MissingAckTest, PollStopsAtTheFirstMissingAcknowledgement) {
  const MissingAck c = GetParam();
  auto gateway = linktest::StartGateway(gateway_, instance_.get(), {.silentAt = c.silentAt});
  auto receiver = linktest::StartReceiver(instance_.get());
  const uint64_t start = world_.Now();
  EXPECT_EQ(tarvo::PollStationType(instance_.get(), "001", 0, 'Z'), 0);
  EXPECT_EQ(world_.Now() - start, c.elapsed);
  EXPECT_EQ(instance_->linkBusy.load(), 0);
  Frames expected = FullPollOfZ001();
  expected.resize(c.framesOut);
  EXPECT_EQ(Written(), Join(expected));
}

INSTANTIATE_TEST_SUITE_P(Table, MissingAckTest,
                         ::testing::Values(MissingAck{0, 1, 6000}, MissingAck{1, 2, 6000},
                                           MissingAck{2, 3, 6000}, MissingAck{3, 5, 8000},
                                           MissingAck{4, 6, 8000}, MissingAck{5, 7, 8000}));

TEST_F(HandshakeTest, EnqWithNobodyListeningTakesSixSeconds) {
  const uint64_t start = world_.Now();
  EXPECT_EQ(tarvo::PollStationType(instance_.get(), "001", 0, 'Z'), 0);
  EXPECT_EQ(world_.Now() - start, 6000u);
  EXPECT_EQ(Written(), kEnqFrame);
  EXPECT_EQ(instance_->linkBusy.load(), 0);
}

// An ACK that came after its wait had given up answers nothing that follows.
TEST_F(HandshakeTest, AnAckLeftOverFromEarlierSatisfiesNoWait) {
  platform::SetEvent(instance_->ackEvent);
  const uint64_t start = world_.Now();
  EXPECT_EQ(tarvo::PollStationType(instance_.get(), "001", 0, 'Z'), 0);
  EXPECT_EQ(world_.Now() - start, 6000u);
  EXPECT_EQ(Written(), kEnqFrame);
}

// The gateway acknowledges the first ENQ 500 ms after the driver gave up on
// it, answers everything else 100 ms late and refuses every telegram. The
// late ACK must not let the next sequence run one answer behind: its telegram
// waits for its own ENQ's ACK, and the refused telegram is no success.
TEST_F(HandshakeTest, ALateAckAnswersNothingOfTheNextSequence) {
  auto gateway = linktest::StartGateway(gateway_, instance_.get(),
                                        {.firstAnswerDelayMs = tarvo::kAckWaitMs + 500,
                                         .answerDelayMs = 100,
                                         .refuseTelegrams = true});
  auto receiver = linktest::StartReceiver(instance_.get());
  const uint64_t start = world_.Now();
  EXPECT_EQ(tarvo::SendTelegramText(instance_.get(), "W0120003M4321"), 0);
  EXPECT_EQ(world_.Now() - start, 6000u);
  world_.RunFor(1000);  // the late ACK arrives at 6500

  EXPECT_EQ(tarvo::SendTelegramText(instance_.get(), "W0120003M4321"), 0);
  EXPECT_EQ(world_.Now() - start, 7000u + 2000u + 100u + 4000u);
  // No EOT: the telegram was never acknowledged. The link reset answers the NAK.
  EXPECT_EQ(Written(), Join({kEnqFrame, kEnqFrame, TelegramFrame("W0120003M4321"), kResetFrame}));
  EXPECT_EQ(WriteOffsets(start), (std::vector<uint64_t>{2000, 9000, 9100, 9200}));
}

// A telegram being received holds the line: a sequence waits, after its
// pause, for that telegram's acknowledgement instead of skipping its work,
// and fails with nothing sent if the reception never ends.
TEST_F(HandshakeTest, SequenceWaitsForAReceptionToEnd) {
  instance_->receiving.store(1);
  Flag(3, 2).store(1);
  uint64_t start = world_.Now();
  EXPECT_EQ(tarvo::PollStationType(instance_.get(), "004", 3, 'L'), 0);
  EXPECT_EQ(Flag(3, 2).load(), 0);
  EXPECT_EQ(world_.Now() - start, tarvo::kPauseBeforeEnqMs + tarvo::kReceptionWaitMs);
  start = world_.Now();
  EXPECT_EQ(tarvo::SendTelegramText(instance_.get(), "Z0040000R0086"), 0);
  EXPECT_EQ(world_.Now() - start, tarvo::kPauseBeforeEnqMs + tarvo::kReceptionWaitMs);
  EXPECT_TRUE(Written().empty());
  EXPECT_EQ(instance_->linkBusy.load(), 0);

  // This time the reception ends 35 ms after the pause; the ENQ follows it
  // at the next look (10 ms steps).
  struct Clearer {
    tarvo::DriverInstance *instance;
    static uint32_t Run(void *arg) {
      platform::Sleep(tarvo::kPauseBeforeEnqMs + 35);
      static_cast<Clearer *>(arg)->instance->receiving.store(0);
      return 0;
    }
  } clearer{instance_.get()};
  start = world_.Now();
  platform::Handle thread = platform::StartThread(Clearer::Run, &clearer, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(tarvo::SendTelegramText(instance_.get(), "Z0040000R0086"), 0);  // nobody ACKs
  EXPECT_EQ(world_.Now() - start, tarvo::kPauseBeforeEnqMs + 40u + tarvo::kAckWaitMs);
  EXPECT_EQ(Written(), Join({kEnqFrame}));
  platform::JoinThread(thread, platform::kInfinite);
  platform::CloseThread(thread);
}

TEST_F(HandshakeTest, TextOfAnotherLengthIsRefused) {
  const char *texts[] = {"Z0010000R008", "Z0010000R00866", "", nullptr};
  for (int receiving : {0, 1}) {
    instance_->receiving.store(receiving);
    for (const char *text : texts) {
      EXPECT_EQ(tarvo::SendTelegramText(instance_.get(), text), 0)
          << (text ? text : "(null)") << " receiving " << receiving;
    }
  }
  EXPECT_EQ(world_.Now(), 0u);
  EXPECT_TRUE(Written().empty());
  EXPECT_EQ(instance_->linkBusy.load(), 0);
}

TEST_F(HandshakeTest, TextIsSentInOneAcknowledgedExchange) {
  struct Case {
    int silentAt;
    int result;
    uint64_t elapsed;
    Frames frames;
  };
  const std::vector<uint8_t> text = TelegramFrame("W0120003M4321");
  const Case cases[] = {
      {-1, 1, 2000, {kEnqFrame, text, kEotFrame, kResetFrame}},
      {1, 0, 6000, {kEnqFrame, text}},
  };
  for (const Case &c : cases) {
    auto gateway = linktest::StartGateway(gateway_, instance_.get(), {.silentAt = c.silentAt});
    auto receiver = linktest::StartReceiver(instance_.get());
    const std::size_t before = Written().size();
    const uint64_t start = world_.Now();
    EXPECT_EQ(tarvo::SendTelegramText(instance_.get(), "W0120003M4321"), c.result);
    EXPECT_EQ(world_.Now() - start, c.elapsed);
    EXPECT_EQ(instance_->linkBusy.load(), 0);
    const std::vector<uint8_t> all = Written();
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              Join(c.frames));
  }
}

struct ReplyWait {
  int32_t sectorPollingTime;
  int setAtMs;  // -1: never; 0: already set
  uint32_t result;
  uint64_t elapsed;
};

void PrintTo(const ReplyWait &c, std::ostream *os) {
  *os << c.sectorPollingTime << " s, set at " << c.setAtMs << " ms";
}

class WaitForReplyTest : public HandshakeTest, public ::testing::WithParamInterface<ReplyWait> {};

TEST_P(WaitForReplyTest, LooksOnceASecond) {
  const ReplyWait c = GetParam();
  instance_->sectorPollingTime = c.sectorPollingTime;
  if (c.setAtMs == 0) tarvo::SetReply(instance_.get(), 5, 'G');
  std::optional<TestThread> reply;
  if (c.setAtMs > 0) {
    reply.emplace([this, c](const std::atomic<bool> &) {
      platform::Sleep(static_cast<uint32_t>(c.setAtMs));
      tarvo::SetReply(instance_.get(), 5, 'G');
    });
  }
  const uint64_t start = world_.Now();
  EXPECT_EQ(tarvo::WaitForReply(instance_.get(), 5, 'G'), c.result);
  EXPECT_EQ(world_.Now() - start, c.elapsed);
}

INSTANTIATE_TEST_SUITE_P(Table, WaitForReplyTest,
                         ::testing::Values(ReplyWait{15, 3500, 0, 4000},
                                           ReplyWait{15, -1, 258, 15000}, ReplyWait{15, 0, 0, 1000},
                                           ReplyWait{1, -1, 258, 1000}, ReplyWait{0, 0, 258, 0},
                                           ReplyWait{-5, 0, 258, 0}));

TEST_F(HandshakeTest, ReplyFlagsFollowTheTypeLetterOrder) {
  const char letters[] = "ZWLSGPK";
  for (int i = 0; i < 7; ++i) {
    tarvo::SetReply(instance_.get(), 9, letters[i]);
    for (int j = 0; j < 7; ++j) EXPECT_EQ(Flag(9, j).load(), j <= i ? 1 : 0) << letters[i];
    EXPECT_EQ(tarvo::TestReply(instance_.get(), 9, letters[i]), 1);
  }
  tarvo::ClearReply(instance_.get(), 9, 'S');
  EXPECT_EQ(Flag(9, 3).load(), 0);
  EXPECT_EQ(tarvo::TestReply(instance_.get(), 9, 'S'), 0);
  EXPECT_EQ(tarvo::TestReply(instance_.get(), 9, 'W'), 1);
}

TEST_F(HandshakeTest, OtherLettersAndStationsOutsideTheTableChangeNothing) {
  for (char letter : {'A', 'z', '\0', 'T'}) {
    tarvo::SetReply(instance_.get(), 0, letter);
    EXPECT_EQ(tarvo::TestReply(instance_.get(), 0, letter), 0) << int(letter);
  }
  for (int station : {-1, tarvo::kMaxStations, 1 << 30}) {
    tarvo::SetReply(instance_.get(), station, 'Z');
    tarvo::ClearReply(instance_.get(), station, 'Z');
    EXPECT_EQ(tarvo::TestReply(instance_.get(), station, 'Z'), 0);
  }
  for (const auto &station : instance_->stations) {
    for (const auto &flag : station.replyFlags) ASSERT_EQ(flag.load(), 0);
  }
}

// ---- the receive side --------------------------------------------------------

struct Arrival {
  const char *name;
  std::vector<uint8_t> input;
  int32_t linkBusy;
  std::vector<uint8_t> answer;
  bool ackEvent;
  std::vector<std::string> handed;
  std::string logged;  // the one line logged at level 8, or empty
  uint32_t leftOver;   // input bytes still waiting afterwards
};

const char kCharacterFailed[] = "RUZEV9>: Failed to read a character from PLC";
const char kTelegramFailed[] = "RUZEV9>: Failed to read an UBT from PLC";

std::vector<uint8_t> WithBadBcc(std::vector<uint8_t> frame) {
  frame[18] ^= 0x5A;
  return frame;
}

// Text characters, ETX and block check of a telegram frame, as analysis sees them.
std::string TextOf(const std::vector<uint8_t> &frame) {
  return std::string(frame.begin() + 4, frame.end());
}

std::vector<uint8_t> Plus(std::vector<uint8_t> frame, const std::vector<uint8_t> &more) {
  frame.insert(frame.end(), more.begin(), more.end());
  return frame;
}

std::string BadTelegramLog(const char *reason) {
  return std::string("RUZEV9>: Bad telegram from PLC (") + reason + "), NAK sent";
}

std::vector<Arrival> Arrivals() {
  const auto good = TelegramFrame("Z0010000N533B");
  const auto bad = WithBadBcc(TelegramFrame("W0120345M4446"));
  // A healthy sensor's telegram with two bits of a station digit flipped:
  // '2' becomes '1', a sensor of another station.
  auto flipped = TelegramFrame("W0120345M0001");
  flipped[6] ^= 0x03;
  // A byte lost: the '1' (the read takes the next frame's first byte).
  auto withoutOne = good;
  withoutOne.erase(withoutOne.begin() + 2);
  auto withoutStx = good;
  withoutStx[3] = 'X';
  // A noise byte inside the text: the ETX comes one byte late.
  auto longer = good;
  longer.insert(longer.begin() + 9, 0x7F);
  const std::string blockCheck = BadTelegramLog("block check");
  const std::string noOne = BadTelegramLog("no '1' after 'T'");
  const std::string noStx = BadTelegramLog("STX missing");
  const std::string noEtx = BadTelegramLog("ETX missing");
  const std::vector<uint8_t> nak = {tarvo::kNak};
  return {
      {"LinkResetIdle", kResetFrame, 0, kResetFrame, false, {}, "", 0},
      // The answer to a link reset discards what waits behind it.
      {"LinkResetIdleThenEnq", Plus(kResetFrame, kEnqFrame), 0, kResetFrame, false, {}, "", 0},
      {"LinkResetDuringSequence", kResetFrame, 1, {}, false, {}, "", 4},
      {"NakIdle", {tarvo::kNak}, 0, kResetFrame, false, {}, "", 0},
      {"NakDuringSequence", {tarvo::kNak}, 1, kResetFrame, false, {}, "", 0},
      // What follows a NAK may be the gateway's next frame: it is kept.
      {"NakThenEnq", {tarvo::kNak, tarvo::kEnq}, 1, kResetFrame, false, {}, "", 1},
      {"Enq", kEnqFrame, 1, kAckFrame, false, {}, "", 0},
      {"EnqThenTelegram", Plus(kEnqFrame, good), 0, kAckFrame, false, {}, "", 19},
      {"Eot", kEotFrame, 0, kAckFrame, false, {}, "", 0},
      {"EotThenEnq", {tarvo::kEot, tarvo::kEnq}, 0, kAckFrame, false, {}, "", 1},
      {"Ack", kAckFrame, 1, {}, true, {}, "", 0},
      {"StrayByte", Bytes("X"), 0, {}, false, {}, "", 0},
      {"UnknownFrameKind", {tarvo::kSoh, 'Q', '0'}, 0, {}, false, {}, "", 1},
      // A lone SOH (the rest of its frame cut off) does not swallow the
      // control character that follows it.
      {"SohThenAck", {tarvo::kSoh, tarvo::kAck}, 1, {}, true, {}, "", 0},
      {"SohThenEnq", {tarvo::kSoh, tarvo::kEnq}, 0, kAckFrame, false, {}, "", 0},
      {"SohThenTelegram", Plus({tarvo::kSoh}, good), 0, kAckFrame, false, {TextOf(good)}, "", 0},
      {"Telegram", good, 0, kAckFrame, false, {TextOf(good)}, "", 0},
      // The ACK leaves the gateway's next frame waiting.
      {"TelegramThenEnq", Plus(good, kEnqFrame), 0, kAckFrame, false, {TextOf(good)}, "", 1},
      // Damaged telegrams are refused, not analysed.
      {"TelegramWithWrongBcc", bad, 1, nak, false, {}, blockCheck, 0},
      {"StationDigitWithTwoBitsFlipped", flipped, 0, nak, false, {}, blockCheck, 0},
      // Bytes changed in place: the frame had its length, what follows stays.
      {"WrongBccThenEnq", Plus(bad, kEnqFrame), 0, nak, false, {}, blockCheck, 1},
      // Bytes lost or added: what waits behind is discarded with the frame.
      {"TelegramWithoutOne", Plus(withoutOne, Bytes("Z0")), 0, nak, false, {}, noOne, 0},
      {"TelegramWithoutStx", withoutStx, 0, nak, false, {}, noStx, 0},
      {"TelegramWithNoiseInside", longer, 0, nak, false, {}, noEtx, 0},
      {"TelegramCutShort",
       std::vector<uint8_t>(good.begin(), good.begin() + 10),
       0,
       nak,
       false,
       {},
       kTelegramFailed,
       0},
      {"SohAlone", {tarvo::kSoh}, 0, {}, false, {}, kCharacterFailed, 0},
      {"Nothing", {}, 0, {}, false, {}, kCharacterFailed, 0},
  };
}

void PrintTo(const Arrival &c, std::ostream *os) {
  *os << c.name;
}

class ReceiveFrameTest : public HandshakeTest, public ::testing::WithParamInterface<Arrival> {};

TEST_P(ReceiveFrameTest, AnswersOneFrame) {
  const Arrival &c = GetParam();
  instance_->linkBusy.store(c.linkBusy);
  if (!c.input.empty()) Put(gateway_, c.input);
  tarvo::ReceiveFrame(instance_.get());

  EXPECT_EQ(Written(), c.answer);
  EXPECT_EQ(platform::WaitEvent(instance_->ackEvent, 0) == platform::kWaitSignaled, c.ackEvent);
  std::vector<std::string> handed;
  for (const auto &h : HandedTelegrams()) {
    handed.push_back(h.text);
    EXPECT_EQ(h.receiving, 1);
  }
  EXPECT_EQ(handed, c.handed);
  EXPECT_EQ(instance_->receiving.load(), 0);
  EXPECT_EQ(instance_->linkBusy.load(), c.linkBusy);
  const auto log = tovpro::CapturedLog();
  if (c.logged.empty()) {
    EXPECT_TRUE(log.empty());
  } else {
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, 8);
    EXPECT_EQ(log[0].text, c.logged);
  }
  EXPECT_EQ(BytesWaiting(instance_->port.load()), c.leftOver);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveFrameTest, ::testing::ValuesIn(Arrivals()),
                         [](const ::testing::TestParamInfo<Arrival> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(HandshakeTest, UnansweredLinkResetIsReadLaterByteByByteAndIgnored) {
  instance_->linkBusy.store(1);
  Put(gateway_, kResetFrame);
  for (int frame = 0; frame < 5; ++frame) tarvo::ReceiveFrame(instance_.get());
  EXPECT_TRUE(Written().empty());
  EXPECT_TRUE(HandedTelegrams().empty());
  EXPECT_FALSE(platform::WaitEvent(instance_->ackEvent, 0) == platform::kWaitSignaled);
  EXPECT_EQ(BytesWaiting(instance_->port.load()), 0u);
}

TEST_F(HandshakeTest, GatewayTelegramIsAnsweredFrameByFrame) {
  auto receiver = linktest::StartReceiver(instance_.get());
  const auto frame = TelegramFrame("Z0070000M443C");
  for (const auto &input : {kEnqFrame, frame, kEotFrame}) {
    Put(gateway_, input);
    EXPECT_EQ(Take(gateway_, 1), kAckFrame);
  }
  receiver->Stop();
  const auto handed = HandedTelegrams();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].text, TextOf(frame));
  EXPECT_EQ(handed[0].text.substr(0, 13), "Z0070000M443C");
  EXPECT_TRUE(tovpro::CapturedLog().empty());
}

}  // namespace
