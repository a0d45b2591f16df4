// The W and Z decodings, and the poll-cycle side effects of "M4446" and "M443C".
#include "telegram/state_decoding.h"

#include <gtest/gtest.h>

#include <optional>

#include "engine/messages.h"
#include "platform/sim/sim.h"
#include "telegram_support.h"

namespace {

using telegram_test::AddStation;
using telegram_test::DrainMessages;
using telegram_test::NewInstance;
using telegram_test::Text;

struct HexCase {
  const char *field;
  std::optional<uint8_t> value;
};

TEST(ReadHexByteTest, ReadsOneOrTwoDigitsOfEitherCase) {
  const HexCase cases[] = {
      {"00", 0x00},         {"81", 0x81},         {"FF", 0xFF},         {"3a", 0x3A},
      {"aB", 0xAB},         {"7Z", 0x07},  // one digit: the conversion stops at the first non-digit
      {"5 ", 0x05},         {"Z1", std::nullopt}, {" 1", std::nullopt}, {"-1", std::nullopt},
      {"+1", std::nullopt}, {"G0", std::nullopt},
  };
  for (const HexCase &c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(tarvo::ReadHexByte(c.field), c.value);
  }
}

struct StateCase {
  const char *text;
  int state;
};

TEST(WDecodingTest, TableOnV2AndTextOverrides) {
  const StateCase cases[] = {
      // the V2 table
      {"W0011A2FN0001", 4},
      {"W0011A2FN000B", 1},
      {"W0011A2FN004F", 1},
      {"W0011A2FN0046", 2},
      {"W0011A2FN0047", 2},
      {"W0011A2FN0055", 2},
      {"W0011A2FN0062", 2},
      {"W0011A2FN0056", 3},
      {"W0011A2FN0057", 6},
      {"W0011A2FN0081", 5},
      {"W0011A2FN0080", 0},
      {"W0011A2FN0000", 0},
      {"W0011A2FN00FF", 0},
      // the text overrides; 0500 would give 0 by V2 alone, 0501 gives 4 by the table
      {"W0011A2FN0500", 4},
      {"W0011A2FN0501", 4},
      {"W0011A2FN643C", 1},
      {"W0011A2FN3A3A", 2},
      {"W0011A2FN633A", 3},
      {"W0011A2FN0600", 5},
      // numbers read in either case, texts compare case-sensitively
      {"W0011A2FN000b", 1},
      {"W0011A2FN004f", 1},
      {"W0011A2FN643c", 0},
      {"W0011A2FN3a3a", 0},
      // neither the code letter nor V1 counts
      {"W0011A2FQ7757", 6},
      {"W0011A2FMZZ57", 6},
      // fields that are no number
      {"W0011A2FN00ZZ", 0},
      {"W0011A2FN00G1", 0},
      {"W0011A2FN001Z", 4},
  };
  for (const StateCase &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tarvo::DecodeWState(Text(c.text)), c.state);
  }
}

TEST(ZDecodingTest, MAndNquTables) {
  const StateCase cases[] = {
      // M table, every row
      {"Z0010000M383C", 1},
      {"Z0010000M443C", 1},
      {"Z0010000M3846", 2},
      {"Z0010000M4446", 2},
      {"Z0010000M3900", 1},
      {"Z0010000M3A3B", 1},
      {"Z0010000M3A3A", 2},
      {"Z0010000M3B4D", 1},
      {"Z0010000M3B4F", 2},
      {"Z0010000M3C3C", 1},
      {"Z0010000M3C3D", 2},
      {"Z0010000M3C46", 2},
      {"Z0010000M5C3B", 1},
      {"Z0010000M5C00", 2},
      {"Z0010000M633B", 1},
      {"Z0010000M633A", 3},
      // V1 and V2 must match in the same row
      {"Z0010000M3800", 0},
      {"Z0010000M393C", 0},
      {"Z0010000M633C", 0},
      {"Z0010000M3C3E", 0},
      // N/Q/U table: the state depends on the letter
      {"Z0010000N333C", 1},
      {"Z0010000N343C", 1},
      {"Z0010000N363C", 1},
      {"Z0010000N383C", 1},
      {"Z0010000N3C3C", 1},
      {"Z0010000N4C3C", 1},
      {"Z0010000Q333C", 0},
      {"Z0010000U4C3C", 0},
      {"Z0010000N3346", 0},
      {"Z0010000Q3446", 2},
      {"Z0010000U4C46", 2},
      {"Z0010000N3C3D", 0},
      {"Z0010000Q3C3D", 2},
      {"Z0010000U3C3D", 2},
      {"Z0010000N3656", 0},
      {"Z0010000Q3656", 3},
      {"Z0010000U3656", 0},
      {"Z0010000Q353C", 0},
      {"Z0010000Q3546", 0},
      // other letters decode to 0
      {"Z0010000R383C", 0},
      {"Z0010000m3C3D", 0},
      {"Z0010000n333C", 0},
      // lower-case hexadecimal digits read as numbers
      {"Z0010000M3c3d", 2},
      {"Z0010000M3a3A", 2},
      {"Z0010000Q3c3d", 2},
      {"Z0010000N4c3c", 1},
      // fields that are no number carry no state, even where 0 would match a row
      {"Z0010000M39ZZ", 0},
      {"Z0010000MZZ00", 0},
      {"Z0010000M5CG0", 0},
  };
  auto instance = NewInstance();
  for (const StateCase &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tarvo::DecodeZState(instance.get(), Text(c.text)), c.state);
  }
}

