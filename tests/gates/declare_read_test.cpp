// REQ_DECLARE_GATE and REQ_READ_GATE, the lowest-set-bit rule, and the refusal
// of every gate request on a block that cold start did not finish.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gate_fixtures.h"
#include "gates/gate_requests.h"

namespace gatestest {
namespace {

constexpr int32_t kUntouched = 0x5A5A5A5A;
constexpr char kParseFailure[] = "DAZI9> Parse failed. Invalid GAS : %s.";

// Builds the expected log line by putting the address where the template's "%s" stands. For
// example "00" gives "DAZI9> Parse failed. Invalid GAS : 00.". The search runs on the template
// before the address goes in, so an address that itself holds "%s" is inserted as it is.
std::string ParseFailureFor(const std::string &address) {
  std::string text = kParseFailure;
  return text.replace(text.find("%s"), 2, address);
}

// A block as the host might pass it: every byte the driver may write holds
// something else first, so a write that should not happen shows.
GateDefinition Definition(const char *address, uint32_t gateId, int32_t gateType) {
  // The memset comes before the three host fields are set, so every output field and unused12
  // starts as 0x5A bytes. Any field the driver writes then differs from the copy the test keeps.
  GateDefinition definition;
  std::memset(&definition, 0x5A, sizeof definition);
  definition.addressString = address;
  definition.gateId = gateId;
  definition.gateType = gateType;
  return definition;
}

// Compares every byte of the two blocks, so a refused declaration passes only if it wrote nothing
// anywhere in the block.
bool SameBytes(const GateDefinition &a, const GateDefinition &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// One row of the table. kind and valueWidth are checked only when result is RESULT_DONE, and
// logsParseError only when it is not.
struct DeclareCase {
  const char *address;
  int32_t gateType;
  int result;
  int32_t kind;         // when accepted
  int32_t valueWidth;   // when accepted: what offset 32 then holds
  bool logsParseError;  // when rejected
};

// Lets gtest name a failing row by its address and gate type.
std::ostream &operator<<(std::ostream &out, const DeclareCase &c) {
  return out << '"' << c.address << "\" type " << c.gateType;
}

class DeclareTest : public GateTest, public ::testing::WithParamInterface<DeclareCase> {};

TEST_P(DeclareTest, WritesTheOutputsOnlyWhenAccepted) {
  const DeclareCase &c = GetParam();
  GateDefinition definition = Definition(c.address, 1234, c.gateType);
  const GateDefinition before = definition;

  // ASSERT rather than EXPECT, so the output checks below never run on an answer the row did not
  // expect.
  ASSERT_EQ(Declare(&definition), c.result);

  // An accepted declaration fills the out fields with 0, the host's own id, -1 and the width, and
  // logs nothing.
  if (c.result == RESULT_DONE) {
    EXPECT_EQ(definition.addressKind, c.kind);
    EXPECT_EQ(definition.outZero, 0);
    EXPECT_EQ(definition.outGateId, 1234u);
    EXPECT_EQ(definition.outAllOnes, -1);
    EXPECT_EQ(definition.outValueWidth, c.valueWidth);
    // The host's own fields stay as they were.
    EXPECT_EQ(definition.addressString, before.addressString);
    EXPECT_EQ(definition.gateId, before.gateId);
    EXPECT_EQ(definition.gateType, before.gateType);
    EXPECT_EQ(definition.unused12, before.unused12);
    EXPECT_TRUE(Log().empty());
  } else {
    // A refused declaration leaves the whole block byte for byte as the host passed it, whatever
    // the reason.
    EXPECT_TRUE(SameBytes(definition, before));
    const std::vector<tovpro::LogLine> log = Log();
    if (c.logsParseError) {
      ASSERT_EQ(log.size(), 1u);
      // Parse failures are logged at level 32, the same level the COMM read uses for its
      // communication error.
      EXPECT_EQ(log[0].level, 32);
      EXPECT_EQ(log[0].text, ParseFailureFor(c.address));
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
}

// For accepted rows, gate type 0 gives a width of 16 and type 5 gives 32, whatever the address
// kind. For example, "0011234" with type 0 is KIND_STATION with 16. Type 7 writes no width.
INSTANTIATE_TEST_SUITE_P(
    Types, DeclareTest,
    ::testing::Values(
        DeclareCase{"COMM", 0, RESULT_DONE, KIND_COMM, 16, false},
        DeclareCase{"CBUS", 5, RESULT_DONE, KIND_CBUS, 32, false},
        // The text gate type leaves offset 32 as the host passed it.
        DeclareCase{"TIME", 7, RESULT_DONE, KIND_TIME, kUntouched, false},
        DeclareCase{"COMM", 7, RESULT_DONE, KIND_COMM, kUntouched, false},
        DeclareCase{"0011234", 0, RESULT_DONE, KIND_STATION, 16, false},
        DeclareCase{"0021234", 5, RESULT_DONE, KIND_SENSOR, 32, false},
        DeclareCase{"W0011A2FZoneM", 5, RESULT_DONE, KIND_BIT, 32, false},
        DeclareCase{"W0011A2FCmdC", 0, RESULT_DONE, KIND_COMMAND, 16, false},
        // Gate types other than 0, 5 and 7 are refused before the address is looked at.
        DeclareCase{"COMM", 1, RESULT_NOT_SUPPORTED, 0, 0, false},
        DeclareCase{"COMM", 6, RESULT_NOT_SUPPORTED, 0, 0, false},
        DeclareCase{"COMM", -1, RESULT_NOT_SUPPORTED, 0, 0, false},
        DeclareCase{"nonsense", 8, RESULT_NOT_SUPPORTED, 0, 0, false},
        // Addresses of no form.
        DeclareCase{"TIME", 0, RESULT_NOT_SUPPORTED, 0, 0, true},
        DeclareCase{"comm", 0, RESULT_NOT_SUPPORTED, 0, 0, true},
        DeclareCase{"00", 5, RESULT_NOT_SUPPORTED, 0, 0, true},
        DeclareCase{"W0011A2F", 0, RESULT_NOT_SUPPORTED, 0, 0, true},
        DeclareCase{"W0011A2FNowhereM", 0, RESULT_NOT_SUPPORTED, 0, 0, true},
        // A format directive in an address is printed, never interpreted.
        DeclareCase{"%s%n%d", 0, RESULT_NOT_SUPPORTED, 0, 0, true}));

TEST_F(GateTest, BitGateIsRecordedAndStartsAtZero) {
  // The stub holds distinct start values for the gates (5.0, 9.0, 3.0), so a reset to 0 shows and
  // a kept value can be checked.
  const uint32_t bitGate = tovpro::DeclareGate(kInstanceNumber, "W0011A2FZoneM", 0, 5.0);
  const uint32_t commandGate = tovpro::DeclareGate(kInstanceNumber, "W0011A2FCmdC", 0, 9.0);
  const uint32_t sensorGate = tovpro::DeclareGate(kInstanceNumber, "0021234", 0, 3.0);

  GateDefinition bit = Definition("W0011A2FZoneM", bitGate, 0);
  GateDefinition command = Definition("W0011A2FCmdC", commandGate, 0);
  GateDefinition sensor = Definition("0021234", sensorGate, 0);
  ASSERT_EQ(Declare(&bit), RESULT_DONE);
  ASSERT_EQ(Declare(&command), RESULT_DONE);
  ASSERT_EQ(Declare(&sensor), RESULT_DONE);

  // Bit and command gates are put to 0 by this instance's client; others keep their value.
  const std::vector<tovpro::GateWrite> writes = tovpro::GateWrites();
  // Two puts in declaration order, bit gate first: the sensor declaration puts nothing.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].clientId, kClientId);
  EXPECT_EQ(writes[0].gateId, bitGate);
  EXPECT_EQ(writes[0].value, 0.0);
  EXPECT_EQ(writes[1].clientId, kClientId);
  EXPECT_EQ(writes[1].gateId, commandGate);
  EXPECT_EQ(writes[1].value, 0.0);
  double value = -1;
  ASSERT_TRUE(tovpro::GateValue(sensorGate, &value));
  EXPECT_EQ(value, 3.0);

  // Only the bit gate goes into the map, with its whole address.
  ASSERT_EQ(instance_->bitGates->Size(), 1u);
  const std::optional<tarvo::TextString> stored = instance_->bitGates->Find(bitGate);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->view(), "W0011A2FZoneM");
}

// Both declarations use id 42 with different bit addresses. The second is accepted and classed as
// KIND_BIT, but the map keeps the address it got first.
TEST_F(GateTest, RedeclaredBitGateKeepsItsFirstAddress) {
  GateDefinition first = Definition("W0011A2FZoneM", 42, 0);
  GateDefinition second = Definition("Z2500000Zone1M", 42, 5);
  ASSERT_EQ(Declare(&first), RESULT_DONE);
  ASSERT_EQ(Declare(&second), RESULT_DONE);
  EXPECT_EQ(second.addressKind, KIND_BIT);

  const std::vector<tarvo::BitGateMap::Entry> entries = instance_->bitGates->Snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, 42u);
  EXPECT_EQ(entries[0].second.view(), "W0011A2FZoneM");
}

TEST_F(GateTest, BitGatesAreWalkedInGateIdOrder) {
  // The ids are declared out of order, and one of them, 0xFFFFFFF0, lies above 0x80000000. The
  // expected list puts that id last, so the walk must order ids as unsigned.
  for (const uint32_t id : {900u, 5u, 0xFFFFFFF0u, 77u}) {
    GateDefinition definition = Definition("P0010000ZoneM", id, 0);
    ASSERT_EQ(Declare(&definition), RESULT_DONE);
  }
  std::vector<uint32_t> ids;
  instance_->bitGates->ForEach([&](uint32_t id, const tarvo::TextString &) { ids.push_back(id); });
  EXPECT_EQ(ids, (std::vector<uint32_t>{5u, 77u, 900u, 0xFFFFFFF0u}));
}

// The section name makes the address too long for the driver. It must refuse the whole address,
// leave the map empty and log the full text, not a shortened one.
TEST_F(GateTest, TooLongBitAddressIsRejectedNotTruncated) {
  const std::string address = "W0011A2F" + LongSectionName(192, 'M');
  GateDefinition definition = Definition(address.c_str(), 8, 0);
  const GateDefinition before = definition;
  EXPECT_EQ(Declare(&definition), RESULT_NOT_SUPPORTED);
  EXPECT_TRUE(SameBytes(definition, before));
  EXPECT_EQ(instance_->bitGates->Size(), 0u);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].text, ParseFailureFor(address));
}

TEST_F(GateTest, DeclarationsWithoutConfigurationMaps) {
  // Once the maps are gone, a bit address is refused, while COMM, which needs no map, is still
  // accepted.
  tarvo::DestroyConfigMaps(instance_.get());
  GateDefinition bit = Definition("W0011A2FZoneM", 1, 0);
  GateDefinition comm = Definition("COMM", 2, 0);
  EXPECT_EQ(Declare(&bit), RESULT_NOT_SUPPORTED);
  EXPECT_EQ(Declare(&comm), RESULT_DONE);
}

struct LowestBitCase {
  uint16_t value;
  int bit;
};

TEST(LowestSetBit, NumbersTheLowestBitOrGives100) {
  // 0 has no set bit and gives 100. Otherwise the answer is the index of the lowest set bit:
  // 0x0C00 has bits 10 and 11 set, so it gives 10.
  const LowestBitCase cases[] = {{0x0000, 100}, {0x0001, 0},  {0x0006, 1}, {0x8000, 15},
                                 {0xFFFF, 0},   {0x0C00, 10}, {0x8001, 0}};
  for (const LowestBitCase &c : cases) {
    EXPECT_EQ(tarvo::LowestSetBit(c.value), c.bit) << std::hex << c.value;
  }
}

TEST_F(GateTest, CommReadReportsTheLine) {
  struct Case {
    int32_t commOk;
    int result;
    uint16_t word;
  };
  // Any nonzero commOk reads as 1 and RESULT_DONE, as the value 5 shows. 0 reads as 0, answers
  // RESULT_FAILED and logs one line. Only words[1] of the record changes.
  for (const Case c :
       {Case{1, RESULT_DONE, 1}, Case{0, RESULT_FAILED, 0}, Case{5, RESULT_DONE, 1}}) {
    tovpro::ClearCapturedLog();
    instance_->commOk.store(c.commOk);
    ValueRecord record;
    // The kind does not matter: the read goes by the address alone.
    GateAccess access = Access("COMM", KIND_TIME, &record);
    EXPECT_EQ(Read(&access), c.result) << "commOk " << c.commOk;
    EXPECT_EQ(record.words[0], 0x1111);
    EXPECT_EQ(record.words[1], c.word);
    EXPECT_EQ(record.words[2], 0x3333);
    EXPECT_EQ(record.words[3], 0x4444);
    const std::vector<tovpro::LogLine> log = Log();
    if (c.result == RESULT_FAILED) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].level, 32);
      EXPECT_EQ(log[0].text, "RUZEV9>Communication Error !! ");
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
}

