/*
 * Tests the bit configuration reader: each test writes a Config file into the fixture's working
 * directory, calls ReadConfigFile, and compares a text dump of the M- and C-section maps and the
 * log with expected lines. A table of cases drives one parameterised test, each case named for the
 * rule it pins down. Separate tests cover a missing file, the instance number in the file name,
 * look-up by section name, and CleanConfigLine on its own. Dump lines follow the maps' iteration
 * order, not file order, which is why "MAbCd" is expected before "Mabcd".
 */
#include "config/bit_config.h"

#include <string>
#include <vector>

#include "config_fixture.h"

namespace tarvo::testing {
namespace {

using namespace std::string_literals;

// One line per section and per entry, in map order:
//   "M ZoneM", "M ZoneM M0001 set 0 1", "C CmdC", "C CmdC 0 Q0001".
std::vector<std::string> Dump(const DriverInstance &instance) {
  // Each M entry lists its bit numbers in ascending order after set or clear. Any bit holding
  // something other than 0 or 1 fails the test, so the dump also checks that entries store only
  // flags.
  std::vector<std::string> lines;
  for (const auto &[name, codes] : *instance.mSections) {
    lines.push_back("M " + std::string(name.view()));
    for (const auto &[code, entry] : codes) {
      std::string line = "M " + std::string(name.view()) + " " + std::string(code.view()) +
                         (entry.setsBits == 1 ? " set" : " clear");
      for (int bit = 0; bit < kBitEntryBits; ++bit) {
        if (entry.bits[bit] == 1) line += " " + std::to_string(bit);
        EXPECT_TRUE(entry.bits[bit] == 0 || entry.bits[bit] == 1);
      }
      lines.push_back(line);
    }
  }
  // A C section maps each bit number to one code, so every C line carries a single code.
  for (const auto &[name, bits] : *instance.cSections) {
    lines.push_back("C " + std::string(name.view()));
    for (const auto &[bit, code] : bits) {
      lines.push_back("C " + std::string(name.view()) + " " + std::to_string(bit) + " " +
                      std::string(code.view()));
    }
  }
  return lines;
}

// The name becomes the test instance's name through the instantiation below, so it must be unique
// and made only of letters, digits and underscores.
struct ConfigCase {
  const char *name;
  std::string text;
  std::vector<std::string> maps;  // as Dump writes them
  std::vector<std::string> log;
};

const std::vector<ConfigCase> &ConfigCases() {
  // With the section letter behind it, one character more than a name can hold.
  static const std::string kLongName(199, 'n');
  // Built once as a static, so the returned reference stays valid. WorkedExample traced: M0001 on
  // Bit0 and Bit1 gives a set entry with bits 0 and 1, and M0002 after the slash is a clear entry
  // for bit 0. Of the two Bit0 lines in Cmd C, only the first code, Q0001, is kept.
  static const std::vector<ConfigCase> cases = {
      {"WorkedExample",
       "[Zone M]\nBit0 = M0001 / M0002\nBit1 = M0001 N0010\n[Cmd C]\nBit0 = Q0001\nBit0 = Q0002\n",
       {"M ZoneM", "M ZoneM M0001 set 0 1", "M ZoneM M0002 clear 0", "M ZoneM N0010 set 1",
        "C CmdC", "C CmdC 0 Q0001"},
       {}},
      {"EmptyFile", "", {}, {}},
      {"LowerCaseKeywordOrCodeLetterStoresNothing", "[ZM]\nbit5=M0001\nBit6=m0001\n", {"M ZM"}, {}},
      {"BitNumberFromCodeDigits", "[ZM]\nBit=M0001\n", {"M ZM", "M ZM M0001 set 1"}, {}},
      {"NoDecimalDigitSkipsLine", "[ZM]\nBit=MABCD NFFFF\n", {"M ZM"}, {}},
      {"LowerCaseHexStoredAsWritten",
       "[ZM]\nBit2=Mabcd MAbCd\n",
       {"M ZM", "M ZM MAbCd set 2", "M ZM Mabcd set 2"},
       {}},
      {"FirstLineOfCodeDecidesSetOrClear",
       "[ZM]\nBit0=M0001\nBit3=/M0001\nBit4=/N0002\nBit5=N0002\n",
       {"M ZM", "M ZM M0001 set 0 3", "M ZM N0002 clear 4 5"},
       {}},
      {"RepeatedHeaderDoesNotSwitchBack",
       "[AM]\nBit0=M0001\n[BM]\nBit1=M0002\n[AM]\nBit2=M0003\n[BC]\n[AM]\nBit3=Q0003\n",
       {"M AM", "M AM M0001 set 0", "M BM", "M BM M0002 set 1", "M BM M0003 set 2", "C BC",
        "C BC 3 Q0003"},
       {}},
      {"BracketLineWithoutHeaderIsBitLine",
       "[ZM]\n[Bit4=M0004\n",
       {"M ZM", "M ZM M0004 set 4"},
       {}},
      {"LinesBeforeFirstHeaderStoredNowhere",
       "Bit0=M0001\n[ZM]\nBit1=M0002\n",
       {"M ZM", "M ZM M0002 set 1"},
       {}},
      {"DoubleSlashStartsComment",
       "[ZM]\nBit0=M0001 // Bit1 M0002\n// Bit2=M0003\nBit3=M0004 / / M0005\nBit6=M0006 a/b "
       "N0007\n",
       {"M ZM", "M ZM M0001 set 0", "M ZM M0004 set 3", "M ZM M0005 clear 3", "M ZM M0006 set 6",
        "M ZM N0007 clear 6"},
       {}},
      {"BlanksLeaveHeaderTabsStay",
       "[ Zone 1 M ]\n[Zone\t2 M]\n[x C] trailing text\n",
       {"M Zone\t2M", "M Zone1M", "C xC"},
       {}},
      {"MHeaderWinsOverC", "[aC]bM]\n", {"M aC]bM"}, {}},
      {"CodeLettersNeedFourHexDigits",
       "[ZM]\nBit1=M001 QQ0001U12345RX000\n",
       {"M ZM", "M ZM Q0001 set 1", "M ZM U1234 set 1"},
       {}},
      {"CSectionFirstCodePerBitStays",
       "[CmdC]\nBit1=Q0001/Q0002\nBit2=/R0086\nBit40=Q0040\n",
       {"C CmdC", "C CmdC 1 Q0001", "C CmdC 2 R0086", "C CmdC 40 Q0040"},
       {}},
      {"CarriageReturnLineEnds",
       "[ZM]\r\nBit0=M0001\r\n[CmdC]\r\nBit1=Q0001\r\n",
       {"M ZM", "M ZM M0001 set 0", "C CmdC", "C CmdC 1 Q0001"},
       {}},
      {"ZeroByteEndsLine",
       "[ZM]\nBit0=M0001\0M0002\n[a\0M]\nBit1=M0003\n"s,
       {"M ZM", "M ZM M0001 set 0", "M ZM M0003 set 1"},
       {}},
      // An M-section has bits 0 to 31 only; a larger bit number stores nothing.
      {"MSectionBitBeyond31NotStored",
       "[ZM]\nBit31=M0001\nBit32=M0002 M0001 /N0009\nBit99999999999=M0003\nBit2=M0002\n",
       {"M ZM", "M ZM M0001 set 31", "M ZM M0002 set 2"},
       {}},
      {"CSectionBitBeyondIntNotStored",
       "[CmdC]\nBit2147483648=Q0001\nBit2147483647=Q0002\n",
       {"C CmdC", "C CmdC 2147483647 Q0002"},
       {}},
      {"LongSectionNameRefused",
       "[ZM]\nBit0=M0001\n[" + kLongName + "M]\nBit1=M0002\n[" + kLongName.substr(1) +
           "C]\nBit2=Q0002\n[" + kLongName + "C]\nBit3=Q0003\n[ZM]\nBit4=M0004\n",
       {"M ZM", "M ZM M0001 set 0", "C " + kLongName.substr(1) + "C",
        "C " + kLongName.substr(1) + "C 2 Q0002"},
       {"RUZEV9>Section name too long in line 3 of Config01.INT, section ignored.",
        "RUZEV9>Section name too long in line 7 of Config01.INT, section ignored."}},
      // 999 characters make one read; "//" split between two reads is no comment.
      {"LongLinesSplitIntoPieces",
       "[ZM]\nBit" + std::string(996, 'x') + "M0002\nBit3=M0003" + std::string(988, '-') +
           "//Bit4=M0004\nBit5=M0005" + std::string(988, 'y') + "\nBit6=M0006\n",
       {"M ZM", "M ZM M0003 set 3", "M ZM M0004 clear 4", "M ZM M0005 set 5", "M ZM M0006 set 6"},
       {}},
  };
  return cases;
}

class BitConfigTest : public ConfigFixture, public ::testing::WithParamInterface<ConfigCase> {};

// After any successful read all three maps must exist, even for an empty file, and bitGates must
// still be empty whatever the file declares.
TEST_P(BitConfigTest, ReadsFile) {
  const ConfigCase &c = GetParam();
  WriteFile("Config01.INT", c.text);

  ASSERT_TRUE(ReadConfigFile(&request_));

  ASSERT_NE(instance_->mSections, nullptr);
  ASSERT_NE(instance_->cSections, nullptr);
  ASSERT_NE(instance_->bitGates, nullptr);
  EXPECT_EQ(instance_->bitGates->Size(), 0u);
  EXPECT_EQ(Dump(*instance_), c.maps);
  EXPECT_EQ(LogTexts(), c.log);
}

// The fourth argument names each instance after its case, so a failure reports, for example,
// Cases/BitConfigTest.ReadsFile/EmptyFile.
INSTANTIATE_TEST_SUITE_P(Cases, BitConfigTest, ::testing::ValuesIn(ConfigCases()),
                         [](const ::testing::TestParamInfo<ConfigCase> &info) {
                           return std::string(info.param.name);
                         });

using BitConfigFixture = ConfigFixture;

// Only Config02.INT exists, while the expected log shows the reader looks for Config01.INT. The
// read fails, yet it still leaves three empty maps rather than null pointers.
TEST_F(BitConfigFixture, MissingFileStillGivesEmptyMaps) {
  WriteFile("Config02.INT", "[ZM]\nBit0=M0001\n");  // another instance's file

  EXPECT_FALSE(ReadConfigFile(&request_));

  ASSERT_NE(instance_->mSections, nullptr);
  ASSERT_NE(instance_->cSections, nullptr);
  ASSERT_NE(instance_->bitGates, nullptr);
  EXPECT_TRUE(instance_->mSections->empty());
  EXPECT_TRUE(instance_->cSections->empty());
  EXPECT_EQ(instance_->bitGates->Size(), 0u);
  EXPECT_EQ(LogTexts(), std::vector<std::string>{"RUZEV9>Fail to read Config file.Config01.INT"});
}

// Setting instanceNumber to 12 makes the reader open Config12.INT, so the number goes into the
// file name.
TEST_F(BitConfigFixture, FileNameCarriesInstanceNumber) {
  request_.instanceNumber = 12;
  WriteFile("Config12.INT", "[ZM]\nBit0=M0001\n");

  ASSERT_TRUE(ReadConfigFile(&request_));

  EXPECT_EQ(Dump(*instance_), (std::vector<std::string>{"M ZM", "M ZM M0001 set 0"}));
}

// Sections are found by the names that gate addresses carry, also as plain text.
TEST_F(BitConfigFixture, SectionsFoundByName) {
  // Blanks are dropped from the header, so "[Zone M]" is found as ZoneM but not as Zone, and an
  // M-section name is not found in the C map. Bit3 gives the mask 1 << 3 = 8.
  WriteFile("Config01.INT", "[Zone M]\nBit3=M0001/M0002\n[CmdC]\nBit1=Q0001\n");
  ASSERT_TRUE(ReadConfigFile(&request_));

  auto zone = instance_->mSections->find(std::string_view("ZoneM"));
  ASSERT_NE(zone, instance_->mSections->end());
  auto code = zone->second.find(std::string_view("M0001"));
  ASSERT_NE(code, zone->second.end());
  EXPECT_EQ(code->second.Mask(), 1u << 3);
  EXPECT_EQ(code->second.setsBits, 1u);
  EXPECT_EQ(instance_->mSections->find(std::string_view("Zone")), instance_->mSections->end());
  EXPECT_EQ(instance_->cSections->find(std::string_view("ZoneM")), instance_->cSections->end());
  auto command = instance_->cSections->find(std::string_view("CmdC"));
  ASSERT_NE(command, instance_->cSections->end());
  EXPECT_STREQ(command->second.at(1).c_str(), "Q0001");
}

// As the results show, "//" cuts a line only where the two slashes are adjacent in the line as
// given, and blanks go afterwards. "a/ /b//c" is cut to "a/ /b" and then loses its blank to become
// "a//b". Tabs and the newline stay.
TEST(CleanConfigLineTest, DropsBlanksAndComments) {
  const struct {
    std::string line;
    std::string cleaned;
  } cases[] = {
      {" Bit 1 = M 0001 \n", "Bit1=M0001\n"},
      {"Bit1\t= M0001", "Bit1\t=M0001"},
      {"a // b", "a"},
      {"//", ""},
      {"a/ /b//c", "a//b"},
      {"a/", "a/"},
      {"///", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(CleanConfigLine(c.line), c.cleaned) << c.line;
}

}  // namespace
}  // namespace tarvo::testing
