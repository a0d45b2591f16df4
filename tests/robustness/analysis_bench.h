// Telegram analysis on an instance whose stations, sections and host gates a
// text can reach, and what analysis may do with a text: write states (1 to 6)
// only into the state gates the text names, only this text's bits into the
// declared bit gates, never an undeclared gate, and post work only for a
// station that exists. Shared by the seeded robustness test and the fuzz
// target.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/maps.h"
#include "engine/messages.h"
#include "instance/instance.h"
#include "link/iso1745.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "robust_support.h"
#include "telegram/analysis.h"
#include "tovpro.h"

namespace robust {

inline constexpr uint8_t kClient = 5;
inline constexpr int kInstanceNumber = 3;
inline constexpr int kOtherInstanceNumber = 4;
inline constexpr char kGateway[] = "900";

inline constexpr std::size_t kTextLength = tarvo::kTelegramTextLength;

// The stations: a duplicate address (the first one counts) and one whose
// address is also the gateway's.
struct StationSetup {
  const char *address;
  char panel;
};
inline const std::vector<StationSetup> kStations = {{"001", 'C'}, {"002", 'A'}, {"017", 'C'},
                                                    {"255", 'A'}, {"002", 'C'}, {"900", 'A'}};

inline const std::vector<std::string> kTextStations = {"001", "002", "017", "255", "900", "123"};
inline const std::vector<std::string> kSensorFields = {
    "0001", "0500", "1234", "A100", "B800", "00A1", "E200", "B900", "A101", "D800", "0000"};
inline const std::vector<std::string> kMSections = {"ZoneM", "Zone1M", "AlarmM", "FaultZoneM",
                                                    "XM"};
inline const std::vector<std::string> kSectionCodes = {"M0001", "N0010", "M3A3A", "M0085",
                                                       "Q1234", "M4446", "M443C", "U00FF"};
inline const std::vector<std::string> kMeaningfulCodes = {
    "N533B", "M533B", "M0085", "M4446", "M443C", "M3C3D", "N3C3D", "Q3656", "U3656", "M633A",
    "R383C", "M643C", "M3A3A", "N0500", "M0600", "N3c46", "q3c3d", "M5C00", "U0081", "N3C3C"};
// Bit-gate prefixes are built from these; texts often start with one of them.
inline const std::vector<char> kPrefixLetters = {'W', 'Z', 'L', 'K'};
inline const std::vector<std::string> kPrefixStations = {"001", "017", "002"};
inline const std::vector<std::string> kPrefixFields = {"0001", "A100", "B800", "00A1",
                                                       "E200", "A1FF", "B8c0", "0000"};

// Text bytes: what telegrams are made of, plus junk. No zero byte: a text cut
// by one is the subject of its own test below.
inline constexpr char kTextAlphabet[] =
    "0123456789ABCDEFabcdefMNQRUZWLSGPKmnqru %/-\x01\x03\x7F\x80\xA5\xFF";
inline constexpr std::string_view kTextBytes(kTextAlphabet, sizeof kTextAlphabet - 1);

enum class GateRole { Station, Sensor, Cbus, Bit, Never };

struct HostGate {
  std::string address;
  GateRole role;
  std::string section;  // Bit: the M-section it belongs to
};

// A bit field as the driver reads it from a gate, when the value is an exact
// 32-bit pattern; nothing for values whose reading is a matter of rounding.
inline std::optional<uint32_t> BitsOf(double value) {
  if (!std::isfinite(value) || value != std::trunc(value)) return std::nullopt;
  if (value < -2147483648.0 || value >= 4294967296.0) return std::nullopt;
  if (value < 0) return static_cast<uint32_t>(static_cast<int32_t>(value));
  return static_cast<uint32_t>(value);
}

inline bool IsInt32(double value) {
  return std::isfinite(value) && value == std::trunc(value) && value >= -2147483648.0 &&
         value <= 2147483647.0;
}

class AnalysisBench {
 public:
  AnalysisBench() {
    platform::EnsureMessageQueue();
    instance_->commThreadId = platform::CurrentThreadId();
    instance_->clientId = kClient;
    instance_->instanceNumber = kInstanceNumber;
    std::memcpy(instance_->gatewayAddress, kGateway, 4);
    for (const StationSetup &setup : kStations) {
      const int index = instance_->stationCount++;
      tarvo::StationRecord &station = instance_->stations[index];
      std::memcpy(station.address, setup.address, 4);
      std::memcpy(instance_->stationAddresses[index], setup.address, 3);
      station.panelType = setup.panel;
      std::strcpy(station.telegramTypes, "ZWLSGPK");
      station.typeCount = 7;
    }
    instance_->mSections = new tarvo::MSectionMap();
    instance_->cSections = new tarvo::CSectionMap();
    instance_->bitGates = new tarvo::BitGateMap();
    (*instance_->cSections)[Name("CmdC")][0] = Name("M0001");
  }

