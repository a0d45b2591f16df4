// Stories of the telegrams the gateway sends by itself: sensor, station and
// gateway states, bit gates driven by the M-sections, zone resets of a CZ10
// panel, and the two station codes that take a station out of the poll cycle
// and bring it back with a sector poll.
#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "link/iso1745.h"
#include "scenario_fixture.h"

namespace tarvo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class TelegramStoryTest : public ScenarioFixture {
 protected:
  // Declares every gate of the story through the driver (or, for host-only
  // gates, only to the host) and remembers its id by address.
  void Declare(const std::vector<std::string> &driverGates,
               const std::vector<std::string> &hostOnlyGates = {}) {
    for (const std::string &address : driverGates) {
      uint32_t id = DeclareGate(address);
      ASSERT_NE(id, 0u) << address;
      ids_[address] = id;
    }
    for (const std::string &address : hostOnlyGates) {
      ids_[address] = tovpro::DeclareGate(1, address, 0);
    }
  }

  std::map<std::string, double> Values() {
    std::map<std::string, double> values;
    for (const auto &[address, id] : ids_) values[address] = Value(id);
    return values;
  }

  // Every value the driver put into one gate since the first `from` puts
  // into any gate, in order.
  std::vector<double> WritesTo(const std::string &address, std::size_t from) const {
    std::vector<tovpro::GateWrite> writes = tovpro::GateWrites();
    std::vector<double> values;
    for (std::size_t i = from; i < writes.size(); ++i) {
      if (writes[i].gateId == ids_.at(address)) values.push_back(writes[i].value);
    }
    return values;
  }

  // Has the gateway send one telegram now and runs until its sequence ended.
  gateway::SentTelegram Deliver(const std::string &text) {
    const std::size_t before = gateway_->Sent().size();
    EXPECT_TRUE(gateway_->QueueTelegram(text)) << text;
    EXPECT_TRUE(world_->RunUntil([&] { return gateway_->Sent().size() > before; }, 20000)) << text;
    std::vector<gateway::SentTelegram> sent = gateway_->Sent();
    return sent.empty() ? gateway::SentTelegram{} : sent.back();
  }

  std::vector<std::string> TextsFrom(std::size_t first) const {
    std::vector<std::string> texts = ReceivedTexts();
    return {texts.begin() + static_cast<std::ptrdiff_t>(std::min(first, texts.size())),
            texts.end()};
  }

  std::map<std::string, uint32_t> ids_;
};

// ---- states and bit gates ------------------------------------------------------

struct TelegramStep {
  const char *text;
  // The gates this telegram changes and their new values; every other gate
  // of the story must keep its value.
  std::map<std::string, double> changes;
};

