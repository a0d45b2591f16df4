// Scenario files and the station option of the command-line gateway.
#include "scenario.h"

#include <gtest/gtest.h>

#include <string>

namespace gateway {
namespace {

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
  ASSERT_EQ(config.scenario.size(), 2u);
  EXPECT_EQ(config.scenario[0].offsetMs, 1500u);
  EXPECT_EQ(config.scenario[0].text, "W0020001M0B0B");
  EXPECT_EQ(config.scenario[1].offsetMs, 0u);
  EXPECT_EQ(config.states, (std::vector<std::string>{"Z0020000M383C"}));
  EXPECT_EQ(config.replyCodes.at("002"), "M533B");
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
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.content << " gave: " << error;
  }
}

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
      EXPECT_EQ(config.replyCodes.at(std::string(c.option).substr(0, 3)), c.code);
    } else {
      EXPECT_TRUE(config.replyCodes.empty()) << c.option;
      EXPECT_FALSE(error.empty()) << c.option;
    }
  }
}

}  // namespace
}  // namespace gateway