  ~AnalysisBench() {
    instance_->runtime = nullptr;
    tarvo::DestroyConfigMaps(instance_.get());
    tovpro::Reset();
  }
  AnalysisBench(const AnalysisBench &) = delete;
  AnalysisBench &operator=(const AnalysisBench &) = delete;

  // Stations in and out of the poll cycle, no reply flag set.
  void ResetStations(Rng &rng) {
    for (int i = 0; i < instance_->stationCount; ++i) {
      tarvo::StationRecord &station = instance_->stations[i];
      station.pollEnabled.store(rng.Percent(70) ? 1 : 0);
      for (tarvo::SharedWord &flag : station.replyFlags) flag.store(0);
    }
  }

  static tarvo::TextString Name(const std::string &text) {
    return tarvo::TextString::From(text).value();
  }

  // Fresh section entries: random bits (bit 31 often, sometimes none) and
  // random set or clear. Running: the instance gets run-time state as the
  // running driver has it, where the M-section pass keeps its index of the
  // sections and what it learnt of absent gates; made afresh here, as a cold
  // start makes it with the maps. Otherwise the instance has none.
  void FillSections(Rng &rng, bool running = false) {
    instance_->runtime = nullptr;
    runtime_.reset();
    if (running) {
      runtime_ = std::make_unique<tarvo::RuntimeState>();
      instance_->runtime = runtime_.get();
    }
    instance_->mSections->clear();
    for (const std::string &section : kMSections) {
      tarvo::CodeBitsMap &codes = (*instance_->mSections)[Name(section)];
      for (const std::string &code : kSectionCodes) {
        if (rng.Percent(40)) continue;
        tarvo::BitEntry entry;
        if (!rng.Percent(10)) {
          const int bits = rng.Between(1, 4);
          for (int i = 0; i < bits; ++i) entry.bits[rng.Percent(20) ? 31 : rng.Below(32)] = 1;
        }
        entry.setsBits = rng.Percent(50) ? 1 : 0;
        codes[Name(code)] = entry;
      }
    }
  }

  double StartValue(Rng &rng) {
    static const std::vector<double> odd = {
        NAN,           INFINITY,     -INFINITY, 1e20, -1e20, 2147483648.0, 4294967295.0,
        -2147483648.0, 4294967296.0, -1.5,      0.75, -1.0,  0.0};
    if (rng.Percent(30)) return rng.Pick(odd);
    return static_cast<double>(static_cast<int32_t>(rng.Next()) >> rng.Below(32));
  }

  // Declares every host gate anew, in the same order, so ids stay the same.
  void DeclareGates(Rng &rng) {
    tovpro::Reset();
    tovpro::LogToCapture();
    tovpro::SetLogThreshold(32);  // the trace of every analysed text is not needed here
    gates_.clear();
    values_.clear();
    const auto declare = [&](int instanceNumber, const std::string &address, GateRole role,
                             const std::string &section = {}) {
      const double value = StartValue(rng);
      const uint32_t id = tovpro::DeclareGate(instanceNumber, address, 0, value);
      if (instanceNumber != kInstanceNumber) role = GateRole::Never;
      gates_[id] = HostGate{address, role, section};
      values_[id] = value;
      return id;
    };
    for (const std::string &station : kTextStations) {
      // The gateway's own state goes to CBUS, never to the gate of its address.
      declare(kInstanceNumber, station, station == kGateway ? GateRole::Never : GateRole::Station);
      for (const std::string &field : kSensorFields) {
        declare(kInstanceNumber, station + field, GateRole::Sensor);
      }
    }
    declare(kInstanceNumber, "CBUS", GateRole::Cbus);
    declare(kInstanceNumber, "COMM", GateRole::Never);
    declare(kInstanceNumber, "TIME", GateRole::Never);
    for (char letter : kPrefixLetters) {
      for (const std::string &station : kPrefixStations) {
        for (const std::string &field : kPrefixFields) {
          const std::string prefix = letter + station + field;
          for (const std::string &section : kMSections) {
            const uint32_t id = declare(kInstanceNumber, prefix + section, GateRole::Bit, section);
            instance_->bitGates->InsertIfAbsent(id, Name(prefix + section));
          }
          declare(kInstanceNumber, prefix + "CmdC", GateRole::Never);
          declare(kInstanceNumber, prefix + "NopeM", GateRole::Never);
          declare(kOtherInstanceNumber, prefix + "ZoneM", GateRole::Never);
        }
      }
    }
    declare(kOtherInstanceNumber, "001", GateRole::Never);
    declare(kOtherInstanceNumber, "CBUS", GateRole::Never);
    // As the driver's declaration request counts them: what the M-section
    // pass learnt of absent gates is out of date.
    if (runtime_ != nullptr) runtime_->declarations.fetch_add(1);
  }

