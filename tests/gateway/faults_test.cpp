// Fault injection: each fault changes exactly the frames it names, and the
// line goes back to normal afterwards.
#include <algorithm>
#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace gateway::testing {
namespace {

// DropAcks(2) withholds the ACK for the next two incoming frames only. Each ExpectAnswer with an
// empty answer waits 4000 ms to prove nothing comes, and the third ENQ is answered again. The
// counters keep dropped and sent ACKs apart, so 2 are dropped and 1 is sent.
TEST_F(GatewayTest, DroppedAcksAreNotWrittenThenAnsweringResumes) {
  Start();
  gateway_->DropAcks(2);
  ExpectAnswer(kEnqByte, {}, 4000);
  ExpectAnswer(kEnqByte, {}, 4000);
  ExpectAnswer(kEnqByte, kAckByte);
  EXPECT_EQ(gateway_->Stats().acksDropped, 2u);
  EXPECT_EQ(gateway_->Stats().acksSent, 1u);
}

TEST_F(GatewayTest, DroppedAckOfTheSecondEotStillLeadsToTheReply) {
  // The gateway took the EOT; only its ACK is lost on the line.
  Start();
  ExpectAnswer(kEnqByte, kAckByte, 0);
  ExpectAnswer(TelegramFrame("Z0010000R5355"), kAckByte, 0);
  ExpectAnswer(kEotByte, kAckByte, 0);
  ExpectAnswer(kEnqByte, kAckByte, 0);
  ExpectAnswer(TelegramFrame("Z0010000R5352"), kAckByte, 0);
  // The drop is armed only after the second poll text has had its ACK, so the one dropped ACK is
  // the EOT's.
  gateway_->DropAcks(1);
  Send(kEotByte);
  // Losing the EOT's ACK does not stop the reply: the gateway still calls within AcceptTelegram's
  // default 100 ms.
  EXPECT_EQ(AcceptTelegram(), "Z0010000N533B");
}

TEST_F(GatewayTest, DelayedAcksComeLateAndKeepTheirOrder) {
  Start();
  // Both ACKs wait 300 ms, so Read(2, 1000) gets them together at sentAt + 300 rather than at the
  // instants their frames arrived.
  gateway_->SetAckDelay(300);
  uint64_t sentAt = Now();
  Send(kEnqByte);
  Send(TelegramFrame("C0020001Q0001"));
  EXPECT_EQ(Describe(Read(2, 1000)), "ACK ACK");
  EXPECT_EQ(Now(), sentAt + 300);
  // With the delay back at 0, the EOT is answered at the same instant again.
  gateway_->SetAckDelay(0);
  ExpectAnswer(kEotByte, kAckByte);
}

TEST_F(GatewayTest, NakAnswersTheNextFramesOnlyAndBlocksThePollReply) {
  Start();
  ExpectAnswer(kEnqByte, kAckByte, 0);
  ExpectAnswer(TelegramFrame("Z0010000R5355"), kAckByte, 0);
  ExpectAnswer(kEotByte, kAckByte, 0);
  ExpectAnswer(kEnqByte, kAckByte, 0);
  // Armed after the ENQ has had its ACK, so the NAK falls on the poll text and the EOT after it
  // gets its ACK.
  gateway_->NakNextFrames(1);
  ExpectAnswer(TelegramFrame("Z0010000R5352"), kNakByte, 0);
  // The 3000 ms settle shows that no ENQ follows the refused poll.
  ExpectAnswer(kEotByte, kAckByte, 3000);
  EXPECT_EQ(gateway_->Stats().naksSent, 1u);
  // The refused text is still on record: the driver did send it.
  ASSERT_EQ(gateway_->Received().size(), 2u);
  EXPECT_TRUE(gateway_->Received()[1].valid);
}

TEST_F(GatewayTest, WrongCheckGoesOnTheNextTelegramOnly) {
  Start();
  // The driver's side is played by hand here because AcceptTelegram expects a sound frame.
  gateway_->CorruptNextChecks(1);
  ASSERT_TRUE(gateway_->QueueTelegram("W0020001M0B0B"));
  ASSERT_TRUE(gateway_->QueueTelegram("W0020002M0B0B"));
  for (const char *text : {"W0020001M0B0B", "W0020002M0B0B"}) {
    EXPECT_EQ(Describe(Read(1, 100)), "ENQ");
    Send(kAckByte);
    Bytes frame = Read(kTelegramLength, 100);
    Bytes good = TelegramFrame(text);
    ASSERT_EQ(frame.size(), kTelegramLength);
    // Every byte but the last must match the sound frame; the last is the corrupted check only for
    // the first telegram.
    EXPECT_TRUE(std::equal(good.begin(), good.end() - 1, frame.begin())) << text;
    bool first = std::string(text) == "W0020001M0B0B";
    EXPECT_EQ(frame.back(), first ? CorruptedCheck(good.back()) : good.back()) << text;
    Send(kAckByte);
    EXPECT_EQ(Describe(Read(1, 100)), "EOT");
    Send(kAckByte);
  }
}

TEST_F(GatewayTest, TelegramWithWrongCheckIsSentAgainSoundWhenRefused) {
  Start();
  gateway_->CorruptNextChecks(1);
  ASSERT_TRUE(gateway_->QueueTelegram("W0020001M0B0B"));
  const Bytes good = TelegramFrame("W0020001M0B0B");
  EXPECT_EQ(Describe(Read(1, 100)), "ENQ");
  Send(kAckByte);
  EXPECT_EQ(Read(kTelegramLength, 100), TelegramFrame("W0020001M0B0B", true));
  Send(kNakByte);
  // The repeat after the NAK carries the sound check, and that single repeat is what Sent()
  // records.
  EXPECT_EQ(Read(kTelegramLength, 100), good);
  Send(kAckByte);
  EXPECT_EQ(Describe(Read(1, 100)), "EOT");
  Send(kAckByte);
  ASSERT_TRUE(world_.RunUntil([this] { return !gateway_->Sent().empty(); }, 100));
  EXPECT_EQ(gateway_->Sent()[0].outcome, SendOutcome::Delivered);
  EXPECT_EQ(gateway_->Sent()[0].repeats, 1u);
}

// A lost ACK leaves the sequence waiting as if none came: the telegram goes
// again after the ACK time-out, and the next ACK counts.
TEST_F(GatewayTest, LostAckOfATelegramMakesItGoAgainAfterTheTimeOut) {
  Start();
  gateway_->LoseNextAcks(1);
  ASSERT_TRUE(gateway_->QueueTelegram("W0020001M0B0B"));
  const Bytes frame = TelegramFrame("W0020001M0B0B");
  EXPECT_EQ(Describe(Read(1, 100)), "ENQ");
  // This ACK to the ENQ never reaches the sequence. The ENQ itself went at the start instant, so
  // its repeat one 4000 ms time-out later lands at StartMs + 4000.
  Send(kAckByte);  // lost
  EXPECT_EQ(Describe(Read(1, 5000)), "ENQ");
  EXPECT_EQ(Now(), gateway_->StartMs() + 4000);
  Send(kAckByte);
  EXPECT_EQ(Read(kTelegramLength, 100), frame);
  Send(kAckByte);
  EXPECT_EQ(Describe(Read(1, 100)), "EOT");
  Send(kAckByte);
  ASSERT_TRUE(world_.RunUntil([this] { return !gateway_->Sent().empty(); }, 100));
  EXPECT_EQ(gateway_->Sent()[0].outcome, SendOutcome::Delivered);
  EXPECT_EQ(gateway_->Sent()[0].repeats, 1u);
  EXPECT_EQ(gateway_->Stats().acksLost, 1u);
  // After one ACK that comes, the telegram's ACK is lost: the telegram goes
  // again, as the driver may well have taken it already.
  gateway_->LoseNextAcks(1, 1);
  ASSERT_TRUE(gateway_->QueueTelegram("W0020002M0B0B"));
  EXPECT_EQ(Describe(Read(1, 100)), "ENQ");
  Send(kAckByte);
  EXPECT_EQ(Read(kTelegramLength, 100), TelegramFrame("W0020002M0B0B"));
  Send(kAckByte);  // lost
  // The repeat is the telegram, not a fresh ENQ: the sequence waits at the stage whose ACK went
  // missing.
  EXPECT_EQ(Read(kTelegramLength, 5000), TelegramFrame("W0020002M0B0B"));
  Send(kAckByte);
  EXPECT_EQ(Describe(Read(1, 100)), "EOT");
  Send(kAckByte);
  ASSERT_TRUE(world_.RunUntil([this] { return gateway_->Sent().size() == 2; }, 100));
  EXPECT_EQ(gateway_->Sent()[1].repeats, 1u);
  EXPECT_EQ(gateway_->Stats().acksLost, 2u);
  // An ACK while nothing awaits one is stray, not lost.
  gateway_->LoseNextAcks(1);
  // No sequence awaits an ACK now, so this one counts as stray; acksLost stays at 2 even though a
  // loss was armed.
  Send(kAckByte);
  ASSERT_TRUE(world_.RunUntil([this] { return gateway_->Stats().strayAcks == 1; }, 100));
  EXPECT_EQ(gateway_->Stats().acksLost, 2u);
}

TEST_F(GatewayTest, SplitFrameGoesOutInTwoWritesAndTheAckWaitStartsAfterTheSecond) {
  Start();
  gateway_->SplitNextFrame(120, 5);
  ASSERT_TRUE(gateway_->QueueTelegram("W0020001M0B0B"));
  EXPECT_EQ(Describe(Read(1, 100)), "ENQ");
  uint64_t ackAt = Now();
  Send(kAckByte);
  Bytes frame = TelegramFrame("W0020001M0B0B");
  // Only the first 5 bytes arrive, so the read returns when its 100 ms run out. ackAt + 100 is
  // that time-out, not the time of a write.
  EXPECT_EQ(Read(kTelegramLength, 100), Bytes(frame.begin(), frame.begin() + 5));
  EXPECT_EQ(Now(), ackAt + 100);
  EXPECT_EQ(Read(kTelegramLength - 5, 1000), Bytes(frame.begin() + 5, frame.end()));
  EXPECT_EQ(Now(), ackAt + 120);

  // The port's write log shows the true timing: the first part at ackAt and the second at ackAt +
  // 120.
  std::vector<uint64_t> writes = sim::WriteTimes(port_);
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes[writes.size() - 2], ackAt);
  EXPECT_EQ(writes.back(), ackAt + 120);