TEST_F(TelegramStoryTest, UnsolicitedTelegramsReachStateGatesAndBitGates) {
  WriteFile("ruzEV901.INT",
            "MK7022= 017\n"
            "POLLING_TIME=1000\n"  // no poll cycle within the story
            "STATION= 002:A ZW\n"
            "STATION= 008:C Z\n");
  WriteFile("Config01.INT",
            "// zones of the panels\n"
            "[ZoneM]\n"
            "Bit0 = M0001 / M0002\n"
            "Bit3 = M0001\n"
            "[FaultM]\n"
            "Bit2 = N0010\n"
            "Bit4 = M0001\n"
            "Bit5 = M0085\n");
  ASSERT_EQ(ColdStart(), RESULT_DONE);
  Declare({"0021234", "0045678", "002", "CBUS", "W0021234ZoneM", "W0021234FaultM", "Z008A100ZoneM",
           "Z008A1FFZoneM", "Z008B100ZoneM", "Z008A100FaultM", "Z008D200FaultM"},
          // The gateway's own address is no gate address for the driver; a gate
          // of that name must never receive the gateway's state.
          {"017"});

  const std::vector<TelegramStep> steps = {
      // V2 01: sensor state 4; M0001 sets bits 0 and 3 of the zone gate and
      // bit 4 of the fault gate, one gate per M-section.
      {"W0021234M0001", {{"0021234", 4}, {"W0021234ZoneM", 9}, {"W0021234FaultM", 16}}},
      // State 0 leaves the sensor gate alone; M0002 clears bit 0 only.
      {"W0021234M0002", {{"W0021234ZoneM", 8}}},
      // A sensor of a station the init file does not know still has its gate.
      {"W0045678N0081", {{"0045678", 5}}},
      // The text 3A3A at positions 9-12 decides the state.
      {"W0021234M3A3A", {{"0021234", 2}}},
      {"Z0020000M383C", {{"002", 1}}},
      // The gateway's own state goes to CBUS, not to a gate named 017.
      {"Z0170000M3C3D", {{"CBUS", 2}}},
      {"Z0020000Q3656", {{"002", 3}}},
      {"Z008A100M0001", {{"Z008A100ZoneM", 9}, {"Z008A100FaultM", 16}}},
      {"Z008A1FFM0001", {{"Z008A1FFZoneM", 9}}},
      {"Z008B100M0001", {{"Z008B100ZoneM", 9}}},
      // A set code replaces the whole value of its gate.
      {"Z008A100N0010", {{"Z008A100FaultM", 4}}},
      // Zone reset of zone A1 of the CZ10 panel: both of its zone gates go to
      // 0; zone B1 keeps its bits; the M-section pass is skipped, so the fault
      // gate keeps 4 although M0085 is listed there.
      {"Z008A100M0085", {{"Z008A100ZoneM", 0}, {"Z008A1FFZoneM", 0}}},
      // Zone D2 has no zone gate: nothing is reset, so the pass does run.
      {"Z008D200M0085", {{"Z008D200FaultM", 32}}},
  };

  StartGateway([&] {
    gateway::Config config = GatewayConfig();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      config.scenario.push_back({2000 + 500 * i, steps[i].text});
    }
    return config;
  }());

  std::map<std::string, double> expected = Values();
  for (const auto &[address, value] : expected) EXPECT_EQ(value, 0) << address;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].text);
    ASSERT_TRUE(world_->RunUntil([&] { return gateway_->Sent().size() > i; }, 10000));
    const gateway::SentTelegram sent = gateway_->Sent()[i];
    EXPECT_EQ(sent.text, steps[i].text);
    EXPECT_EQ(sent.outcome, gateway::SendOutcome::Delivered);
    // The driver answers ENQ, telegram and EOT at once, at the scenario's time.
    EXPECT_EQ(sent.startMs, gateway_->StartMs() + 2000 + 500 * i);
    EXPECT_EQ(sent.endMs, sent.startMs);
    for (const auto &[address, value] : steps[i].changes) expected[address] = value;
    EXPECT_EQ(Values(), expected);
  }

  // Each telegram is traced once, in the order it arrived.
  std::vector<std::string> traced;
  for (const tovpro::LogLine &line : tovpro::CapturedLog()) {
    if (line.level == 8) traced.push_back(line.text);
  }
  std::vector<std::string> expectedTrace;
  for (const TelegramStep &step : steps) {
    expectedTrace.push_back(std::string("RUZEV9>Analysis Message  ") + step.text + "  .");
  }
  EXPECT_THAT(traced, ElementsAreArray(expectedTrace));
  // Nothing went back to the gateway but the answers of the link.
  EXPECT_TRUE(ReceivedTexts().empty());
}

// ---- out of the poll cycle and back ------------------------------------------------

