// The gateway as the answering side: what it says to each frame of the
// driver, what it records, and how it replies to a complete poll pair.
#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace gateway::testing {
namespace {

// One ACK per frame, so acksSent reaches exactly 3.
TEST_F(GatewayTest, EnqTelegramAndEotAreEachAcknowledgedAtOnce) {
  Start();
  ExpectAnswer(kEnqByte, kAckByte);
  ExpectAnswer(TelegramFrame("W0020001Q0001"), kAckByte);
  ExpectAnswer(kEotByte, kAckByte);
  EXPECT_EQ(gateway_->Stats().acksSent, 3u);
}

// Times are taken from StartMs: the first text after 250 ms, the second after a further 750, so at
// 1000; each Read takes the gateway's one-byte answer before the clock moves on.
TEST_F(GatewayTest, EveryTextIsRecordedWithItsTime) {
  Start();
  world_.RunFor(250);
  SendText("Z0170000R0086");
  Read(1, 10);
  world_.RunFor(750);
  SendText("C0020001Q0001");
  Read(1, 10);

  std::vector<ReceivedText> got = gateway_->Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "Z0170000R0086");
  EXPECT_EQ(got[0].timeMs, gateway_->StartMs() + 250);
  EXPECT_TRUE(got[0].valid);
  EXPECT_EQ(got[1].text, "C0020001Q0001");
  EXPECT_EQ(got[1].timeMs, gateway_->StartMs() + 1000);
}

// The text is still recorded, flagged invalid, but answered with NAK, and no ACK is counted.
TEST_F(GatewayTest, TelegramWithWrongCheckIsRefusedAndMarked) {
  Start();
  Bytes frame = TelegramFrame("W0020001Q0001", true);
  ExpectAnswer(frame, kNakByte);
  std::vector<ReceivedText> got = gateway_->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].valid);
  EXPECT_EQ(gateway_->Stats().badFrames, 1u);
  EXPECT_EQ(gateway_->Stats().acksSent, 0u);
}

// Three seconds of silence show that no answer is sent, and the reset is not counted as a bad
// frame.
TEST_F(GatewayTest, LinkResetFromTheDriverIsTakenSilently) {
  Start();
  Send(LinkResetFrame());
  EXPECT_TRUE(Read(1, 3000).empty());
  EXPECT_EQ(gateway_->Stats().linkResetsReceived, 1u);
  EXPECT_EQ(gateway_->Stats().badFrames, 0u);
}

// The first 7 bytes draw nothing within 300 ms; only the completing rest draws the ACK, and the
// text is recorded once.
TEST_F(GatewayTest, TelegramArrivingInPiecesIsAnsweredWhenComplete) {
  Start();
  Bytes frame = TelegramFrame("W0020001Q0001");
  Send(Bytes(frame.begin(), frame.begin() + 7));
  EXPECT_TRUE(Read(1, 300).empty());
  ExpectAnswer(Bytes(frame.begin() + 7, frame.end()), kAckByte);
  ASSERT_EQ(gateway_->Received().size(), 1u);
  EXPECT_EQ(gateway_->Received()[0].text, "W0020001Q0001");
}

TEST_F(GatewayTest, TruncatedFrameIsDroppedAndTheLineRecovers) {
  Start();
  Bytes frame = TelegramFrame("W0020001Q0001");
  // A frame broken at its STX: the ENQ in its place starts a new exchange.
  Send(Bytes(frame.begin(), frame.begin() + 3));
  // Two bytes come back: NAK for the broken frame, then ACK for the new ENQ.
  ExpectAnswer(kEnqByte, B({kNak, kAck}));
  // A frame that simply stops is given up after the frame time-out.
  Send(Bytes(frame.begin(), frame.begin() + 10));
  // 1001 ms lies just past the frame time-out, so the partial frame is abandoned before the next
  // ENQ.
  world_.RunFor(1001);
  ExpectAnswer(kEnqByte, kAckByte);
  EXPECT_TRUE(gateway_->Received().empty());
  // Both broken frames count as bad and neither text is recorded.
  EXPECT_EQ(gateway_->Stats().badFrames, 2u);
}

