// Gate declarations on a running instance with three stations and a few
// sections, and what the driver owes every declaration: the answer 0 or 1,
// the block's out fields written only when it answers 0, a kind (only the
// KIND_* values) that fits the address, and a bit-gate map that keeps only
// bit gates. Shared by the seeded robustness test and the fuzz target.
#pragma once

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

namespace robust {

// The bench makes this the instance's client id, and DeclareAndCheck expects every recorded put to
// carry it.
inline constexpr uint8_t kDeclareClient = 7;
// One number serves as the instance's own number, as the instance of every declare request and as
// the instance the host gates are declared on.
inline constexpr int kDeclareInstance = 3;
// Host gates with these ids exist, so the driver's puts to them are recorded.
inline constexpr uint32_t kHostGates = 60;

// Each is copied into both station tables; CheckKind accepts KIND_STATION only for an address
// whose first three characters are one of these.
inline const std::vector<std::string> kDeclareStations = {"001", "250", "017"};
// 191 characters behind an 8-character prefix fill the bit-gate map's 199 exactly; 192 do not.
inline const std::string kLongFitting = std::string(190, 'L') + "M";
// One character more than kLongFitting: behind the 8-character prefix the address has 200
// characters, so it is too long for the bit-gate map even though the section exists in the M map.
inline const std::string kLongTooLong = std::string(191, 'L') + "M";
// Same 192-character length, but ending in C, so it is registered as a C-section.
inline const std::string kLongCommand = std::string(191, 'L') + "C";
// The constructor gives each name an empty entry in the M map.
inline const std::vector<std::string> kDeclareMSections = {"ZoneM", "Zone1M", kLongFitting,
                                                           kLongTooLong};
// The constructor maps bit 0 to code Q0001 in each of these.
inline const std::vector<std::string> kDeclareCSections = {"CmdC", "GapC", kLongCommand};

// Compares against ASCII '0' to '9' only, so bytes above 0x7F, negative as char, are never digits.
inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

inline tarvo::TextString Name(const std::string &text) {
  return tarvo::TextString::From(text).value();
}

// One bench serves many declarations in turn: the maps and firstBitAddress_ carry over between
// calls, so a repeated gate id meets what an earlier call left.
class DeclareBench {
 public:
  // Reset and capture come first so that nothing logged while the bench is built escapes the
  // captured log.
  DeclareBench() {
    tovpro::Reset();
    tovpro::LogToCapture();
    instance_->clientId = kDeclareClient;
    instance_->instanceNumber = kDeclareInstance;
    for (const std::string &address : kDeclareStations) {
      // The post-increment hands out slots 0, 1, 2 in list order.
      const int index = instance_->stationCount++;
      // Three bytes only, no terminator, into the short address table.
      std::memcpy(instance_->stationAddresses[index], address.data(), 3);
      // Four bytes from c_str() take the terminating zero along.
      std::memcpy(instance_->stations[index].address, address.c_str(), 4);
      instance_->stations[index].panelType = 'A';
    }
    instance_->mSections = new tarvo::MSectionMap();
    instance_->cSections = new tarvo::CSectionMap();
    instance_->bitGates = new tarvo::BitGateMap();
    // operator[] creates an empty section for each name.
    for (const std::string &name : kDeclareMSections) (*instance_->mSections)[Name(name)];
    for (const std::string &name : kDeclareCSections)
      (*instance_->cSections)[Name(name)][0] = Name("Q0001");
    tarvo::SetColdStartStage(instance_.get(), tarvo::kStageRunning);
    // Declared after the instance is set up; DeclareAndCheck only requires a put for ids in
    // 1..kHostGates.
    for (uint32_t id = 1; id <= kHostGates; ++id) {
      tovpro::DeclareGate(kDeclareInstance, "host gate " + std::to_string(id), 0, 1.0);
    }
  }

  // Frees the three maps allocated in the constructor and resets the shared tovpro state;
  // instance_ itself goes with the unique_ptr.
  ~DeclareBench() {
    tarvo::DestroyConfigMaps(instance_.get());
    tovpro::Reset();
  }
  // Not copyable: each copy's destructor would free the same maps and reset tovpro again.
  DeclareBench(const DeclareBench &) = delete;
  DeclareBench &operator=(const DeclareBench &) = delete;

  // Whether kind is one of the seven and fits the address and gate type.
  void CheckKind(const std::string &address, int32_t gateType, int32_t kind, Findings *findings) {
    // The section is what follows the 8-character prefix, e.g. "W0011A2FZoneM" gives "ZoneM";
    // shorter addresses give an empty name, which matches no section.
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
        for (const std::string &station : kDeclareStations) {
          // compare(0, 3, ...) checks only the first three characters, so "2501" counts as station
          // 250's address.
          declared = declared || address.compare(0, 3, station) == 0;
        }
        findings->Expect(declared, "KIND_STATION only for a declared station's address");
        break;
      }
      case KIND_BIT:
        // For kLongTooLong the section is found but the 200-character address exceeds kMaxLength,
        // so it must not be a bit gate.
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