// "M4446" and "M443C" move a station out of the poll cycle and back in; the
// test thread stands in for the comm thread and reads what is posted to it.
class PollStationCodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::EnsureMessageQueue();
    instance_->commThreadId = platform::CurrentThreadId();
    AddStation(instance_.get(), "001", 'A');
    station_ = AddStation(instance_.get(), "017", 'C');
    AddStation(instance_.get(), "017", 'C');  // a later duplicate is never looked at
  }

  int Decode(const char *text) { return tarvo::DecodeZState(instance_.get(), Text(text)); }
  tarvo::StationRecord &Station(int index) { return instance_->stations[index]; }

  void ExpectOnly(uint32_t message) {
    const auto messages = DrainMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, message);
    EXPECT_EQ(messages[0].wParam, static_cast<uintptr_t>(station_));
    EXPECT_EQ(messages[0].lParam, 0);
  }

  sim::World world_;
  telegram_test::InstancePtr instance_ = NewInstance();
  int station_ = -1;
};

TEST_F(PollStationCodesTest, M443CRightAfterStartUpStartsNothing) {
  Station(station_).sectorTypeIndex.store(1);
  EXPECT_EQ(Decode("Z0170000M443C"), 1);
  EXPECT_TRUE(DrainMessages().empty());
  EXPECT_EQ(Station(station_).pollEnabled.load(), 1);
  EXPECT_EQ(Station(station_).sectorTypeIndex.load(), 1);
}

TEST_F(PollStationCodesTest, M4446ThenM443CStartsOneSectorPoll) {
  EXPECT_EQ(Decode("Z0170000M4446"), 2);
  ExpectOnly(tarvo::MSG_R0086_REQUEST);
  EXPECT_EQ(Station(station_).pollEnabled.load(), 0);

  Station(station_).sectorTypeIndex.store(2);
  EXPECT_EQ(Decode("Z0170000M443C"), 1);
  ExpectOnly(tarvo::MSG_SECTOR_STEP);
  EXPECT_EQ(Station(station_).pollEnabled.load(), 1);
  EXPECT_EQ(Station(station_).sectorTypeIndex.load(), 0);

  EXPECT_EQ(Decode("Z0170000M443C"), 1);
  EXPECT_TRUE(DrainMessages().empty());

  // Only the first station of that address is ever touched.
  EXPECT_EQ(Station(station_ + 1).pollEnabled.load(), 1);
  EXPECT_EQ(Station(0).pollEnabled.load(), 1);
}

TEST_F(PollStationCodesTest, M4446WhileOutOfTheCycleStillRequestsR0086) {
  Station(station_).pollEnabled.store(0);
  EXPECT_EQ(Decode("Z0170000M4446"), 2);
  ExpectOnly(tarvo::MSG_R0086_REQUEST);
  EXPECT_EQ(Station(station_).pollEnabled.load(), 0);
}

TEST_F(PollStationCodesTest, CodesCompareAsExactText) {
  Station(station_).pollEnabled.store(0);
  // Read as numbers these are the M443C row, but only the exact text starts a sector poll.
  EXPECT_EQ(Decode("Z0170000M443c"), 1);
  EXPECT_EQ(Decode("Z0170000m443C"), 0);
  EXPECT_EQ(Decode("Z0170000m4446"), 0);
  EXPECT_TRUE(DrainMessages().empty());
  EXPECT_EQ(Station(station_).pollEnabled.load(), 0);
}

TEST_F(PollStationCodesTest, UndeclaredStationChangesNothing) {
  EXPECT_EQ(Decode("Z5550000M4446"), 2);
  Station(station_).pollEnabled.store(0);
  EXPECT_EQ(Decode("Z5550000M443C"), 1);
  EXPECT_TRUE(DrainMessages().empty());
  EXPECT_EQ(Station(0).pollEnabled.load(), 1);
  EXPECT_EQ(Station(station_).pollEnabled.load(), 0);
}

}  // namespace