// Station 017 gets reply code M533B; of the three states only the two of type L belong to the
// polled station and type.
TEST_F(GatewayTest, PollPairIsAnsweredWithReplyThenStates) {
  Config config = Quiet();
  config.replyCodes["017"] = "M533B";
  config.states = {"L0170001M0B0B", "Z0170000M383C", "L0170002M4F00"};
  Start(std::move(config));

  for (const char *code : {"R5355", "R5352"}) {
    ExpectAnswer(kEnqByte, kAckByte, 0);
    ExpectAnswer(TelegramFrame(std::string("L017") + "0000" + code), kAckByte, 0);
    if (std::string(code) == "R5355") {
      ExpectAnswer(kEotByte, kAckByte, 2000);
      continue;
    }
    // The reply follows the ACK to the second EOT at once, as a calling
    // sequence of the gateway's own.
    uint64_t eotAt = Now();
    Send(kEotByte);
    // ACK and the gateway's own ENQ arrive with no simulated time passing after the EOT.
    EXPECT_EQ(Describe(Read(2, 100)), "ACK ENQ");
    EXPECT_EQ(Now(), eotAt);
  }
  // Each ACK from the test lets the gateway go on: the one to its ENQ brings the reply telegram,
  // the one to the telegram brings EOT.
  Send(kAckByte);
  EXPECT_EQ(Describe(Read(kTelegramLength, 100)), Describe(TelegramFrame("L0170000M533B")));
  Send(kAckByte);
  EXPECT_EQ(Describe(Read(1, 100)), "EOT");
  Send(kAckByte);
  // Then the states of that station and type only, in their order.
  EXPECT_EQ(AcceptTelegram(), "L0170001M0B0B");
  EXPECT_EQ(AcceptTelegram(), "L0170002M4F00");
  // Five silent seconds show that the Z state of station 017 is never sent.
  EXPECT_TRUE(Read(1, 5000).empty());

  std::vector<SentTelegram> sent = gateway_->Sent();
  // Reply plus two states, each Delivered because each got its ACK.
  ASSERT_EQ(sent.size(), 3u);
  for (const SentTelegram &s : sent) EXPECT_EQ(s.outcome, SendOutcome::Delivered) << s.text;
}

