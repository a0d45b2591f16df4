/*
 * Drives ReadInitFile with init files written into each test's fresh work directory. The
 * parameterised test writes ruzEV901.INT, fills the instance with stale values through Scribble,
 * reads, and compares the gateway, both polling times, every station record and the log after the
 * "reading initfile" line with one InitCase. Fixture tests cover a missing file, the file name
 * built from the instance number, line counts past 255 and a full station table, and ScanPattern,
 * the line matcher, is checked on its own.
 */
#include "config/init_file.h"

#include <cstring>
#include <string>
#include <vector>

#include "config_fixture.h"

namespace tarvo::testing {
namespace {

using namespace std::string_literals;

// The panel letter is the stored upper-case one; types come in the reader's order Z, W, L, S, G,
// P, K.
struct StationExpect {
  std::string address;
  char panel;
  std::string types;
};

// A value no accepted line sets keeps its default, as EmptyFile shows: gateway "000", polling time
// 30, sector polling time 15.
struct InitCase {
  const char *name;
  std::string text;
  // Three digits after "MK7022=" and its blanks: 0A1 is refused, trailing characters are ignored
  // (0012 gives 001), and the keyword matches in any case.
  std::string gateway;
  // Polling time is accepted from 30 to 1000; leading zeros do not count against the int range, so
  // 000000000000000000020 reads as 20.
  int pollingTime;
  int sectorPollingTime;
  // Kept in file order; a repeated address adds a second record, while a repeated MK7022 replaces
  // the gateway.
  std::vector<StationExpect> stations;
  std::vector<std::string> log;  // what follows the "reading initfile" line
};

// The bracketed form follows a line whose pattern matched fully but whose value was refused
// (POLLING_TIME=29, STATION= 001:A without types); the plain form follows a line the pattern
// stopped on early (POLLING_TIME =60, a blank line).
std::string Bracketed(int line) {
  return "RUZEV9>Illegal line (" + std::to_string(line) + ") in Int File.";
}
std::string Plain(int line) {
  return "RUZEV9>Illegal line " + std::to_string(line) + " in Int File";
}
std::string Declared(const std::string &panel, const std::string &address,
                     const std::string &types) {
  return "RUZEV9>Declare " + panel + " station address  " + address + " ,Telegram Types :" + types;
}
std::string Polling(int seconds) {
  return "RUZEV9>The Polling Time is " + std::to_string(seconds) + " seconds.";
}
std::string SectorPolling(int seconds) {
  return "RUZEV9>The time for one sector polling is " + std::to_string(seconds) + " seconds.";
}
std::string Gateway(const std::string &address) {
  return "RUZEV9>The address of MK7022 is " + address + ".";
}

const std::vector<InitCase> &InitCases() {
  static const std::vector<InitCase> cases = {
      {"WorkedExample",
       "MK7022= 017\nPOLLING_TIME=60\nSECTOR_POLLING_TIME=20\nSTATION= 002:A ZWL\n"
       "STATION= 003:C ZWLSGPK\n",
       "017",
       60,
       20,
       {{"002", 'A', "ZWL"}, {"003", 'C', "ZWLSGPK"}},
       {Gateway("017"), Polling(60), SectorPolling(20), Declared("Algorex", "002", "ZWL"),
        Declared("CZ10", "003", "ZWLSGPK")}},
      {"EmptyFile", "", "000", 30, 15, {}, {}},
      {"TextAfterLastItemIgnored",
       "MK7022= 0012\nPOLLING_TIME=60 seconds please\n",
       "001",
       60,
       15,
       {},
       {Gateway("001"), Polling(60)}},
      {"BlanksAfterEqualsAllowedBeforeNot",
       "POLLING_TIME =60\nPOLLING_TIME=   45\nMK7022=   123\nSTATION=   005:A Z\n",
       "123",
       45,
       15,
       {{"005", 'A', "Z"}},
       {Plain(1), Polling(45), Gateway("123"), Declared("Algorex", "005", "Z")}},
      {"BlankCommentAndIndentedLines",
       "\n; a remark\n POLLING_TIME=60\n",
       "000",
       30,
       15,
       {},
       {Plain(1), Plain(2), Plain(3)}},
      {"PollingTimeBounds",
       "POLLING_TIME=29\nPOLLING_TIME=30\nPOLLING_TIME=1001\nPOLLING_TIME=1000\n"
       "POLLING_TIME=1001\n",
       "000",
       1000,
       15,
       {},
       {Bracketed(1), Polling(30), Bracketed(3), Polling(1000), Bracketed(5)}},
      {"SectorPollingTimeBounds",
       "SECTOR_POLLING_TIME=14\nSECTOR_POLLING_TIME=15\nSECTOR_POLLING_TIME=1001\n",
       "000",
       30,
       15,
       {},
       {Bracketed(1), SectorPolling(15), Bracketed(3)}},
      {"NumberForms",
       "POLLING_TIME=+60\nPOLLING_TIME=-45\nPOLLING_TIME=\t 50\nPOLLING_TIME=-\n"
       "POLLING_TIME=abc\nPOLLING_TIME=\n",
       "000",
       50,
       15,
       {},
       {Polling(60), Bracketed(2), Polling(50), Plain(4), Plain(5), Plain(6)}},
      // Values beyond int are out of range, never wrapped into range.
      {"NumberOverflowRejected",
       "POLLING_TIME=99999999999\nPOLLING_TIME=4294967356\nPOLLING_TIME=2147483648\n"
       "SECTOR_POLLING_TIME=-2147483649\nSECTOR_POLLING_TIME=000000000000000000020\n"
       "POLLING_TIME=-4294967236\nPOLLING_TIME=123456789012345678901234567890\n",
       "000",
       30,
       20,
       {},
       {Bracketed(1), Bracketed(2), Bracketed(3), Bracketed(4), SectorPolling(20), Bracketed(6),
        Bracketed(7)}},
      {"Mk7022ItemCounts",
       "MK7022= 01\nMK7022= 0\nMK7022= 0\nmk7022= 007\nMK7022= 0A1\n",
       "007",
       30,
       15,
       {},
       // Two digits and the line feed make three items; one digit only two.
       {Bracketed(1), Plain(2), Plain(3), Gateway("007"), Bracketed(5)}},
      {"Mk7022LastLineWithoutLineFeed", "MK7022= 01", "000", 30, 15, {}, {Plain(1)}},
      {"CarriageReturnBeforeLineFeedDropped",
       "MK7022= 0\r\nMK7022= 42\r\nPOLLING_TIME=70\r\n",
       "000",
       70,
       15,
       {},
       {Plain(1), Bracketed(2), Polling(70)}},
      {"LowerCaseStation",
       "station= 004:c k z\n",
       "000",
       30,
       15,
       {{"004", 'C', "ZK"}},
       {Declared("CZ10", "004", "ZK")}},
      {"TypesKeptInFixedOrder",
       "STATION= 001:A K P G S L W Z\n",
       "000",
       30,
       15,
       {{"001", 'A', "ZWLSGPK"}},
       {Declared("Algorex", "001", "ZWLSGPK")}},
      {"StationRejections",
       "STATION= 001:A\nSTATION= 001:B Z\nSTATION= 0A1:A Z\nSTATION= 001 :A Z\nSTATION=001:C\n"
       "STATION= 001:Z Z\nSTATION= 001: AZ\n",
       "000",
       30,
       15,
       {},
       {Bracketed(1), Bracketed(2), Bracketed(3), Plain(4), Bracketed(5), Bracketed(6),
        Bracketed(7)}},
      {"RemarkLettersCount",
       "STATION= 002:A Z ; polled weekly\n",
       "000",
       30,
       15,
       {{"002", 'A', "ZWLPK"}},
       {Declared("Algorex", "002", "ZWLPK")}},
      {"RepeatsReplaceAndDuplicate",
       "MK7022= 001\nMK7022= 002\nSTATION= 007:A Z\nSTATION= 007:C W\n",
       "002",
       30,
       15,
       {{"007", 'A', "Z"}, {"007", 'C', "W"}},
       {Gateway("001"), Gateway("002"), Declared("Algorex", "007", "Z"),
        Declared("CZ10", "007", "W")}},
      // A zero byte ends the line's text, as for a C string.
      {"ZeroByteEndsLine",
       "POLLING_TIME=60\0garbage\nSTATION= 001:A\0 Z\n"s,
       "000",
       60,
       15,
       {},
       {Polling(60), Bracketed(2)}},
      // 254 characters and the line feed fit one read; one more splits the line.
      {"LongLinesSplitIntoPieces",
       "STATION= 001:A" + std::string(240, '.') + "\n" + "STATION= 002:A" + std::string(241, '.') +
           "Z\n" + "POLLING_TIME=60\n",
       "000",
       60,
       15,
       {},
       {Bracketed(1), Bracketed(2), Plain(3), Polling(60)}},
      {"LongLineUpperCasedInFull",
       "station= 009:a" + std::string(220, '.') + "p\n",
       "000",
       30,
       15,
       {{"009", 'A', "P"}},
       {Declared("Algorex", "009", "P")}},
  };
  return cases;
}

class InitFileTest : public ConfigFixture, public ::testing::WithParamInterface<InitCase> {
 protected:
  // Leftovers of an earlier life of the block, which the reader must replace.
  void Scribble() {
    instance_->stationCount = 77;
    instance_->pollingTime = 5;
    instance_->sectorPollingTime = 6;
    std::memcpy(instance_->gatewayAddress, "999", 4);
    // Every slot gets stale values; each filled slot must come back with poll index 0, polling
    // enabled and reply flags cleared, while the sector index keeps this 9.
    for (StationRecord &station : instance_->stations) {
      std::memset(station.telegramTypes, 'x', sizeof station.telegramTypes);
      station.pollTypeIndex = 5;
      station.pollEnabled = 0;
      station.sectorTypeIndex = 9;
      for (SharedWord &flag : station.replyFlags) flag = 1;
    }
  }
};

TEST_P(InitFileTest, ReadsFile) {
  const InitCase &c = GetParam();
  WriteFile("ruzEV901.INT", c.text);
  Scribble();

  // The read returns true whenever the file opens, however many lines were refused.
  ASSERT_TRUE(ReadInitFile(&request_));

  EXPECT_STREQ(instance_->gatewayAddress, c.gateway.c_str());
  EXPECT_EQ(instance_->pollingTime, c.pollingTime);
  EXPECT_EQ(instance_->sectorPollingTime, c.sectorPollingTime);
  ASSERT_EQ(instance_->stationCount, c.stations.size());
  for (std::size_t i = 0; i < c.stations.size(); ++i) {
    SCOPED_TRACE("station " + std::to_string(i));
    const StationExpect &want = c.stations[i];
    const StationRecord &got = instance_->stations[i];
    // The address table row is compared by its first three bytes only; the record's address as a C
    // string.
    EXPECT_EQ(std::string(instance_->stationAddresses[i], 3), want.address);
    EXPECT_STREQ(got.address, want.address.c_str());
    EXPECT_EQ(got.panelType, want.panel);
    EXPECT_STREQ(got.telegramTypes, want.types.c_str());
    EXPECT_EQ(got.typeCount, static_cast<int>(want.types.size()));
    EXPECT_EQ(got.pollTypeIndex.load(), 0);
    EXPECT_EQ(got.pollEnabled.load(), 1);
    EXPECT_EQ(got.sectorTypeIndex.load(), 9) << "the reader leaves the sector poll alone";
    for (const SharedWord &flag : got.replyFlags) EXPECT_EQ(flag.load(), 0);
  }

  std::vector<std::string> log = LogTexts();
  ASSERT_FALSE(log.empty());
  // Everything after the first line must equal the case's log exactly and in order, so an extra or
  // missing message fails.
  EXPECT_EQ(log.front(), "RUZEV9>ColdStart() reading initfile 'ruzEV901.INT'");
  log.erase(log.begin());
  EXPECT_EQ(log, c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitFileTest, ::testing::ValuesIn(InitCases()),
                         [](const ::testing::TestParamInfo<InitCase> &info) {
                           return std::string(info.param.name);
                         });

using InitFileFixture = ConfigFixture;

// Only the instance's own file counts, so ruzEV902.INT is ignored; the failed read still restores
// the defaults and logs a single line.
TEST_F(InitFileFixture, MissingFileKeepsDefaultsAndFails) {
  instance_->stationCount = 3;
  instance_->pollingTime = 1;
  instance_->sectorPollingTime = 2;
  std::memcpy(instance_->gatewayAddress, "555", 4);
  WriteFile("ruzEV902.INT", "POLLING_TIME=60\n");  // another instance's file

  EXPECT_FALSE(ReadInitFile(&request_));

  EXPECT_EQ(instance_->stationCount, 0);
  EXPECT_EQ(instance_->pollingTime, 30);
  EXPECT_EQ(instance_->sectorPollingTime, 15);
  EXPECT_STREQ(instance_->gatewayAddress, "000");
  EXPECT_EQ(LogTexts(), std::vector<std::string>{"RUZEV9>Fail to read init file."});
}

TEST_F(InitFileFixture, FileNameCarriesInstanceNumber) {
  const struct {
    int instanceNumber;
    const char *fileName;
  } names[] = {
      {0, "ruzEV900.INT"}, {7, "ruzEV907.INT"}, {12, "ruzEV912.INT"}, {123, "ruzEV9123.INT"}};
  for (const auto &name : names) {
    SCOPED_TRACE(name.fileName);
    // Clearing keeps this read's line first; each file sets 100 plus its number, proving which
    // file was read.
    tovpro::ClearCapturedLog();
    WriteFile(name.fileName, "POLLING_TIME=" + std::to_string(100 + name.instanceNumber) + "\n");
    request_.instanceNumber = name.instanceNumber;
    ASSERT_TRUE(ReadInitFile(&request_));
    EXPECT_EQ(instance_->pollingTime, 100 + name.instanceNumber);
    const std::vector<std::string> log = LogTexts();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(),
              std::string("RUZEV9>ColdStart() reading initfile '") + name.fileName + "'");
  }
}

TEST_F(InitFileFixture, LineNumbersCountPast255) {
  std::string text;
  for (int i = 0; i < 299; ++i) text += "POLLING_TIME=60\n";
  text += "junk\nPOLLING_TIME=1\n";
  WriteFile("ruzEV901.INT", text);

  ASSERT_TRUE(ReadInitFile(&request_));

  const std::vector<std::string> log = LogTexts();
  ASSERT_EQ(log.size(), 302u);
  EXPECT_EQ(log[300], Plain(300));
  EXPECT_EQ(log[301], Bracketed(301));
}

// The 1001st station has no room: it is refused and nothing behind the table changes.
TEST_F(InitFileFixture, StationBeyondTableRefused) {
  std::string text = "MK7022= 042\n";
  // Station i sits on line i + 2, so the two surplus stations are lines kMaxStations + 2 and + 3;
  // i % 1000 keeps each address three digits.
  for (int i = 0; i < kMaxStations + 2; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "STATION= %03d:A Z\n", i % 1000);
    text += line;
  }
  text += "POLLING_TIME=90\n";
  WriteFile("ruzEV901.INT", text);
  instance_->commOk = 7;

