/*
 * Models what the driver should do in a random world. Installation writes the init and config
 * files the driver reads. Analyse turns one 13-character telegram text into the gate puts expected
 * from it: a state put from the sensor or station tables, then either the zone resets for M0085 or
 * the bit-gate values from the M sections, worked out against the gates' current values. GateBook
 * supplies the gate ids by address. CommandText gives the text a command-gate write should send to
 * the gateway.
 */
#include "model.h"

#include <algorithm>

namespace worlds {
namespace {

// Accepts upper- and lower-case hexadecimal digits; any other character gives -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two hexadecimal digits as a byte; -1 when they are not both hexadecimal
// (the generator writes no such field, and the model gives it state 0).
int HexByte(const std::string &text, std::size_t at) {
  // The text must reach at + 1; Analyse only passes 13-character texts, read at 9 and 11.
  const int high = HexDigit(text[at]);
  const int low = HexDigit(text[at + 1]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The M table: code letter M, by V1 and V2.
int MState(int v1, int v2) {
  struct Row {
    int v1, v2, state;
  };
  static constexpr Row kRows[] = {
      {0x38, 0x3C, 1}, {0x44, 0x3C, 1}, {0x38, 0x46, 2}, {0x44, 0x46, 2},
      {0x39, 0x00, 1}, {0x3A, 0x3B, 1}, {0x3A, 0x3A, 2}, {0x3B, 0x4D, 1},
      {0x3B, 0x4F, 2}, {0x3C, 0x3C, 1}, {0x3C, 0x3D, 2}, {0x3C, 0x46, 2},
      {0x5C, 0x3B, 1}, {0x5C, 0x00, 2}, {0x63, 0x3B, 1}, {0x63, 0x3A, 3},
  };
  // The first row matching both bytes wins; a pair not in the table gives state 0.
  for (const Row &row : kRows) {
    if (row.v1 == v1 && row.v2 == v2) return row.state;
  }
  return 0;
}

// The N/Q/U table.
int NquState(char letter, int v1, int v2) {
  // V1 values that share the two rows below. For example, N with V1 0x34 and V2 0x3C gives 1,
  // while Q or U with the same bytes give 0 and with V2 0x46 give 2.
  const bool family =
      v1 == 0x33 || v1 == 0x34 || v1 == 0x36 || v1 == 0x38 || v1 == 0x3C || v1 == 0x4C;
  if (family && v2 == 0x3C) return letter == 'N' ? 1 : 0;
  if (family && v2 == 0x46) return letter == 'N' ? 0 : 2;
  // 0x3C is in the family, but V2 0x3D matches neither family row, so it needs its own rule.
  if (v1 == 0x3C && v2 == 0x3D) return letter == 'N' ? 0 : 2;
  if (v1 == 0x36 && v2 == 0x56) return letter == 'Q' ? 3 : 0;
  return 0;
}

bool ResettableZone(const std::string &a, const std::string &b) {
  // Resettable only with second field "00" and first field A1, 00, E2, or B or D followed by a
  // digit 0 to 8.
  if (b != "00") return false;
  if (a == "A1" || a == "00" || a == "E2") return true;
  return (a[0] == 'B' || a[0] == 'D') && a[1] >= '0' && a[1] <= '8';
}

}  // namespace

// One STATION line per station, in the stations' order, e.g. "STATION= 002:A W".
std::string Installation::InitFile() const {
  std::string out = "MK7022= " + gatewayAddress + "\n";
  out += "POLLING_TIME=" + std::to_string(pollingTime) + "\n";
  out += "SECTOR_POLLING_TIME=" + std::to_string(sectorPollingTime) + "\n";
  for (const Station &station : stations) {
    out += "STATION= " + station.address + ":" + station.panel + " " + station.types + "\n";
  }
  return out;
}

// Each bit lists its setting codes, then its clearing codes after " /". A setting M0001 with mask
// 9 and a clearing M0002 with mask 1 give "Bit0 = M0001 / M0002" and "Bit3 = M0001". Bits with no
// code are left out.
std::string Installation::ConfigFile() const {
  std::string out;
  for (const MSection &section : mSections) {
    out += "[" + section.name + "]\n";
    for (int bit = 0; bit < 32; ++bit) {
      std::string sets, clears;
      for (const MCode &code : section.codes) {
        if ((code.mask >> bit & 1u) == 0) continue;
        (code.sets ? sets : clears) += " " + code.code;
      }
      if (sets.empty() && clears.empty()) continue;
      out +=
          "Bit" + std::to_string(bit) + " =" + sets + (clears.empty() ? "" : " /" + clears) + "\n";
    }
  }
  for (const CSection &section : cSections) {
    out += "[" + section.name + "]  // commands\n";
    for (const auto &[bit, code] : section.codes) {
      out += "Bit" + std::to_string(bit) + " = " + code + "\n";
    }
  }
  return out;
}

const Station *Installation::FindStation(const std::string &address) const {
  for (const Station &station : stations) {
    if (station.address == address) return &station;
  }
  return nullptr;
}

const MSection *Installation::FindMSection(const std::string &name) const {
  for (const MSection &section : mSections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

const CSection *Installation::FindCSection(const std::string &name) const {
  for (const CSection &section : cSections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

bool GateBook::Find(const std::string &address, uint32_t *id) const {
  const auto found = ids.find(address);
  if (found == ids.end()) return false;
  *id = found->second;
  return true;
}

// Reads the hex fields at 9 to 12. Exact four-character matches are tried first, then V2 alone, so
// 643C is 1 while any V1 with V2 46 is 2. A non-hex V2 gives -1 and falls to state 0.
int SensorState(const std::string &text) {
  const std::string fields = text.substr(9, 4);
  if (fields == "643C") return 1;
  if (fields == "3A3A") return 2;
  if (fields == "633A") return 3;
  if (fields == "0500") return 4;
  if (fields == "0600") return 5;
  switch (HexByte(text, 11)) {
    case 0x01:
      return 4;
    case 0x0B:
    case 0x4F:
      return 1;
    case 0x46:
    case 0x47:
    case 0x55:
    case 0x62:
      return 2;
    case 0x56:
      return 3;
    case 0x57:
      return 6;
    case 0x81:
      return 5;
    default:
      return 0;
  }
}

// The code letter sits at position 8, ahead of V1 and V2. Letters other than M, N, Q or U, and
// fields that are not hex, give 0.
int StationState(const std::string &text) {
  const int v1 = HexByte(text, 9);
  const int v2 = HexByte(text, 11);
  if (v1 < 0 || v2 < 0) return 0;
  const char letter = text[8];
  if (letter == 'M') return MState(v1, v2);
  if (letter == 'N' || letter == 'Q' || letter == 'U') return NquState(letter, v1, v2);
  return 0;
}

std::vector<Put> Analyse(const Installation &installation, const GateBook &gates,
                         const std::map<uint32_t, int32_t> &values, const std::string &text) {
  std::vector<Put> puts;
  // Texts of any other length, and the two 533B codes, give no puts at all.
  if (text.size() != 13) return puts;
  const std::string code = text.substr(8, 5);
  if (code == "N533B" || code == "M533B") return puts;

  int state = 0;
  std::string stateGate;
  if (text[0] == 'W') {
    state = SensorState(text);
    stateGate = text.substr(1, 7);
  } else if (text[0] == 'Z') {
    state = StationState(text);
    // A station text whose station is the gateway's own address puts on the gate named CBUS.
    stateGate = text.substr(1, 3) == installation.gatewayAddress ? "CBUS" : text.substr(1, 3);
  }
  uint32_t id = 0;
  // State 0 makes no put; a first letter other than W or Z reaches the bit sections with state 0.
  if (state != 0 && gates.Find(stateGate, &id)) puts.push_back({id, state});

  // For M0085 from a C-panel station in a resettable zone, every ZoneM bit gate whose first six
  // characters match the text is reset to 0. The bit sections are then skipped, but only if at
  // least one gate was reset.
  if (code == "M0085") {
    const Station *station = installation.FindStation(text.substr(1, 3));
    if (station != nullptr && station->panel == 'C' &&
        ResettableZone(text.substr(4, 2), text.substr(6, 2))) {
      bool reset = false;
      for (const auto &[gate, address] : gates.bitGates) {
        if (address.find("ZoneM") != std::string::npos && address.compare(0, 6, text, 0, 6) == 0) {
          puts.push_back({gate, 0});
          reset = true;
        }
      }
      if (reset) return puts;
    }
  }

  // The bit gate is the text's first eight characters plus the section name, e.g. W0025678ZoneM. A
  // setting code puts its mask as the whole value. A clearing code puts the current value without
  // its mask, e.g. 9 with mask 1 gives 8, and an unknown current value counts as 0.
  for (const MSection &section : installation.mSections) {
    if (!gates.Find(text.substr(0, 8) + section.name, &id)) continue;
    const auto entry = std::find_if(section.codes.begin(), section.codes.end(),
                                    [&](const MCode &c) { return c.code == code; });
    if (entry == section.codes.end() || entry->mask == 0) continue;
    const auto current = values.find(id);
    const uint32_t now = current == values.end() ? 0u : static_cast<uint32_t>(current->second);
    const uint32_t value = entry->sets ? entry->mask : now & ~entry->mask;
    puts.push_back({id, static_cast<int32_t>(value)});
  }
  return puts;
}

// Only the lowest set bit counts, e.g. value 6 picks bit 1. The section is named by the address
// from position 8, so bit 2 on Z0020000CmdC gives Z0020000 plus that bit's code. The result is
// empty for value 0, a short address, or an unknown section or bit.
std::string CommandText(const Installation &installation, const std::string &address,
                        uint16_t value) {
  if (value == 0 || address.size() < 9) return "";
  int bit = 0;
  while ((value >> bit & 1u) == 0) ++bit;
  const CSection *section = installation.FindCSection(address.substr(8));
  if (section == nullptr) return "";
  const auto code = section->codes.find(bit);
  return code == section->codes.end() ? "" : address.substr(0, 8) + code->second;
}

}  // namespace worlds