TEST_F(GateTest, OnlyCommCanBeRead) {
  // The address must be exactly "COMM": other case, a longer or shorter word, and the other kinds
  // are all refused, with words[1] kept at its 0x2222.
  for (const char *address : {"CBUS", "comm", "COMMX", "COM", "TIME", "W0011A2FZoneM"}) {
    ValueRecord record;
    GateAccess access = Access(address, KIND_COMM, &record);
    EXPECT_EQ(Read(&access), RESULT_NOT_SUPPORTED) << address;
    EXPECT_EQ(record.words[1], 0x2222) << address;
  }
  // A null value pointer is refused too, and none of these refusals logs anything.
  GateAccess noValue = Access("COMM", KIND_COMM, nullptr);
  EXPECT_EQ(Read(&noValue), RESULT_NOT_SUPPORTED);
  EXPECT_TRUE(Log().empty());
}

// Every request on a block whose cold start did not finish (or never ran),
// and every request without its parameter block, answers 1 and touches nothing.
TEST_F(GateTest, UnfinishedBlocksAndMissingBlocksAreRefused) {
  // The gate holds 5.0 in the stub, so a put from any refused request would show up in GateWrites.
  const uint32_t gate = tovpro::DeclareGate(kInstanceNumber, "W0011A2FZoneM", 0, 5.0);
  instance_->commOk.store(0);
  // Raw stage values are stored directly: 0 (never started), the tag with client-ready, and
  // kStageRunning without the tag. Each counts as an unfinished cold start.
  for (const int32_t stage :
       {int32_t{0}, tarvo::kStageTag | tarvo::kStageClientReady, int32_t{tarvo::kStageRunning}}) {
    instance_->coldStartStage = stage;
    GateDefinition definition = Definition("W0011A2FZoneM", gate, 0);
    const GateDefinition before = definition;
    EXPECT_EQ(Declare(&definition), RESULT_NOT_SUPPORTED) << stage;
    EXPECT_TRUE(SameBytes(definition, before));

    ValueRecord record;
    GateAccess read = Access("COMM", KIND_COMM, &record);
    EXPECT_EQ(Read(&read), RESULT_NOT_SUPPORTED);
    char time[] = "T250612143000";
    GateAccess writeTime = Access("TIME", KIND_TIME, time);
    EXPECT_EQ(Write(&writeTime), RESULT_NOT_SUPPORTED);
    // A command value goes in first, so the check after the refused write shows the record was
    // neither written nor cleared.
    record.words[1] = 2;
    GateAccess writeCommand = Access("W0011A2FCmdC", KIND_COMMAND, &record);
    EXPECT_EQ(Write(&writeCommand), RESULT_NOT_SUPPORTED);
    EXPECT_EQ(record.words[0], 0x1111);
    EXPECT_EQ(record.words[1], 2);
  }
  EXPECT_EQ(instance_->bitGates->Size(), 0u);
  EXPECT_TRUE(tovpro::GateWrites().empty());
  EXPECT_TRUE(Log().empty());

  // The block is now made running through SetColdStartStage, so the refusals below can come only
  // from the missing parameter block, instance or request.
  tarvo::SetColdStartStage(instance_.get(), tarvo::kStageRunning);
  for (const uint32_t opcode : {REQ_DECLARE_GATE, REQ_READ_GATE, REQ_WRITE_GATE}) {
    DriverRequest noParams{instance_.get(), opcode, kInstanceNumber, 0, nullptr};
    DriverRequest noInstance{nullptr, opcode, kInstanceNumber, 0, nullptr};
    for (DriverRequest *request : {&noParams, &noInstance, static_cast<DriverRequest *>(nullptr)}) {
      const int result = opcode == REQ_DECLARE_GATE ? tarvo::DeclareGate(request)
                         : opcode == REQ_READ_GATE  ? tarvo::ReadGate(request)
                                                    : tarvo::WriteGate(request);
      EXPECT_EQ(result, RESULT_NOT_SUPPORTED) << "opcode " << opcode;
    }
  }
  // A null address pointer is refused even on a running block.
  GateDefinition noAddress = Definition(nullptr, gate, 0);
  EXPECT_EQ(Declare(&noAddress), RESULT_NOT_SUPPORTED);
}

}  // namespace
}  // namespace gatestest
