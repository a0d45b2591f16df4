// Stories of the host writing gates: the "TIME" gate and command gates become
// 13-character texts at the gateway, one acknowledged exchange each, and a
// write that meets a poll's handshake on the line waits for it instead of
// cutting in.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "scenario_fixture.h"

namespace tarvo::testing {
namespace {

using ::testing::ElementsAre;

constexpr char kInitFile[] =
    "MK7022= 017\n"
    "POLLING_TIME=%d\n"
    "STATION= 002:A ZW\n";
constexpr char kConfigFile[] =
    "[ZoneM]\n"
    "Bit0 = M0001\n"
    "// commands of station 002\n"
    "[CmdC]\n"
    "Bit0 = R0001\n"
    "Bit1 = U4A01\n"
    "Bit2 = U4A02\n"
    "[PanelC]\n"
    "Bit15 = R0102\n";

// The host's value record of a command gate: the value is the 16-bit word at
// offset 2; the bytes from offset 4 on belong to the host.
using ValueRecord = std::array<uint8_t, 8>;

ValueRecord CommandRecord(uint16_t word0, uint16_t word2) {
  ValueRecord record;
  record.fill(0xAB);
  std::memcpy(record.data(), &word0, 2);
  std::memcpy(record.data() + 2, &word2, 2);
  return record;
}

class GateWriteStoryTest : public ScenarioFixture {
 protected:
  void TearDown() override {
    // A failed story is read from its line transcript.
    if (HasFailure() && gateway_ != nullptr) {
      for (const gateway::ReceivedText &r : gateway_->Received()) {
        std::cerr << "  " << r.timeMs << " driver sent " << r.text << (r.valid ? "" : " (invalid)")
                  << "\n";
      }
    }
    ScenarioFixture::TearDown();
  }

  void StartDriver(int pollingTime) {
    char init[sizeof kInitFile + 8];
    std::snprintf(init, sizeof init, kInitFile, pollingTime);
    WriteFile("ruzEV901.INT", init);
    WriteFile("Config01.INT", kConfigFile);
    ASSERT_EQ(ColdStart(), RESULT_DONE);
  }

 public:
  // Declares a gate as the host does and returns the kind the driver gave
  // it, which the host hands back with every write.
  int32_t DeclareKind(const std::string &address, int gateType) {
    GateDefinition definition{};
    definition.addressString = address.c_str();
    definition.gateId = tovpro::DeclareGate(1, address, gateType);
    definition.gateType = gateType;
    definition.addressKind = -1;
    EXPECT_EQ(Request(REQ_DECLARE_GATE, &definition), RESULT_DONE) << address;
    return definition.addressKind;
  }