  std::string Field(Rng &rng, const std::vector<std::string> &pool, std::size_t length,
                    uint32_t percentFromPool) {
    if (rng.Percent(percentFromPool)) return rng.Pick(pool);
    return rng.StringOf(kTextBytes, length);
  }

  std::string RandomText(Rng &rng) {
    std::string text;
    if (rng.Percent(35)) {
      // The start of a bit gate's address, with a code its sections may list.
      text = rng.Pick(kPrefixLetters) + rng.Pick(kPrefixStations) + rng.Pick(kPrefixFields) +
             rng.Pick(kSectionCodes);
      if (rng.Percent(10)) text[rng.Below(kTextLength)] = rng.CharOf(kTextBytes);
      return text;
    }
    const uint32_t kind = rng.Below(100);
    if (kind < 75) {
      text.push_back(rng.CharOf("ZWLSGPK"));
    } else if (kind < 85) {
      text.push_back(rng.CharOf("zwlsgpkTX"));
    } else {
      text.push_back(rng.CharOf(kTextBytes));
    }
    text += Field(rng, kTextStations, 3, 75);
    text += Field(rng, kSensorFields, 4, 60);
    const uint32_t code = rng.Below(100);
    if (code < 35) {
      text += rng.Pick(kSectionCodes);
    } else if (code < 65) {
      text += rng.Pick(kMeaningfulCodes);
    } else if (code < 85) {
      text += std::string(1, rng.CharOf("MNQUR")) + rng.StringOf("0123456789ABCDEFabcdef", 4);
    } else {
      text += rng.StringOf(kTextBytes, 5);
    }
    // Now and then one character of a well-made text goes wrong.
    if (rng.Percent(10)) text[rng.Below(kTextLength)] = rng.CharOf(kTextBytes);
    return text;
  }

  // The first station with this address, as analysis must find it.
  int FirstStation(std::string_view address) const {
    for (int i = 0; i < instance_->stationCount; ++i) {
      if (address == std::string_view(instance_->stations[i].address, 3)) return i;
    }
    return -1;
  }

  uint32_t SectionMask(const std::string &section, std::string_view code) const {
    const auto found = instance_->mSections->find(std::string_view(section));
    if (found == instance_->mSections->end()) return 0;
    const auto entry = found->second.find(code);
    return entry == found->second.end() ? 0 : entry->second.Mask();
  }

