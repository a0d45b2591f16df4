// Classification of gate address strings into the seven address kinds.
#include "gates/gate_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "gate_fixtures.h"

namespace gatestest {
namespace {

using tarvo::ClassifyAddress;

constexpr int32_t kNone = -1;

struct AddressCase {
  std::string address;
  int32_t gateType;
  int32_t kind;  // kNone: rejected
};

std::ostream &operator<<(std::ostream &out, const AddressCase &c) {
  return out << '"' << c.address << "\" type " << c.gateType;
}

class ClassifyTest : public GateTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(ClassifyTest, GivesTheKindOfTheFirstMatchingForm) {
  const AddressCase &c = GetParam();
  const std::optional<int32_t> kind = ClassifyAddress(*instance_, c.address, c.gateType);
  if (c.kind == kNone) {
    EXPECT_FALSE(kind.has_value()) << "classified as " << kind.value_or(kNone);
  } else {
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, c.kind);
  }
}

// The fixture declares stations 001 and 250, M-sections ZoneM and Zone1M and
// C-sections CmdC and GapC.
INSTANTIATE_TEST_SUITE_P(
    Forms, ClassifyTest,
    ::testing::Values(
        // The fixed names; TIME only on the text gate type.
        AddressCase{"COMM", 0, KIND_COMM}, AddressCase{"COMM", 7, KIND_COMM},
        AddressCase{"CBUS", 5, KIND_CBUS}, AddressCase{"TIME", 7, KIND_TIME},
        AddressCase{"TIME", 0, kNone}, AddressCase{"TIME", 5, kNone}, AddressCase{"comm", 0, kNone},
        AddressCase{"COMM ", 0, kNone}, AddressCase{"COM", 0, kNone}, AddressCase{"", 0, kNone},
        // A declared station as the first three characters, whatever follows.
        AddressCase{"001", 0, KIND_STATION}, AddressCase{"250", 5, KIND_STATION},
        AddressCase{"0011234", 0, KIND_STATION}, AddressCase{"00112345", 0, KIND_STATION},
        AddressCase{"250xyz", 0, KIND_STATION}, AddressCase{"00", 0, kNone},
        AddressCase{"0", 0, kNone},
        // Seven digits of an undeclared station are a sensor; six or eight are nothing.
        AddressCase{"0021234", 0, KIND_SENSOR}, AddressCase{"9999999", 7, KIND_SENSOR},
        AddressCase{"002123", 0, kNone}, AddressCase{"00212345", 0, kNone},
        AddressCase{"002123A", 0, kNone},
        // Bit addresses: type letter, three digits, four hex digits, section name.
        AddressCase{"W0011A2FZoneM", 0, KIND_BIT}, AddressCase{"W0011A2FCmdC", 0, KIND_COMMAND},
        AddressCase{"G123abcdZone1M", 5, KIND_BIT}, AddressCase{"K0000000ZoneM", 0, KIND_BIT},
        AddressCase{"L999FFFFCmdC", 0, KIND_COMMAND}, AddressCase{"P0010000ZoneM", 0, KIND_BIT},
        AddressCase{"S0010000ZoneM", 0, KIND_BIT}, AddressCase{"T0010000GapC", 7, KIND_COMMAND},
        AddressCase{"Z0010000ZoneM", 0, KIND_BIT},
        AddressCase{"W0011A2F", 0, kNone},        // no section name
        AddressCase{"W0011A2GZoneM", 0, kNone},   // G is no hex digit
        AddressCase{"X0011A2FZoneM", 0, kNone},   // X is no type letter
        AddressCase{"w0011A2FZoneM", 0, kNone},   // type letters are capitals
        AddressCase{"W0A11A2FZoneM", 0, kNone},   // station address not all digits
        AddressCase{"W0011A2FOtherM", 0, kNone},  // in neither map
        AddressCase{"W0011A2Fzonem", 0, kNone},   // names match exactly
        AddressCase{"W0011A2FZoneM ", 0, kNone},  // ... to the last character
        AddressCase{"W0011A2ZoneM", 0, kNone},    // prefix one hex digit short
        // The longest bit address the bit-gate map can hold, and one beyond it; a
        // command gate is not recorded, so its length does not matter.
        AddressCase{"W0011A2F" + LongSectionName(191, 'M'), 0, KIND_BIT},
        AddressCase{"W0011A2F" + LongSectionName(192, 'M'), 0, kNone},
        AddressCase{"W0011A2F" + LongSectionName(192, 'C'), 0, KIND_COMMAND}));

TEST_F(GateTest, MissingMapsMeanNoBitAddresses) {
  tarvo::DestroyConfigMaps(instance_.get());
  EXPECT_FALSE(ClassifyAddress(*instance_, "W0011A2FZoneM", 0).has_value());
  EXPECT_FALSE(ClassifyAddress(*instance_, "W0011A2FCmdC", 0).has_value());
  EXPECT_EQ(ClassifyAddress(*instance_, "COMM", 0), KIND_COMM);
  EXPECT_EQ(ClassifyAddress(*instance_, "0011234", 0), KIND_STATION);
}

TEST_F(GateTest, OnlyDeclaredStationsCount) {
  // The entry beyond stationCount holds a stale address that must not match.
  std::memcpy(instance_->stationAddresses[2], "777", 3);
  EXPECT_EQ(ClassifyAddress(*instance_, "7771234", 0), KIND_SENSOR);
  EXPECT_FALSE(ClassifyAddress(*instance_, "777", 0).has_value());

  instance_->stationCount = 0;
  EXPECT_EQ(ClassifyAddress(*instance_, "0011234", 0), KIND_SENSOR);
  EXPECT_FALSE(ClassifyAddress(*instance_, "001", 0).has_value());
}

}  // namespace
}  // namespace gatestest
