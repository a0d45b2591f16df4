// The reference model against the worked examples of the decoding rules: the
// worlds trust it as their oracle, so it is held to the rules' own cases.
#include "model.h"

#include <gtest/gtest.h>

namespace worlds {
namespace {

TEST(Model, SensorAndStationStates) {
  struct Case {
    const char *text;
    int state;
  };
  const Case sensors[] = {
      {"W0011234N0500", 4}, {"W0011234N0501", 4}, {"W0011234N0081", 5}, {"W0011234N0080", 0},
      {"W0011234M643C", 1}, {"W0011234N3A3A", 2}, {"W0011234N633A", 3}, {"W0011234N0600", 5},
      {"W0011234N0057", 6}, {"W0011234N004f", 1},
  };
  for (const Case &c : sensors) EXPECT_EQ(SensorState(c.text), c.state) << c.text;
  const Case stations[] = {
      {"Z0010000M3C3D", 2}, {"Z0010000N3C3D", 0}, {"Z0010000Q3C3D", 2}, {"Z0010000U3C3D", 2},
      {"Z0010000Q3656", 3}, {"Z0010000U3656", 0}, {"Z0010000R383C", 0}, {"Z0010000M443C", 1},
      {"Z0010000M4446", 2}, {"Z0010000m3c3c", 0}, {"Z0010000M3a3b", 1}, {"Z0010000N4C3C", 1},
  };
  for (const Case &c : stations) EXPECT_EQ(StationState(c.text), c.state) << c.text;
}

class ModelAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    installation_.gatewayAddress = "017";
    installation_.stations = {{"001", 'C', "ZW"}, {"002", 'A', "Z"}};
    installation_.mSections = {
        {"AlarmM", {{"M0001", 0x9, true}, {"M0002", 0x9, false}, {"M0031", 0x80000000u, true}}},
        {"ZoneM", {{"M0085", 0x2, true}, {"M0001", 0x4, true}}},
    };
    Gate("0011234", 1);
    Gate("001", 2);
    Gate("CBUS", 3);
    Gate("W0011234AlarmM", 4, true);
    Gate("W001A100ZoneM", 5, true);
    Gate("W002A100ZoneM", 6, true);
  }
  void Gate(const std::string &address, uint32_t id, bool bit = false) {
    gates_.ids[address] = id;
    if (bit) gates_.bitGates[id] = address;
  }
  std::vector<Put> Run(const std::string &text) {
    return Analyse(installation_, gates_, values_, text);
  }

  Installation installation_;
  GateBook gates_;
  std::map<uint32_t, int32_t> values_;
};

TEST_F(ModelAnalysis, StateGatesAndPollReplies) {
  EXPECT_EQ(Run("W0011234N0046"), (std::vector<Put>{{1, 2}}));
  EXPECT_EQ(Run("W0011234N533B"), std::vector<Put>{});  // a poll reply only
  EXPECT_EQ(Run("Z0010000M3846"), (std::vector<Put>{{2, 2}}));
  EXPECT_EQ(Run("Z0170000M3846"), (std::vector<Put>{{3, 2}}));  // the gateway itself
  EXPECT_EQ(Run("Z0030000M3846"), std::vector<Put>{});          // nobody listens
}

TEST_F(ModelAnalysis, BitsSetAndCleared) {
  // A W telegram has its sensor's state too: V2 01 reads 4.
  EXPECT_EQ(Run("W0011234M0001"), (std::vector<Put>{{1, 4}, {4, 9}}));
  values_[4] = 15;
  EXPECT_EQ(Run("W0011234M0002"), (std::vector<Put>{{4, 6}}));
  EXPECT_EQ(Run("W0011234M0031"), (std::vector<Put>{{4, INT32_MIN}}));
  // One telegram, one gate per section: the zone section's gate is another.
  EXPECT_EQ(Run("W001A100M0001"), (std::vector<Put>{{5, 4}}));
}

TEST_F(ModelAnalysis, ZoneResetOnlyForCz10AndResettableZones) {
  // Station 001 is a CZ10: its zone gates go to 0 and the M-section pass is skipped.
  EXPECT_EQ(Run("W001A100M0085"), (std::vector<Put>{{5, 0}}));
  // B9 and a second field other than 00 are no resettable zones: the pass runs.
  EXPECT_EQ(Run("W001A101M0085"), std::vector<Put>{});
  Gate("W001B900ZoneM", 7, true);
  EXPECT_EQ(Run("W001B900M0085"), (std::vector<Put>{{7, 2}}));
  // Station 002 is an Algorex: no reset, the code sets its bit instead.
  EXPECT_EQ(Run("W002A100M0085"), (std::vector<Put>{{6, 2}}));
}

TEST(Model, CommandTexts) {
  Installation installation;
  installation.cSections = {{"CmdC", {{0, "Q0001"}, {2, "Q0003"}}}};
  EXPECT_EQ(CommandText(installation, "W0011A2FCmdC", 0x5), "W0011A2FQ0001");
  EXPECT_EQ(CommandText(installation, "W0011A2FCmdC", 0x4), "W0011A2FQ0003");
  EXPECT_EQ(CommandText(installation, "W0011A2FCmdC", 0x2), "");  // bit 1 has no code
  EXPECT_EQ(CommandText(installation, "W0011A2FCmdC", 0), "");
  EXPECT_EQ(CommandText(installation, "W0011A2FNoC", 0x1), "");
}

}  // namespace
}  // namespace worlds