TEST_F(GatewayTest, OnlyACompletePollPairOfOneStationAndTypeIsAnswered) {
  struct Case {
    const char *name;
    std::vector<std::string> texts;  // each sent in its own ENQ ... EOT
    std::string expectReply;         // "" for none
  } cases[] = {
      {"pair", {"Z0010000R5355", "Z0010000R5352"}, "Z0010000N533B"},
      {"second half alone", {"Z0010000R5352"}, ""},
      {"halves of two stations", {"Z0010000R5355", "Z0020000R5352"}, ""},
      {"halves of two types", {"Z0010000R5355", "W0010000R5352"}, ""},
      {"another text between", {"Z0010000R5355", "Z0010000R0086", "Z0010000R5352"}, ""},
      {"station without reply", {"W0030000R5355", "W0030000R5352"}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Config config = Quiet();
    // Station 003 gets an empty reply code, so its complete pair draws no reply, while station
    // 001, with no entry, is answered with N533B.
    config.replyCodes["003"] = "";
    // Each case starts a fresh gateway, so no half pair from the previous case carries over.
    gateway_.reset();
    Start(std::move(config));
    for (const std::string &text : c.texts) {
      ExpectAnswer(kEnqByte, kAckByte, 0);
      ExpectAnswer(TelegramFrame(text), kAckByte, 0);
      Send(kEotByte);
      EXPECT_EQ(Describe(Read(1, 100)), "ACK");
    }
    if (c.expectReply.empty()) {
      // Three silent seconds show that no reply was started.
      EXPECT_TRUE(Read(1, 3000).empty());
    } else {
      EXPECT_EQ(AcceptTelegram(), c.expectReply);
    }
  }
}

// The first poll of station 002 gives N533B and no states; after SetStates and SetReplyCode the
// next poll gives M533B followed by the new state.
TEST_F(GatewayTest, StatesChangedWhileRunningAreSentOnTheNextPoll) {
  Start();
  PlayPollPair("W002");
  EXPECT_EQ(AcceptTelegram(), "W0020000N533B");
  EXPECT_TRUE(Read(1, 1000).empty());

  ASSERT_TRUE(gateway_->SetStates("002", 'W', {"W0020007M0B0B"}));
  ASSERT_TRUE(gateway_->SetReplyCode("002", "M533B"));
  PlayPollPair("W002");
  EXPECT_EQ(AcceptTelegram(), "W0020000M533B");
  EXPECT_EQ(AcceptTelegram(), "W0020007M0B0B");
}

TEST_F(GatewayTest, ReplyWaitsForTheConfiguredDelay) {
  Config config = Quiet();
  config.replyDelayMs = 3500;
  Start(std::move(config));
  ExpectAnswer(kEnqByte, kAckByte, 0);
  ExpectAnswer(TelegramFrame("G0050000R5355"), kAckByte, 0);
  ExpectAnswer(kEotByte, kAckByte, 0);
  ExpectAnswer(kEnqByte, kAckByte, 0);
  ExpectAnswer(TelegramFrame("G0050000R5352"), kAckByte, 0);
  ExpectAnswer(kEotByte, kAckByte, 0);
  // The ENQ that starts the reply comes exactly replyDelayMs, 3500 ms, after the second EOT was
  // acknowledged.
  uint64_t eotAt = Now();
  EXPECT_EQ(Describe(Read(1, 5000)), "ENQ");
  EXPECT_EQ(Now(), eotAt + 3500);
}

// Telegrams of 12 and 14 characters, a two-digit station, a four-character code and a state list
// with one short entry are all refused; an empty backlog and silence show nothing was queued.
TEST_F(GatewayTest, InvalidRequestsAreRefusedAndChangeNothing) {
  Start();
  EXPECT_FALSE(gateway_->QueueTelegram("W0020001Q000"));
  EXPECT_FALSE(gateway_->QueueTelegram("W0020001Q00011"));
  EXPECT_FALSE(gateway_->SetReplyCode("02", "M533B"));
  EXPECT_FALSE(gateway_->SetReplyCode("002", "M533"));
  EXPECT_FALSE(gateway_->SetStates("002", 'W', {"W0020001Q0001", "short"}));
  EXPECT_EQ(gateway_->Backlog(), 0u);
  EXPECT_TRUE(Read(1, 2000).empty());
}

// Each case spoils one field of a Quiet configuration: a four-character state, a 14-character
// scenario text, a 3-character code, a four-digit station, a 6-character default code.
TEST_F(GatewayTest, StartRefusesABadConfigurationAndAClosedPort) {
  struct Case {
    const char *name;
    void (*spoil)(Config &);
  } cases[] = {
      {"short state", [](Config &c) { c.states = {"Z001"}; }},
      {"long scenario text",
       [](Config &c) {
         c.scenario = {{10, "Z0010000M383C0"}};
       }},
      {"bad reply code", [](Config &c) { c.replyCodes["001"] = "N53"; }},
      {"bad station", [](Config &c) { c.replyCodes["0001"] = "N533B"; }},
      {"bad default code", [](Config &c) { c.defaultReplyCode = "N533BB"; }},
  };
  for (const Case &c : cases) {
    Config config = Quiet();
    c.spoil(config);
    Gateway gateway(std::move(config), port_);
    EXPECT_FALSE(gateway.Start()) << c.name;
  }
  // A gateway on a device that does not exist has no open port, and Start refuses it.
  Gateway unopened(Quiet(), std::string("NO-SUCH-DEVICE"));
  EXPECT_FALSE(unopened.PortOpen());
  EXPECT_FALSE(unopened.Start());
}

// With readSliceMs at 200, Stop returns within 200 ms of simulated time, and an ENQ sent
// afterwards draws no answer.
TEST_F(GatewayTest, StopReturnsWithinOneReadSlice) {
  Config config = Quiet();
  config.readSliceMs = 200;
  Start(std::move(config));
  world_.RunFor(1234);
  uint64_t before = Now();
  gateway_->Stop();
  EXPECT_LE(Now() - before, 200u);
  // A stopped gateway answers nothing.
  Send(kEnqByte);
  EXPECT_TRUE(Read(1, 1000).empty());
}

}  // namespace
}  // namespace gateway::testing
