// Scenario files and the station option of the command-line gateway.
#include "scenario.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace gateway {
namespace {

// The input mixes a comment line, a blank line, an entry padded with spaces and ending in a
// carriage return, and a last line with no newline; all of them read. A reply of "-" stands for an
// empty reply code.
TEST(Scenario, ReadsTimedTelegramsStatesAndReplyCodes) {
  Config config;
  std::string error;
  ASSERT_TRUE(
      ParseScenario("# a fire at station 002\n"
                    "\n"
                    "1500 W0020001M0B0B\n"
                    "  state   Z0020000M383C  \r\n"
                    "reply 002 M533B\n"
                    "reply 003 -\n"
                    "0 Z0020000M3846",
                    config, error))
      << error;
  // The timed telegrams keep file order: the one at 1500 ms stays ahead of the one at 0 ms, so
  // nothing here sorts them by time.
  ASSERT_EQ(config.scenario.size(), 2u);
  EXPECT_EQ(config.scenario[0].offsetMs, 1500u);
  EXPECT_EQ(config.scenario[0].text, "W0020001M0B0B");
  EXPECT_EQ(config.scenario[1].offsetMs, 0u);
  EXPECT_EQ(config.states, (std::vector<std::string>{"Z0020000M383C"}));
  EXPECT_EQ(config.replyCodes.at("002"), "M533B");
  // "-" gives the same empty code that a silent station gets in the installation test below.
  EXPECT_EQ(config.replyCodes.at("003"), "");
}

TEST(Scenario, NamesTheFirstWrongLine) {
  struct Case {
    const char *content;
    const char *error;
  } cases[] = {
      {"10 W0020001M0B0\n", "line 1: expected a time"},
      {"10 W0020001M0B0B extra\n", "line 1: expected a time"},
      {"10\n", "line 1: expected a time"},
      {"1000000000000 W0020001M0B0B\n", "line 1: expected a time"},
      {"-5 W0020001M0B0B\n", "line 1: unknown entry '-5'"},
      {"# ok\nstate Z002\n", "line 2: expected 'state'"},
      {"reply 02 M533B\n", "line 1: expected 'reply'"},
      {"reply 002 M53\n", "line 1: expected 'reply'"},
      {"10 W0020001M0B0B\nsend W0020001M0B0B\n", "line 2: unknown entry 'send'"},
  };
  for (const Case &c : cases) {
    Config config;
    std::string error;
    EXPECT_FALSE(ParseScenario(c.content, config, error)) << c.content;
    // rfind with position 0 returns 0 only when the message starts with the expected text, so this
    // checks a prefix and lets the message go on after it.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.content << " gave: " << error;
  }
}

// One reader takes two sources in turn, and the second one names a station declared in the first,
// so the reader keeps its declarations between Read calls until Finish.
TEST(Scenario, InstallationSetsTheStartingPollAnswersAndSilentStations) {
  Config config;
  ScenarioReader reader(config);
  std::string error;
  ASSERT_TRUE(
      reader.Read("station 002 A      # comment after an entry\n"
                  "station 003 C 3\n"
                  "station 004 A silent fault\n"
                  "sensor 002 0001 alarm\n"
                  "sensor 002 0002 6\n"
                  "zone L003 A100 M0003\n"
                  "zone 003 0001\n"
                  "state K0030000M0001\n",
                  "inst", error))
      << error;
  ASSERT_TRUE(reader.Read("1000 alarm 002 0001\n", "scen", error)) << error;
  reader.Finish();
  // The worked codes: an undeclared state gives M383C, station state 3 gives M633A, sensor "alarm"
  // gives M0046 and sensor state 6 gives M0057; "zone 003 0001" has no message and adds no state.
  EXPECT_EQ(config.states, (std::vector<std::string>{
                               "Z0020000M383C", "W0020001M0046", "W0020002M0057", "Z0030000M633A",
                               "L003A100M0003", "K0030000M0001", "Z0040000M633A"}));
  // Only the silent station gets an entry, with an empty code; stations that answer add none here.
  EXPECT_EQ(config.replyCodes, (std::map<std::string, std::string>{{"004", ""}}));
  // Events change the model only when they run, not when they are read.
  EXPECT_EQ(reader.Model().PollAnswer("002", 'W'),
            (std::vector<std::string>{"W0020001M0046", "W0020002M0057"}));
  const Installation::Station *station = reader.Model().FindStation("003");
  ASSERT_NE(station, nullptr);
  EXPECT_EQ(station->panelType, 'C');
  // FindStation is not checked for null here, since station 004 was declared above; "silent"
  // clears its answers flag.
  EXPECT_FALSE(reader.Model().FindStation("004")->answers);
}

// Every sensor state goes out as a code that the driver's decoding turns
// into that state again.
TEST(Scenario, StateCodesDecodeToTheirStates) {
  // The words and digits map to states 1 to 6 in this order, and the second argument is the
  // highest state allowed.
  const char *states[] = {"normal", "alarm", "fault", "4", "5", "6"};
  for (int i = 0; i < 6; ++i) {
    int state = 0;
    ASSERT_TRUE(ReadStateWord(states[i], 6, state)) << states[i];
    EXPECT_EQ(state, i + 1);
  }
  int state = 0;
  // "4" fails once the limit is 3, "0" is below the range, and the words are matched with their
  // case.
  EXPECT_FALSE(ReadStateWord("4", 3, state));
  EXPECT_FALSE(ReadStateWord("0", 6, state));
  EXPECT_FALSE(ReadStateWord("Alarm", 6, state));
  // A state outside the range gives an empty code: 0 for a sensor and 4 for a station.
  EXPECT_EQ(SensorStateCode(0), "");
  EXPECT_EQ(StationStateCode(4), "");
}

// Actions stay in file order, not in time order; a silence of 2500 ms at 1000 ms adds a second
// action at 3500 ms, right after it. The plain telegram goes into the scenario instead, and each
// "host" line is skipped whatever follows the word.
TEST(Scenario, EventsAndFaultsBecomeActionsAtTheirTimes) {
  Config config;
  std::string error;
  ASSERT_TRUE(
      ParseScenario("station 002 A\n"
                    "station 003 C\n"
                    "host 20000 write W0020001CmdC 2\n"
                    "host anything at all\n"
                    "5000 zone-reset 003 A100\n"
                    "1000 alarm 002 0001\n"
                    "1000 silence 2500\n"
                    "2000 W0020001M0B0B\n"
                    "3000 out 003\n3100 back 003\n3200 restore 002\n"
                    "4000 message L003 A100 M0001\n"
                    "4100 noise 0515\n4200 nak 2\n4300 bad-check 1\n4400 lose-ack 3\n"
                    "on W0020001Q0001 send W0020001M0002\n"
                    "on W0020001Q0001 fault 002 0001\n",
                    config, error))
      << error;
  std::vector<uint64_t> offsets;
  for (const TimedAction &action : config.actions) {
    offsets.push_back(action.offsetMs);
    EXPECT_TRUE(action.run);
  }
  // The silence ends with an action of its own; the host's lines are skipped.
  EXPECT_EQ(offsets, (std::vector<uint64_t>{5000, 1000, 1000, 3500, 3000, 3100, 3200, 4000, 4100,
                                            4200, 4300, 4400}));
  ASSERT_EQ(config.scenario.size(), 1u);
  EXPECT_EQ(config.scenario[0].offsetMs, 2000u);
  // Two "on" lines with the same trigger give two answers, one for each line.
  ASSERT_EQ(config.answers.size(), 2u);
  EXPECT_EQ(config.answers[1].text, "W0020001Q0001");
}

// Each message starts with the name given to Read and the line number. A station of type A cannot
// take a zone-reset, a silence of 0 ms and a nak count of 0 are refused, noise needs an even count
// of hex digits, and an unknown word after a time is reported as a bad time.
TEST(Scenario, AWrongLineIsNamedByFileAndLine) {
  struct Case {
    const char *content;
    const char *error;
  } cases[] = {
      {"station 02 A\n", "f:1: expected 'station', 3 digits"},
      {"station 002 B\n", "f:1: expected 'station', 3 digits"},
      {"station 002 A loud\n", "f:1: 'loud' is neither 'silent' nor a station state"},
      {"station 002 A 4\n", "f:1: '4' is neither"},
      {"sensor 002 0001 alarm\n", "f:1: station 002 is not declared"},
      {"station 002 A\nsensor 002 001 alarm\n", "f:2: expected 'sensor'"},
      {"station 002 A\nsensor 002 00A1 alarm\n", "f:2: expected 'sensor'"},
      {"station 002 A\nsensor 002 0001 7\n", "f:2: expected 'sensor'"},
      {"station 002 A\nzone Z002 A100 M0001\n", "f:2: expected 'zone'"},
      {"station 002 A\nzone 002 A100 M001\n", "f:2: expected 'zone'"},
      {"\n# c\n\n1000 alarm 009\n", "f:4: station 009 is not declared"},
      {"station 002 A\n1000 alarm 002 1\n", "f:2: expected 'alarm'"},
      {"station 002 A\n1000 restore\n", "f:2: expected 'restore'"},
      {"station 002 A\n1000 zone-reset 002 A100\n", "f:2: station 002 has panel type A"},
      {"station 003 C\n1000 zone-reset 003 A10\n", "f:2: expected 'zone-reset'"},
      {"station 003 C\n1000 message 003 A100\n", "f:2: expected 'message'"},
      {"station 003 C\n1000 out\n", "f:2: expected 'out'"},
      {"1000 silence\n", "f:1: expected 'silence'"},
      {"1000 silence 0\n", "f:1: expected 'silence'"},
      {"1000 noise 5\n", "f:1: expected 'noise'"},
      {"1000 noise 0G\n", "f:1: expected 'noise'"},
      {"1000 nak 0\n", "f:1: expected 'nak'"},
      {"1000 bad-check x\n", "f:1: expected 'bad-check'"},
      {"1000 lose-ack\n", "f:1: expected 'lose-ack'"},
      {"1000 explode 002\n", "f:1: expected a time in ms"},
      {"on W0020001Q0001\n", "f:1: expected 'on'"},
      {"on W0020001Q001 send W0020001M0002\n", "f:1: expected 'on'"},
      {"on W0020001Q0001 send W0020001M002\n", "f:1: expected 'on TEXT send TEXT'"},
      {"on W0020001Q0001 silence 100\n", "f:1: 'silence' needs a time"},
      {"on W0020001Q0001 explode\n", "f:1: unknown event 'explode'"},
      {"launch 002\n", "f:1: unknown entry 'launch'"},
      // A control character or a byte above 126 in a text would break its
      // frame on the line; a comment may hold any byte.
      {"# caf\xC3\xA9\n1500 W002\x03"
       "001M0B0B\n",
       "f:2: 'W002\\x03001M0B0B' holds a byte that is not printable ASCII"},
      {"state Z002\xFF"
       "000M383C\n",
       "f:1: 'Z002\\xFF000M383C' holds a byte"},
      {"on W0020001Q0001 send W0020\x05"
       "01M0002\n",
       "f:1: 'W0020\\x0501M0002' holds a byte"},
  };
  // A fresh Config and reader for each case, because a reader keeps the stations it was given
  // before.
  for (const Case &c : cases) {
    Config config;
    ScenarioReader reader(config);
    std::string error;
    EXPECT_FALSE(reader.Read(c.content, "f", error)) << c.content;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.content << " gave: " << error;
  }
}

// A wrong word is quoted in the message cut short: a line of megabytes does
// not come back whole.
TEST(Scenario, AHugeWrongWordIsQuotedShort) {
  // Both lines are a mebibyte long; only the first wrong line is reported, and the message must
  // stay under 400 bytes. substr keeps the failure output short.
  Config config;
  ScenarioReader reader(config);
  std::string error;
  EXPECT_FALSE(reader.Read(
      "1500 " + std::string(1 << 20, 'x') + "\nlaunch" + std::string(1 << 20, 'y') + "\n", "f",
      error));
  EXPECT_EQ(error.rfind("f:1: expected a time in ms", 0), 0u) << error.substr(0, 300);
  EXPECT_LT(error.size(), 400u) << error.substr(0, 300);
}

// An option is a three-digit address, a colon, and either a five-character code or "-" for an
// empty code.
TEST(Scenario, StationOptionTakesAddressAndCode) {
  struct Case {
    const char *option;
    bool ok;
    const char *code;
  } cases[] = {
      {"002:M533B", true, "M533B"}, {"002:-", true, ""},     {"002:M533", false, ""},
      {"02:M533B", false, ""},      {"002M533B", false, ""}, {"0002:M533B", false, ""},
      {"002:M533BB", false, ""},    {"", false, ""},
  };
  for (const Case &c : cases) {
    Config config;
    std::string error;
    EXPECT_EQ(ParseStationOption(c.option, config, error), c.ok) << c.option;
    if (c.ok) {
      // The address is the option's first three characters, as every accepted case has exactly
      // three digits before the colon.
      EXPECT_EQ(config.replyCodes.at(std::string(c.option).substr(0, 3)), c.code);
    } else {
      // A refused option adds no reply code and always leaves a message.
      EXPECT_TRUE(config.replyCodes.empty()) << c.option;
      EXPECT_FALSE(error.empty()) << c.option;
    }
  }
}

}  // namespace
}  // namespace gateway