  // No ACK: the telegram goes out again 4000 ms after its last byte, whole.
  EXPECT_EQ(Read(kTelegramLength, 10000), frame);
  // The ACK wait starts from the second part, so the repeat comes at ackAt + 120 + 4000, not ackAt
  // + 4000.
  EXPECT_EQ(Now(), ackAt + 120 + 4000);
}

TEST_F(GatewayTest, SplitAppliesToTheKeepAliveToo) {
  Config config;
  config.keepAliveMs = 1000;
  Start(std::move(config));
  gateway_->SplitNextFrame(40);
  uint64_t start = gateway_->StartMs();
  EXPECT_EQ(Read(kLinkResetLength, 100000), LinkResetFrame());
  EXPECT_EQ(Now(), start + 1040);
  std::vector<uint64_t> writes = sim::WriteTimes(port_);
  // Exactly two writes appear, so the split keep-alive is the only output up to that point.
  EXPECT_EQ(writes, (std::vector<uint64_t>{start + 1000, start + 1040}));
  EXPECT_EQ(gateway_->Stats().keepAlives, 1u);
}

TEST_F(GatewayTest, NoiseIsWrittenAsGiven) {
  Start();
  // The noise goes out raw: no framing or check is added, even around the ETX byte.
  gateway_->SendNoise({0x00, 0x7E, 0xFF, kEtx});
  EXPECT_EQ(Read(4, 100), B({0x00, 0x7E, 0xFF, kEtx}));
}