  // Runs one text through the receive side's hand-over and checks what it did.
  void AnalyseAndCheck(const std::string &text, Findings *findings) {
    std::vector<std::array<int32_t, tarvo::kTypeLetterCount>> flagsBefore(instance_->stationCount);
    for (int i = 0; i < instance_->stationCount; ++i) {
      for (int t = 0; t < tarvo::kTypeLetterCount; ++t) {
        flagsBefore[i][t] = instance_->stations[i].replyFlags[t].load();
      }
    }
    const std::size_t writesBefore = tovpro::GateWrites().size();

    // Exactly the 13 characters on the heap: a read past them shows under AddressSanitizer.
    const auto chars = std::make_unique<char[]>(kTextLength);
    std::memcpy(chars.get(), text.data(), kTextLength);
    tarvo::HandleReceivedTelegram(instance_.get(), chars.get());

    const std::string_view type(text.data(), 1);
    const std::string_view station(text.data() + 1, 3);
    const std::string_view code(text.data() + 8, 5);
    const std::vector<tovpro::GateWrite> all = tovpro::GateWrites();
    std::map<uint32_t, int> writesPerGate;
    for (std::size_t w = writesBefore; w < all.size(); ++w) {
      const tovpro::GateWrite &write = all[w];
      const auto gate = gates_.find(write.gateId);
      findings->Expect(gate != gates_.end(), "write to an undeclared gate");
      if (gate == gates_.end()) continue;
      const HostGate &host = gate->second;
      const auto expect = [&](bool holds, const char *what) {
        findings->Expect(holds, [&] {
          return "write of " + std::to_string(write.value) + " to gate '" +
                 robust::Escaped(host.address) + "': " + what;
        });
      };
      expect(write.clientId == kClient, "carries the instance's client id");
      expect(++writesPerGate[write.gateId] == 1, "one write per gate and text");
      const bool state =
          write.value >= 1 && write.value <= 6 && write.value == std::trunc(write.value);
      switch (host.role) {
        case GateRole::Station:
          expect(state, "a station state is 1 to 6");
          expect(type == "Z" && host.address == station && station != kGateway,
                 "only a Z telegram of this station writes its gate");
          break;
        case GateRole::Sensor:
          expect(state, "a sensor state is 1 to 6");
          expect(type == "W" && host.address == text.substr(1, 7),
                 "only a W telegram of this sensor writes its gate");
          break;
        case GateRole::Cbus:
          expect(state, "the gateway's state is 1 to 6");
          expect(type == "Z" && station == kGateway,
                 "only a Z telegram from the gateway's address writes CBUS");
          break;
        case GateRole::Bit: {
          expect(IsInt32(write.value), "a bit field is a 32-bit integer");
          expect(host.address.compare(0, 6, text, 0, 6) == 0,
                 "the text names the gate's station and zone");
          if (host.address.compare(0, 8, text, 0, 8) != 0) {
            expect(write.value == 0 && host.section.find("ZoneM") != std::string::npos,
                   "another sensor field only by a zone reset to 0");
          }
          const std::optional<uint32_t> old = BitsOf(values_[write.gateId]);
          if (old && IsInt32(write.value)) {
            const auto bits = static_cast<uint32_t>(static_cast<int32_t>(write.value));
            const uint32_t allowed = *old | SectionMask(host.section, code);
            expect((bits & ~allowed) == 0,
                   "sets no bit that neither the gate held nor the code names");
          }
          break;
        }
        case GateRole::Never:
          expect(false, "this gate is never analysis's to write");
          break;
      }
      values_[write.gateId] = write.value;
    }

    const std::vector<platform::ThreadMessage> messages = Drain();
    findings->Expect(messages.size() <= 1, "at most one message per text");
    for (const platform::ThreadMessage &message : messages) {
      const auto expect = [&](bool holds, const char *what) {
        findings->Expect(holds, [&] {
          return "message " + std::to_string(message.message) + " for station " +
                 std::to_string(message.wParam) + ": " + what;
        });
      };
      const bool outOfPoll = message.message == tarvo::MSG_R0086_REQUEST && code == "M4446";
      const bool backToPoll = message.message == tarvo::MSG_SECTOR_STEP && code == "M443C";
      expect(outOfPoll || backToPoll, "asked for by its code");
      expect(message.wParam < instance_->stationCount, "names a station of the table");
      expect(static_cast<int>(message.wParam) == FirstStation(station) && message.lParam == 0,
             "names the first station of the text's address");
    }

    for (int i = 0; i < instance_->stationCount; ++i) {
      const tarvo::StationRecord &record = instance_->stations[i];
      const int32_t enabled = record.pollEnabled.load();
      findings->Expect(enabled == 0 || enabled == 1,
                       [&] { return "station " + std::to_string(i) + ": pollEnabled is 0 or 1"; });
      for (int t = 0; t < tarvo::kTypeLetterCount; ++t) {
        if (record.replyFlags[t].load() == flagsBefore[i][t]) continue;
        findings->Expect((code == "N533B" || code == "M533B") && i == FirstStation(station) &&
                             type[0] == tarvo::kTypeLetters[t] && record.replyFlags[t].load() == 1,
                         "station " + std::to_string(i) + ": reply flag " + tarvo::kTypeLetters[t] +
                             " set only by its poll reply");
      }
    }
    // Stations beyond the table's count are not the text's to change.
    findings->Expect(instance_->stations[instance_->stationCount].replyFlags[0].load() == 0,
                     "no reply flag beyond the declared stations");
  }

  static std::vector<platform::ThreadMessage> Drain() {
    std::vector<platform::ThreadMessage> messages;
    platform::ThreadMessage message{};
    while (platform::GetThreadMessageTimed(&message, 0) == 1) messages.push_back(message);
    return messages;
  }

  sim::World world_;
  std::unique_ptr<tarvo::RuntimeState> runtime_;
  std::unique_ptr<tarvo::DriverInstance> instance_ = std::make_unique<tarvo::DriverInstance>();
  std::map<uint32_t, HostGate> gates_;
  std::map<uint32_t, double> values_;
};

}  // namespace robust
