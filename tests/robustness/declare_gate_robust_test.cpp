// Gate declarations against random address strings: the seven forms and
// their near misses, format directives, bytes beyond ASCII, names around the
// longest the bit-gate map can keep and far beyond, on random gate types and
// ids. Whatever the host declares, the driver answers 0 or 1, writes the
// block's out fields only when it answers 0, names a kind that fits the
// address, and keeps the bit-gate map to bit gates.
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/maps.h"
#include "gates/gate_requests.h"
#include "instance/instance.h"
#include "robust_support.h"
#include "tovpro.h"

namespace {

using robust::Findings;
using robust::Rng;

constexpr uint8_t kClient = 7;
constexpr int kInstanceNumber = 3;
// Host gates with these ids exist, so the driver's puts to them are recorded.
constexpr uint32_t kHostGates = 60;

const std::vector<std::string> kStations = {"001", "250", "017"};
// 191 characters behind an 8-character prefix fill the bit-gate map's 199 exactly; 192 do not.
const std::string kLongFitting = std::string(190, 'L') + "M";
const std::string kLongTooLong = std::string(191, 'L') + "M";
const std::string kLongCommand = std::string(191, 'L') + "C";
const std::vector<std::string> kMSections = {"ZoneM", "Zone1M", kLongFitting, kLongTooLong};
const std::vector<std::string> kCSections = {"CmdC", "GapC", kLongCommand};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

tarvo::TextString Name(const std::string &text) {
  return tarvo::TextString::From(text).value();
}

class DeclareGateRobustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tovpro::Reset();
    tovpro::LogToCapture();
    instance_->clientId = kClient;
    instance_->instanceNumber = kInstanceNumber;
    for (const std::string &address : kStations) {
      const int index = instance_->stationCount++;
      std::memcpy(instance_->stationAddresses[index], address.data(), 3);
      std::memcpy(instance_->stations[index].address, address.c_str(), 4);
      instance_->stations[index].panelType = 'A';
    }
    instance_->mSections = new tarvo::MSectionMap();
    instance_->cSections = new tarvo::CSectionMap();
    instance_->bitGates = new tarvo::BitGateMap();
    for (const std::string &name : kMSections) (*instance_->mSections)[Name(name)];
    for (const std::string &name : kCSections)
      (*instance_->cSections)[Name(name)][0] = Name("Q0001");
    tarvo::SetColdStartStage(instance_.get(), tarvo::kStageRunning);
    for (uint32_t id = 1; id <= kHostGates; ++id) {
      tovpro::DeclareGate(kInstanceNumber, "host gate " + std::to_string(id), 0, 1.0);
    }
  }

  void TearDown() override {
    tarvo::DestroyConfigMaps(instance_.get());
    tovpro::Reset();
  }

  std::string BitPrefix(Rng &rng) {
    std::string prefix(1, rng.CharOf("GKLPSTWZ"));
    prefix += rng.StringOf("0123456789", 3);
    return prefix + rng.StringOf("0123456789ABCDEFabcdef", 4);
  }

  std::string Address(Rng &rng) {
    static const std::vector<std::string> fixed = {
        "COMM",    "CBUS",     "TIME",     "comm",          "COMM ",         "CBUS\t",
        "TIM",     "TIMEX",    "001",      "0011234",       "2501",          "1234567",
        "00",      "0",        "",         "123456",        "12345678",      "W0011A2F",
        "%s%n",    "%n%n%n%n", "%s%s%s%s", "%999999999d%s", "%x%p%c%ls%hhn", "W0011A2F%s%nM",
        "001%s%n", "\xFF\xFE", "\x80M",    "COMM\x80"};
    switch (rng.Below(10)) {
      case 0:
      case 1:
        return rng.Pick(fixed);
      case 2:
      case 3:
        return BitPrefix(rng) + (rng.Percent(60) ? rng.Pick(kMSections) : rng.Pick(kCSections));
      case 4: {
        // A bit address with one character wrong.
        std::string address = BitPrefix(rng) + rng.Pick(kMSections);
        address[rng.Below(static_cast<uint32_t>(address.size()))] =
            rng.Percent(50) ? rng.CharOf("XGg %/M") : static_cast<char>(rng.Between(1, 255));
        return address;
      }
      case 5:
        return rng.StringOf("0123456789", rng.Between(1, 9));
      case 6: {
        std::string address;
        const int length = rng.Between(1, 20);
        for (int i = 0; i < length; ++i) address.push_back(static_cast<char>(rng.Between(1, 255)));
        return address;
      }
      case 7: {
        // Long, around the map's limit or far past it.
        const int length = rng.Percent(70) ? rng.Between(195, 205) : rng.Between(1000, 70000);
        std::string address = rng.Percent(50) ? BitPrefix(rng) : rng.Pick(kStations);
        address.append(static_cast<std::size_t>(length), rng.CharOf("LM%sn"));
        if (rng.Percent(50)) address.back() = 'M';
        return address;
      }
      default:
        return rng.Pick(fixed) + rng.Pick(fixed);
    }
  }

  static int32_t GateType(Rng &rng) {
    static const std::vector<int32_t> odd = {-1, 1, 2, 4, 6, 8, 67, INT_MIN, INT_MAX};
    if (rng.Percent(75)) return rng.Pick(std::vector<int32_t>{0, 5, 7});
    return rng.Percent(70) ? rng.Pick(odd) : static_cast<int32_t>(rng.Next());
  }

  static uint32_t GateId(Rng &rng) {
    if (rng.Percent(80)) return rng.Between(1, static_cast<int>(kHostGates) + 5);
    return rng.Pick(std::vector<uint32_t>{0, 0xFFFFFFFFu, rng.Next()});
  }

  // Whether kind is one of the seven and fits the address and gate type.
  void CheckKind(const std::string &address, int32_t gateType, int32_t kind, Findings *findings) {
    const std::string section = address.size() >= 8 ? address.substr(8) : std::string();
    switch (kind) {
      case KIND_COMM:
        findings->Expect(address == "COMM", "KIND_COMM only for COMM");
        break;
      case KIND_CBUS:
        findings->Expect(address == "CBUS", "KIND_CBUS only for CBUS");
        break;
      case KIND_TIME:
        findings->Expect(address == "TIME" && gateType == 7, "KIND_TIME only for TIME of type 7");
        break;
      case KIND_STATION: {
        bool declared = false;
        for (const std::string &station : kStations) {
          declared = declared || address.compare(0, 3, station) == 0;
        }
        findings->Expect(declared, "KIND_STATION only for a declared station's address");
        break;
      }
      case KIND_BIT:
        findings->Expect(address.size() <= tarvo::TextString::kMaxLength &&
                             instance_->mSections->count(std::string_view(section)) == 1,
                         "KIND_BIT only for an M-section, within what the map keeps");
        break;
      case KIND_COMMAND:
        findings->Expect(instance_->cSections->count(std::string_view(section)) == 1,
                         "KIND_COMMAND only for a C-section");
        break;
      case KIND_SENSOR: {
        bool digits = address.size() == 7;
        for (char c : address) digits = digits && IsDigit(c);
        findings->Expect(digits, "KIND_SENSOR only for seven digits");
        break;
      }
      default:
        findings->Expect(false, "kind " + std::to_string(kind) + " is one of the seven");
    }
  }

  void DeclareAndCheck(Rng &rng, Findings *findings, std::string *input) {
    const std::string address = Address(rng);
    const bool nullAddress = rng.Percent(2);
    GateDefinition definition;
    std::memset(&definition, 0xA5, sizeof definition);
    definition.addressString = nullAddress ? nullptr : address.c_str();
    definition.gateId = GateId(rng);
    definition.gateType = GateType(rng);
    const GateDefinition before = definition;
    *input += (nullAddress ? std::string("(null)") : address) + " | type " +
              std::to_string(definition.gateType) + " | id " + std::to_string(definition.gateId) +
              "\n";

    const std::size_t logBefore = tovpro::CapturedLog().size();
    const std::size_t writesBefore = tovpro::GateWrites().size();
    const std::size_t mapBefore = instance_->bitGates->Size();
    DriverRequest request{instance_.get(), REQ_DECLARE_GATE, kInstanceNumber, 0, &definition};
    const int result = tarvo::DeclareGate(&request);

    const std::vector<tovpro::LogLine> logAll = tovpro::CapturedLog();
    const std::vector<tovpro::GateWrite> writesAll = tovpro::GateWrites();
    const std::vector<tovpro::GateWrite> writes(writesAll.begin() + writesBefore, writesAll.end());
    const bool validType = before.gateType == 0 || before.gateType == 5 || before.gateType == 7;
    findings->Expect(result == 0 || result == 1, "result " + std::to_string(result) + " is 0 or 1");

    if (result != 0) {
      findings->Expect(std::memcmp(&definition, &before, sizeof definition) == 0,
                       "a refused declaration leaves the whole block as it was");
      findings->Expect(writes.empty(), "a refused declaration puts no value");
      findings->Expect(instance_->bitGates->Size() == mapBefore,
                       "a refused declaration adds no bit gate");
      if (validType && !nullAddress) {
        findings->Expect(
            logAll.size() == logBefore + 1 &&
                logAll.back().text == "DAZI9> Parse failed. Invalid GAS : " + address + "." &&
                logAll.back().level == 32,
            "the refused address is logged as text");
      } else {
        findings->Expect(logAll.size() == logBefore,
                         "a refused gate type or missing address is not logged");
      }
      return;
    }

    findings->Expect(!nullAddress && validType, "only a valid type and address are accepted");
    findings->Expect(logAll.size() == logBefore, "an accepted declaration logs nothing");
    findings->Expect(
        definition.addressString == before.addressString && definition.gateId == before.gateId &&
            definition.gateType == before.gateType && definition.unused12 == before.unused12,
        "the in fields are not written");
    findings->Expect(definition.outZero == 0 && definition.outGateId == before.gateId &&
                         definition.outAllOnes == -1,
                     "out fields 0, the gate id and -1");
    const int32_t width = before.gateType == 0   ? 16
                          : before.gateType == 5 ? 32
                                                 : before.outValueWidth;
    findings->Expect(definition.outValueWidth == width, "value width fits the gate type");
    if (nullAddress) return;
    CheckKind(address, before.gateType, definition.addressKind, findings);

    const bool valued =
        definition.addressKind == KIND_BIT || definition.addressKind == KIND_COMMAND;
    for (const tovpro::GateWrite &write : writes) {
      findings->Expect(valued && write.gateId == before.gateId && write.value == 0.0 &&
                           write.clientId == kClient,
                       "only a bit or command gate is put, to 0, by the instance's client");
    }
    if (valued && before.gateId >= 1 && before.gateId <= kHostGates) {
      findings->Expect(writes.size() == 1, "a bit or command gate starts at 0");
    }
    if (definition.addressKind == KIND_BIT) {
      const auto first = firstBitAddress_.try_emplace(before.gateId, address).first;
      const std::optional<tarvo::TextString> stored = instance_->bitGates->Find(before.gateId);
      findings->Expect(stored.has_value() && stored->view() == first->second,
                       "the bit-gate map keeps the id's first address");
    } else {
      findings->Expect(instance_->bitGates->Size() == mapBefore,
                       "only a bit gate enters the bit-gate map");
    }
  }

  std::unique_ptr<tarvo::DriverInstance> instance_ = std::make_unique<tarvo::DriverInstance>();
  std::map<uint32_t, std::string> firstBitAddress_;
};

TEST_F(DeclareGateRobustTest, RandomAddressesAreClassifiedOrRefused) {
  int reported = 0;
  for (uint32_t seed : robust::CaseSeeds(0xDEC1000, 100)) {
    Rng rng(seed);
    // Each case declares into the same map, so repeated ids meet earlier ones.
    std::string input;
    Findings findings;
    for (int n = 0; n < 80 && findings.Empty(); ++n) {
      tovpro::ClearCapturedLog();
      DeclareAndCheck(rng, &findings, &input);
    }
    if (robust::Report(seed, findings, "(address | type | id, the last one failed)\n" + input) &&
        ++reported == robust::kMaxReportedCases) {
      break;
    }
  }
}

}  // namespace
