// The example installation's demo story on virtual time: the driver cold
// started from the example files with the example gates, the gateway playing
// examples/demo01.scenario, and the host's command written when the file
// says. The gates must go through the story's values and end where it says,
// and the command must reach the gateway and be answered.
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scenario.h"
#include "scenario_fixture.h"

namespace tarvo::testing {
namespace {

using ::testing::IsSupersetOf;

std::string ReadExample(const std::string &name) {
  std::ifstream file(std::string(TARVO_EXAMPLES_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_TRUE(file.good() || file.eof()) << name;
  return text.str();
}

class DemoStoryTest : public ScenarioFixture {
 protected:
  struct HostWrite {
    uint64_t atMs;
    std::string gate;
    uint16_t bits;
  };

  // The gates of gates01.txt, as ezohost declares them.
  void DeclareExampleGates() {
    std::istringstream in(ReadExample("gates01.txt"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string address;
      int type = 0;
      if (!(words >> address) || address[0] == '#') continue;
      words >> type;
      Declare(address, type);
    }
  }

  void Declare(const std::string &address, int type) {
    GateDefinition definition{};
    definition.addressString = address.c_str();
    definition.gateId = tovpro::DeclareGate(1, address, type);
    definition.gateType = type;
    definition.addressKind = -1;
    ASSERT_EQ(Request(REQ_DECLARE_GATE, &definition), RESULT_DONE) << address;
    ids_[address] = definition.gateId;
    kinds_[address] = definition.addressKind;
  }

  // The host's lines of the scenario: "host MS write GATE BITS".
  static std::vector<HostWrite> HostWrites(const std::string &scenario) {
    std::vector<HostWrite> writes;
    std::istringstream in(scenario);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string host, write, gate;
      uint64_t at = 0;
      unsigned bits = 0;
      if (words >> host >> at >> write >> gate >> bits && host == "host" && write == "write") {
        writes.push_back({at, gate, static_cast<uint16_t>(bits)});
      }
    }
    return writes;
  }

  int WriteCommand(const HostWrite &write) {
    // The value is the 16-bit word at offset 2 of the host's record.
    std::array<uint8_t, 8> record{};
    std::memcpy(record.data() + 2, &write.bits, 2);
    GateAccess access{};
    access.addressString = write.gate.c_str();
    access.addressKind = kinds_.at(write.gate);
    access.value = record.data();
    return Request(REQ_WRITE_GATE, &access);
  }

  // The values a gate went through: every write that changed it.
  std::vector<double> Changes(const std::string &address) const {
    std::vector<double> values;
    double last = 0;
    for (const tovpro::GateWrite &write : tovpro::GateWrites()) {
      if (write.gateId != ids_.at(address) || write.value == last) continue;
      values.push_back(write.value);
      last = write.value;
    }
    return values;
  }

  void RunTo(uint64_t offsetMs) {
    const uint64_t target = gateway_->StartMs() + offsetMs;
    if (world_->Now() < target) world_->RunFor(target - world_->Now());
  }

  std::map<std::string, uint32_t> ids_;
  std::map<std::string, int32_t> kinds_;
};

TEST_F(DemoStoryTest, TheExampleStoryEndsWithItsGateValuesAndTheCommandAnswered) {
  WriteFile("ruzEV901.INT", ReadExample("ruzEV901.INT"));
  WriteFile("Config01.INT", ReadExample("Config01.INT"));
  ASSERT_EQ(ColdStart(), RESULT_DONE);
  DeclareExampleGates();
  // The sensor's own gate, which the example gate list leaves out.
  Declare("0020001", 0);

  const std::string scenario = ReadExample("demo01.scenario");
  gateway::Config config = GatewayConfig();
  gateway::ScenarioReader reader(config);
  std::string error;
  ASSERT_TRUE(reader.Read(scenario, "demo01.scenario", error)) << error;
  reader.Finish();
  const std::vector<HostWrite> writes = HostWrites(scenario);
  ASSERT_EQ(writes.size(), 1u);
  StartGateway(std::move(config));

  for (const HostWrite &write : writes) {
    RunTo(write.atMs);
    EXPECT_EQ(WriteCommand(write), RESULT_DONE) << write.gate;
  }
  // The story's minute; the first poll cycle (POLLING_TIME 60) starts later.
  RunTo(58000);

  std::vector<std::string> sent;
  for (const gateway::SentTelegram &telegram : gateway_->Sent()) {
    sent.push_back(telegram.text);
    EXPECT_EQ(telegram.outcome, gateway::SendOutcome::Delivered) << telegram.text;
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"W0020001M0046", "W0020001M0001", "W0020001M0101",
                                            "Z0030000M633A", "W0030001M0003", "W0020001M0102",
                                            "W0030000M0085", "Z0030000M383C",
                                            // the command's answers
                                            "W0020001M0002", "W0020001M000B",
                                            // out of the cycle and back; the sector poll's answers
                                            "Z0050000M4446", "Z0050000M443C", "Z0050000N533B",
                                            "Z0050000M383C", "W0050000N533B"}));
  EXPECT_THAT(ReceivedTexts(),
              IsSupersetOf({"W0020001Q0001", "Z0050000R0086", "Z0050000R5352", "W0050000R5352"}));

  const std::map<std::string, std::vector<double>> changes = {
      // alarm, then M0001 and M0101 read as sensor state 4, then normal
      {"0020001", {2, 4, 1}},
      // zone alarm set, cleared by the command's answer
      {"W0020001ZoneM", {1, 0}},
      {"W0020001DoorM", {1, 0}},
      // zone fault set, cleared by the zone reset
      {"W0030001ZoneM", {2, 0}},
      {"003", {3, 1}},
      {"005", {2, 1}},
      {"002", {}},
      {"CBUS", {}},
  };
  for (const auto &[address, values] : changes) {
    EXPECT_EQ(Changes(address), values) << address;
  }
}

}  // namespace
}  // namespace tarvo::testing