  int WriteGate(const char *address, int32_t kind, void *value) {
    GateAccess access{};
    access.addressString = address;
    access.addressKind = kind;
    access.value = value;
    return Request(REQ_WRITE_GATE, &access);
  }
};

// ---- writes on a quiet line ---------------------------------------------------------

struct WriteCase {
  const char *what;
  const char *gate;
  const char *timeText;  // for the TIME gate
  uint16_t word;         // for a command gate: the value word at offset 2
  uint32_t dropAcks;     // ACKs the gateway leaves out
  int result;
  const char *sent;  // the text the gateway receives, or null
  uint64_t tookMs;   // virtual time the request took
};

TEST_F(GateWriteStoryTest, WritesArriveAsExactTextsOneExchangeEach) {
  StartDriver(1000);  // no poll cycle within the story
  const int32_t timeKind = DeclareKind("TIME", 7);
  const int32_t cmdKind = DeclareKind("Z0020000CmdC", 0);
  const int32_t panelKind = DeclareKind("W0031A2FPanelC", 5);
  ASSERT_EQ(timeKind, KIND_TIME);
  ASSERT_EQ(cmdKind, KIND_COMMAND);
  ASSERT_EQ(panelKind, KIND_COMMAND);
  StartGateway();
  // Off the keep-alive's beat, so no keep-alive meets a send.
  world_->RunFor(500);

  const WriteCase cases[] = {
      // The pause before the ENQ, then ENQ, text and EOT answered at once.
      {"time", "TIME", "T202612121530", 0, 0, RESULT_DONE, "T202612121530", 2000},
      {"time of 12 characters", "TIME", "T20261212153", 0, 0, RESULT_NOT_SUPPORTED, nullptr, 0},
      {"time with a letter", "TIME", "T2026121215A0", 0, 0, RESULT_NOT_SUPPORTED, nullptr, 0},
      // Bits 1 and 2: only the lowest is sent; the record is cleared.
      {"bits 1 and 2", "Z0020000CmdC", nullptr, 0x0006, 0, RESULT_DONE, "Z0020000U4A01", 2000},
      {"bit 2 alone", "Z0020000CmdC", nullptr, 0x0004, 0, RESULT_DONE, "Z0020000U4A02", 2000},
      {"bit without a code", "Z0020000CmdC", nullptr, 0x0008, 0, RESULT_NOT_SUPPORTED, nullptr, 0},
      {"no bit", "Z0020000CmdC", nullptr, 0x0000, 0, RESULT_NOT_SUPPORTED, nullptr, 0},
      // The text takes its first eight characters from the gate's address.
      {"bit 15", "W0031A2FPanelC", nullptr, 0x8000, 0, RESULT_DONE, "W0031A2FR0102", 2000},
      // A gateway that leaves the ENQ unanswered: the command is used up,
      // and the host hears that it failed after the 4000 ms wait.
      {"no ACK", "Z0020000CmdC", nullptr, 0x0001, 1, RESULT_FAILED, nullptr, 6000},
  };

  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t seen = gateway_->Received().size();
    gateway_->DropAcks(c.dropAcks);
    const uint64_t start = world_->Now();
    int result;
    ValueRecord record = CommandRecord(0x1234, c.word);
    std::string timeText = c.timeText != nullptr ? c.timeText : "";
    if (c.timeText != nullptr) {
      result = WriteGate(c.gate, timeKind, timeText.data());
      EXPECT_EQ(timeText, c.timeText);  // the value is only read
    } else {
      result = WriteGate(c.gate, cmdKind, record.data());
      // Only a write that got as far as the exchange clears the first 32 bits.
      const ValueRecord expected =
          c.result == RESULT_NOT_SUPPORTED ? CommandRecord(0x1234, c.word) : CommandRecord(0, 0);
      EXPECT_EQ(record, expected);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_THAT(world_->Now(), AtOrPurgesAfter(start + c.tookMs, 1));

    // Let the line settle: the exchange's closing LinkReset, or the
    // gateway giving up the driver's broken sequence.
    world_->RunFor(5000);
    std::vector<gateway::ReceivedText> received = gateway_->Received();
    if (c.sent == nullptr) {
      EXPECT_EQ(received.size(), seen);
    } else {
      ASSERT_EQ(received.size(), seen + 1);
      EXPECT_EQ(received[seen].text, c.sent);
      EXPECT_TRUE(received[seen].valid);
      EXPECT_THAT(received[seen].timeMs, AtOrPurgesAfter(start + 2000, 1));
    }
  }
  const gateway::Counters stats = gateway_->Stats();
  EXPECT_EQ(stats.badFrames, 0u);
  EXPECT_EQ(stats.naksSent, 0u);
}

// ---- a write meets a poll -------------------------------------------------------------

// A host thread that writes the TIME gate and then a command gate.
struct HostWriter {
  GateWriteStoryTest *test = nullptr;
  int32_t timeKind = 0;
  int32_t cmdKind = 0;
  char timeText[14] = "T202612121600";
  ValueRecord record = CommandRecord(0, 0x0002);
  int timeResult = -1;
  int cmdResult = -1;
  uint64_t timeDoneMs = 0;
  uint64_t cmdDoneMs = 0;
  std::atomic<bool> done{false};
};

uint32_t RunWriter(void *arg) {
  auto *writer = static_cast<HostWriter *>(arg);
  writer->timeResult = writer->test->WriteGate("TIME", writer->timeKind, writer->timeText);
  writer->timeDoneMs = platform::NowMs();
  writer->cmdResult =
      writer->test->WriteGate("Z0020000CmdC", writer->cmdKind, writer->record.data());
  writer->cmdDoneMs = platform::NowMs();
  writer->done.store(true);
  return 0;
}

TEST_F(GateWriteStoryTest, WriteWaitsForTheHandshakeThatHoldsTheLine) {
  StartDriver(30);
  HostWriter writer;
  writer.test = this;
  writer.timeKind = DeclareKind("TIME", 7);
  writer.cmdKind = DeclareKind("Z0020000CmdC", 0);
  StartGateway();

  // The first poll of the cycle is on the line: the comm thread holds the
  // lock until its second exchange is over.
  ASSERT_TRUE(world_->RunUntil([&] { return !gateway_->Received().empty(); }, 120000));
  const uint64_t polled = gateway_->Received()[0].timeMs;
  ASSERT_EQ(world_->Now(), polled);
  platform::Handle thread = platform::StartThread(&RunWriter, &writer, 0x8000, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(world_->RunUntil([&] { return writer.done.load(); }, 60000));
  platform::JoinThread(thread, platform::kInfinite);
  platform::CloseThread(thread);

  // Each write takes the line between two handshakes, in the order the lock
  // was asked for: the Z poll's exchanges end at +2000, the TIME exchange
  // follows while the Z reply is awaited (seen at +3000), then the W poll's
  // exchanges, then the command while the W reply is awaited.
  std::vector<gateway::ReceivedText> received = gateway_->Received();
  std::vector<std::string> texts;
  std::vector<uint64_t> times;
  for (const gateway::ReceivedText &r : received) {
    texts.push_back(r.text);
    times.push_back(r.timeMs - polled);
    EXPECT_TRUE(r.valid) << r.text;
  }
  EXPECT_THAT(texts, ElementsAre("Z0020000R5355", "Z0020000R5352", "T202612121600", "W0020000R5355",
                                 "W0020000R5352", "Z0020000U4A01"));
  EXPECT_THAT(times, ElementsAre(0, AtOrPurgesAfter(2000, 1), AtOrPurgesAfter(4000, 2),
                                 AtOrPurgesAfter(6000, 3), AtOrPurgesAfter(8000, 4),
                                 AtOrPurgesAfter(10000, 5)));
  EXPECT_EQ(writer.timeResult, RESULT_DONE);
  EXPECT_EQ(writer.cmdResult, RESULT_DONE);
  EXPECT_THAT(writer.timeDoneMs, AtOrPurgesAfter(polled + 4000, 2));
  EXPECT_THAT(writer.cmdDoneMs, AtOrPurgesAfter(polled + 10000, 5));
  EXPECT_EQ(writer.record, CommandRecord(0, 0));

  // Nothing was cut into: no broken frame, no NAK, and every reply and
  // every answer the gateway gave went through.
  const gateway::Counters stats = gateway_->Stats();
  EXPECT_EQ(stats.badFrames, 0u);
  EXPECT_EQ(stats.naksSent, 0u);
  for (const gateway::SentTelegram &sent : gateway_->Sent()) {
    EXPECT_EQ(sent.outcome, gateway::SendOutcome::Delivered) << sent.text;
  }
  EXPECT_EQ(Instance()->pollPending.load(), 0);
}

}  // namespace
}  // namespace tarvo::testing