TEST_F(TelegramStoryTest, StationLeavesThePollCycleAndComesBackWithASectorPoll) {
  WriteFile("ruzEV901.INT",
            "MK7022= 017\n"
            "POLLING_TIME=30\n"
            "SECTOR_POLLING_TIME=15\n"
            "STATION= 002:A ZWL\n"
            "STATION= 003:C W\n");
  WriteFile("Config01.INT",
            "[ZoneM]\n"
            "Bit0 = M0001\n"
            "Bit1 = M0004\n");
  ASSERT_EQ(ColdStart(), RESULT_DONE);
  Declare({"002", "Z0021234ZoneM", "W0021234ZoneM", "W0031234ZoneM"});
  StartGateway();
  DriverInstance *instance = Instance();

  // The first cycle polls both stations.
  ASSERT_TRUE(world_->RunUntil([&] { return instance->pollPending.load() == 0; }, 300000));
  EXPECT_THAT(ReceivedTexts(),
              ElementsAre("Z0020000R5355", "Z0020000R5352", "W0020000R5355", "W0020000R5352",
                          "L0020000R5355", "L0020000R5352", "W0030000R5355", "W0030000R5352"));

  // M4446: the station is out of the cycle and is sent the R0086 request.
  std::size_t seen = ReceivedTexts().size();
  gateway::SentTelegram out = Deliver("Z0020000M4446");
  EXPECT_EQ(out.outcome, gateway::SendOutcome::Delivered);
  ASSERT_TRUE(world_->RunUntil([&] { return ReceivedTexts().size() > seen; }, 20000));
  std::vector<gateway::ReceivedText> received = gateway_->Received();
  EXPECT_EQ(received.back().text, "Z0020000R0086");
  EXPECT_EQ(received.back().text.size(), 13u);
  EXPECT_TRUE(received.back().valid);
  // The request waits for the M4446 telegram's own acknowledgement (looked
  // at every kReceptionCheckMs), then the 2000 ms pause before the ENQ.
  EXPECT_GE(received.back().timeMs, out.endMs + 2000);
  EXPECT_LE(received.back().timeMs, out.endMs + kReceptionCheckMs + 2000 + kPurgeReadMs);
  EXPECT_EQ(instance->stations[0].pollEnabled.load(), 0);
  EXPECT_EQ(instance->stations[1].pollEnabled.load(), 1);
  EXPECT_EQ(Value(ids_["002"]), 2);  // M4446 decodes to state 2

  // A silence of more than 5 s loses the line; when it comes back, a new
  // cycle starts pollingTime seconds later and skips station 002.
  world_->RunFor(1000);
  seen = ReceivedTexts().size();
  gateway_->SetSilent(true);
  ASSERT_TRUE(world_->RunUntil([&] { return instance->commOk.load() == 0; }, 10000));
  EXPECT_EQ(instance->pollPending.load(), 1);
  const std::size_t writesWhenSilent = sim::WriteTimes(Far()).size();
  gateway_->SetSilent(false);
  ASSERT_TRUE(world_->RunUntil([&] { return instance->pollPending.load() == 0; }, 300000));
  received = gateway_->Received();
  ASSERT_EQ(received.size(), seen + 2);
  EXPECT_EQ(received[seen].text, "W0030000R5355");
  EXPECT_EQ(received[seen + 1].text, "W0030000R5352");
  // pollingTime after the first bytes that end the silence, then the pause
  // before the ENQ: skipping 002 costs no time.
  const std::vector<uint64_t> writes = sim::WriteTimes(Far());
  ASSERT_GT(writes.size(), writesWhenSilent);
  EXPECT_THAT(received[seen].timeMs, AtOrPurgesAfter(writes[writesWhenSilent] + 30000 + 2000, 1));

  // Bits reported between the cycles: both types of 002 and station 003.
  for (const char *text : {"Z0021234M0001", "W0021234M0001", "W0031234M0001"}) {
    EXPECT_EQ(Deliver(text).outcome, gateway::SendOutcome::Delivered) << text;
  }
  EXPECT_EQ(Value(ids_["Z0021234ZoneM"]), 1);
  EXPECT_EQ(Value(ids_["W0021234ZoneM"]), 1);
  EXPECT_EQ(Value(ids_["W0031234ZoneM"]), 1);
  // The station answers the sector poll of its W type with a new sensor bit.
  ASSERT_TRUE(gateway_->SetStates("002", 'W', {"W0021234M0004"}));

  // M443C: back in the cycle, and a sector poll of all three types.
  seen = ReceivedTexts().size();
  const std::size_t writesBefore = tovpro::GateWrites().size();
  gateway::SentTelegram back = Deliver("Z0020000M443C");
  EXPECT_EQ(back.outcome, gateway::SendOutcome::Delivered);
  EXPECT_EQ(instance->stations[0].pollEnabled.load(), 1);
  EXPECT_EQ(Value(ids_["002"]), 1);  // M443C decodes to state 1
  // The station's three types, in order, one poll pair each: each step is
  // two exchanges after 2000 ms pauses and the reply seen at the first
  // one-second look; a fourth step only closes the poll.
  world_->RunUntil([&] { return ReceivedTexts().size() >= seen + 6; }, 30000);
  EXPECT_THAT(TextsFrom(seen), ElementsAre("Z0020000R5355", "Z0020000R5352", "W0020000R5355",
                                           "W0020000R5352", "L0020000R5355", "L0020000R5352"));
  received = gateway_->Received();
  ASSERT_EQ(received.size(), seen + 6);
  const uint64_t sectorTimes[] = {2000, 4000, 7000, 9000, 12000, 14000};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_THAT(received[seen + i].timeMs, AtOrPurgesAfter(back.endMs + sectorTimes[i], i + 1))
        << received[seen + i].text;
    EXPECT_TRUE(received[seen + i].valid);
  }
  ASSERT_TRUE(
      world_->RunUntil([&] { return instance->stations[0].sectorTypeIndex.load() == 0; }, 10000));
  EXPECT_THAT(world_->Now(), AtOrPurgesAfter(back.endMs + 15000, 6));
  // Each step clears the bit gates of its type of this station first; the W
  // step's answer then sets the new bit. Station 003 keeps its bits.
  EXPECT_THAT(WritesTo("Z0021234ZoneM", writesBefore), ElementsAre(0));
  EXPECT_THAT(WritesTo("W0021234ZoneM", writesBefore), ElementsAre(0, 2));
  EXPECT_THAT(WritesTo("W0031234ZoneM", writesBefore), ElementsAre());
  EXPECT_EQ(Value(ids_["W0031234ZoneM"]), 1);
  // Nothing more follows: the sector poll is over and the cycle idle.
  world_->RunFor(60000);
  EXPECT_EQ(ReceivedTexts().size(), seen + 6);
  EXPECT_EQ(instance->stations[0].sectorTypeIndex.load(), 0);
}

}  // namespace
}  // namespace tarvo::testing