  // Declares the address (none when nullAddress) with the gate id and type
  // and checks the answer; input gets a line that shows the declaration.
  void DeclareAndCheck(const std::string &address, bool nullAddress, uint32_t gateId,
                       int32_t gateType, Findings *findings, std::string *input) {
    GateDefinition definition;
    // The 0xA5 fill gives every byte a known value, so memcmp against the copy detects any write
    // and an unwritten out field cannot pass as zero.
    std::memset(&definition, 0xA5, sizeof definition);
    definition.addressString = nullAddress ? nullptr : address.c_str();
    definition.gateId = gateId;
    definition.gateType = gateType;
    // Snapshot taken after the in fields are set; a refused declaration must match it.
    const GateDefinition before = definition;
    *input += (nullAddress ? std::string("(null)") : address) + " | type " +
              std::to_string(definition.gateType) + " | id " + std::to_string(definition.gateId) +
              "\n";

    // Sizes before the call, so that only entries this declaration adds are judged.
    const std::size_t logBefore = tovpro::CapturedLog().size();
    const std::size_t writesBefore = tovpro::GateWrites().size();
    const std::size_t mapBefore = instance_->bitGates->Size();
    DriverRequest request{instance_.get(), REQ_DECLARE_GATE, kDeclareInstance, 0, &definition};
    const int result = tarvo::DeclareGate(&request);

    const std::vector<tovpro::LogLine> logAll = tovpro::CapturedLog();
    const std::vector<tovpro::GateWrite> writesAll = tovpro::GateWrites();
    const std::vector<tovpro::GateWrite> writes(writesAll.begin() + writesBefore, writesAll.end());
    // Only types 0, 5 and 7 count as valid; any other type must be refused.
    const bool validType = before.gateType == 0 || before.gateType == 5 || before.gateType == 7;
    findings->Expect(result == 0 || result == 1, "result " + std::to_string(result) + " is 0 or 1");

    if (result != 0) {
      findings->Expect(std::memcmp(&definition, &before, sizeof definition) == 0,
                       "a refused declaration leaves the whole block as it was");
      findings->Expect(writes.empty(), "a refused declaration puts no value");
      findings->Expect(instance_->bitGates->Size() == mapBefore,
                       "a refused declaration adds no bit gate");
      // A valid type and a present address that are still refused produce exactly one level 32
      // line quoting the address.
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
    // Type 0 gives 16, type 5 gives 32; for type 7 the field must keep its fill value, i.e. stay
    // unwritten.
    const int32_t width = before.gateType == 0   ? 16
                          : before.gateType == 5 ? 32
                                                 : before.outValueWidth;
    findings->Expect(definition.outValueWidth == width, "value width fits the gate type");
    // Without an address no kind can be checked; accepting one was already reported above.
    if (nullAddress) return;
    CheckKind(address, before.gateType, definition.addressKind, findings);

    const bool valued =
        definition.addressKind == KIND_BIT || definition.addressKind == KIND_COMMAND;
    // Any put must come from a bit or command gate, to this gate id, with value 0 and the
    // instance's client.
    for (const tovpro::GateWrite &write : writes) {
      findings->Expect(valued && write.gateId == before.gateId && write.value == 0.0 &&
                           write.clientId == kDeclareClient,
                       "only a bit or command gate is put, to 0, by the instance's client");
    }
    // Ids outside 1..kHostGates name no host gate, so for them a missing put is not required.
    if (valued && before.gateId >= 1 && before.gateId <= kHostGates) {
      findings->Expect(writes.size() == 1, "a bit or command gate starts at 0");
    }
    if (definition.addressKind == KIND_BIT) {
      // try_emplace keeps the first address seen for an id: if id 5 was declared with
      // "W0011A2FZoneM" and later with another bit address, the map must still give
      // "W0011A2FZoneM".
      const auto first = firstBitAddress_.try_emplace(before.gateId, address).first;
      const std::optional<tarvo::TextString> stored = instance_->bitGates->Find(before.gateId);
      findings->Expect(stored.has_value() && stored->view() == first->second,
                       "the bit-gate map keeps the id's first address");
    } else {
      // Any accepted declaration of another kind must leave the bit-gate map's size unchanged.
      findings->Expect(instance_->bitGates->Size() == mapBefore,
                       "only a bit gate enters the bit-gate map");
    }
  }

  std::unique_ptr<tarvo::DriverInstance> instance_ = std::make_unique<tarvo::DriverInstance>();
  // First bit address per gate id, over every declaration this bench has checked.
  std::map<uint32_t, std::string> firstBitAddress_;
};

}  // namespace robust