TEST_F(GatewayTest, SilenceStopsAllOutputUntilResumed) {
  Config config;
  config.keepAliveMs = 1000;
  Start(std::move(config));
  gateway_->SetSilent(true);
  ASSERT_TRUE(gateway_->QueueTelegram("W0020001M0B0B"));
  // While silent, the gateway answers nothing and makes no call for the queued telegram.
  ExpectAnswer(kEnqByte, {}, 0);
  ExpectAnswer(TelegramFrame("C0020001Q0001"), {}, 0);
  // The 6000 ms wait also spans several keep-alive intervals with no output.
  EXPECT_TRUE(Read(1, 6000).empty());
  // The driver's telegram is still recorded while silent.
  EXPECT_EQ(gateway_->Received().size(), 1u);

  // Back at once: the queued telegram first, then the keep-alive on its beat.
  uint64_t resumedAt = Now();
  gateway_->SetSilent(false);
  EXPECT_EQ(AcceptTelegram(), "W0020001M0B0B");
  EXPECT_EQ(Now(), resumedAt);
  EXPECT_EQ(Read(kLinkResetLength, 2000), LinkResetFrame());
  // The resumed sequence is traffic, so the keep-alive comes 1000 ms after it.
  EXPECT_EQ(Now(), resumedAt + 1000);
}

TEST_F(GatewayTest, SilenceResumedOnAnIdleLineRestartsTheKeepAliveBeat) {
  Config config;
  config.keepAliveMs = 1000;
  Start(std::move(config));
  gateway_->SetSilent(true);
  EXPECT_TRUE(Read(1, 5500).empty());
  uint64_t resumedAt = Now();
  gateway_->SetSilent(false);
  EXPECT_EQ(Read(kLinkResetLength, 5000), LinkResetFrame());
  // The beat restarts from the moment of resumption. After 5500 ms of silence, the keep-alives
  // fall at resumedAt + 1000 and resumedAt + 2000, not on whole seconds from start.
  EXPECT_EQ(Now(), resumedAt + 1000);
  EXPECT_EQ(Read(kLinkResetLength, 5000), LinkResetFrame());
  EXPECT_EQ(Now(), resumedAt + 2000);
}

TEST_F(GatewayTest, SilenceAbandonsASequenceUnderWay) {
  Start();
  ASSERT_TRUE(gateway_->QueueTelegram("W0020001M0B0B"));
  EXPECT_EQ(Describe(Read(1, 100)), "ENQ");
  gateway_->SetSilent(true);
  world_.RunFor(10);
  // This ACK arrives 10 ms into the silence. It must not advance the sequence that silence has
  // already given up.
  Send(kAckByte);
  EXPECT_TRUE(Read(1, 5000).empty());
  std::vector<SentTelegram> sent = gateway_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].outcome, SendOutcome::Abandoned);
}

}  // namespace
}  // namespace gateway::testing