  ASSERT_TRUE(ReadInitFile(&request_));

  EXPECT_EQ(instance_->stationCount, kMaxStations);
  EXPECT_EQ(std::string(instance_->stationAddresses[kMaxStations - 1], 3), "999");
  EXPECT_STREQ(instance_->stations[kMaxStations - 1].address, "999");
  EXPECT_EQ(instance_->commOk.load(), 7);
  EXPECT_STREQ(instance_->gatewayAddress, "042");
  EXPECT_EQ(instance_->pollingTime, 90);
  const std::vector<std::string> log = LogTexts();
  // The reading line, the gateway, kMaxStations declarations, two refusals and the polling time.
  ASSERT_EQ(log.size(), 2u + kMaxStations + 2u + 1u);
  EXPECT_EQ(log[log.size() - 4], Declared("Algorex", "999", "Z"));
  EXPECT_EQ(log[log.size() - 3], Bracketed(kMaxStations + 2));
  EXPECT_EQ(log[log.size() - 2], Bracketed(kMaxStations + 3));
}

struct ScanCase {
  const char *pattern;
  std::string line;
  int items;
  std::string chars;
};

// A pattern blank matches any whitespace run, none included, even a line feed; %1c takes any byte;
// %d skips leading whitespace. Counting stops at the first item that fails or lacks input, so
// "STATION= 001:" counts 3.
TEST(ScanPatternTest, CountsItemsUpToFirstMismatch) {
  const ScanCase cases[] = {
      {"MK7022= %1c%1c%1c", "MK7022=123", 3, "123"},
      {"MK7022= %1c%1c%1c", "MK7022= \t\n", 0, ""},  // the blank run swallows the line feed
      {"MK7022= %1c%1c%1c", "MK7022=1 \n", 3, "1 \n"},
      {"MK7022= %1c%1c%1c", "MK7O22=123", 0, ""},
      {"STATION= %1c%1c%1c:%1c", "STATION= 001:\n", 4, "001\n"},
      {"STATION= %1c%1c%1c:%1c", "STATION= 001:", 3, "001"},
      {"STATION= %1c%1c%1c:%1c", "STATION= 001-A", 3, "001"},
      {"POLLING_TIME=%d", "POLLING_TIME= \n 12", 1, ""},
      {"POLLING_TIME=%d", "POLLING_TIME=+", 0, ""},
      {"POLLING_TIME=%d", "", 0, ""},
  };
  for (const ScanCase &c : cases) {
    SCOPED_TRACE(c.line);
    PatternScan scan;
    EXPECT_EQ(ScanPattern(c.pattern, c.line, &scan), c.items);
    EXPECT_EQ(std::string(scan.chars, static_cast<std::size_t>(scan.charCount)), c.chars);
  }
  PatternScan scan;
  ASSERT_EQ(ScanPattern("POLLING_TIME=%d", "POLLING_TIME= \n 12", &scan), 1);
  EXPECT_EQ(scan.number, 12);
  // Reset so a field left by the previous scan cannot pass for this one.
  scan = PatternScan{};
  ASSERT_EQ(ScanPattern("X=%d", "X=-2147483648", &scan), 1);
  EXPECT_TRUE(scan.numberFits);
  EXPECT_EQ(scan.number, -2147483647 - 1);
  scan = PatternScan{};
  ASSERT_EQ(ScanPattern("X=%d", "X=2147483647", &scan), 1);
  EXPECT_TRUE(scan.numberFits);
  EXPECT_EQ(scan.number, 2147483647);
}

}  // namespace
}  // namespace tarvo::testing
