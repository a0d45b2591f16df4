// The invariants of the instance block after the init file reader, whatever
// the file said: a table within its size, three-digit addresses, ordered type
// letters, periods within their bounds and only prefixed log lines. Shared by
// the seeded robustness test and the fuzz target.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "instance/instance.h"
#include "robust_support.h"
#include "tovpro.h"

namespace tarvo::testing {

// One station as the reader left it or as a test expects it; the defaulted == compares address,
// panel letter and types, so read tables can be compared entry by entry with expected ones.
struct StationExpect {
  std::string address;
  char panel;
  std::string types;
  bool operator==(const StationExpect &) const = default;
};

// ASCII digits only; bytes above 0x7F are negative as char and never match.
inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether types is non-empty and lists type letters in the fixed order, each once.
inline bool IsTypeSubsequence(std::string_view types) {
  if (types.empty()) return false;
  std::size_t from = 0;
  for (char letter : types) {
    // Searching from just past the previous match makes positions strictly increase, so with the
    // order ZWLSGPK "ZL" passes while "LZ" and "ZZ" fail.
    const std::size_t at = std::string_view(kTypeLetters).find(letter, from);
    if (at == std::string_view::npos) return false;
    from = at + 1;
  }
  return true;
}

// Checks the block as the reader left it; returns the stations as read.
inline std::vector<StationExpect> CheckInitBlock(const DriverInstance &instance,
                                                 robust::Findings *findings) {
  findings->Expect(instance.stationCount <= kMaxStations,
                   "stationCount " + std::to_string(instance.stationCount) + " within the table");
  findings->Expect(instance.pollingTime >= 30 && instance.pollingTime <= 1000,
                   "pollingTime " + std::to_string(instance.pollingTime) + " in [30, 1000]");
  findings->Expect(
      instance.sectorPollingTime >= 15 && instance.sectorPollingTime <= 1000,
      "sectorPollingTime " + std::to_string(instance.sectorPollingTime) + " in [15, 1000]");
  // The three digits must be followed by a zero in the fourth byte; the message escapes the whole
  // array, zeros included.
  const char *gateway = instance.gatewayAddress;
  findings->Expect(
      IsDigit(gateway[0]) && IsDigit(gateway[1]) && IsDigit(gateway[2]) && gateway[3] == '\0', [&] {
        return "gatewayAddress is three digits and a zero: " +
               robust::Escaped(std::string_view(gateway, sizeof instance.gatewayAddress));
      });

  std::vector<StationExpect> read;
  // The clamp keeps a count above the table from indexing past it; that count is already reported
  // above, and a negative count runs no iterations.
  const int count = std::min<int>(instance.stationCount, kMaxStations);
  for (int i = 0; i < count; ++i) {
    const StationRecord &station = instance.stations[i];
    const auto expect = [&](bool holds, const std::string &what) {
      findings->Expect(holds, [&] { return "station " + std::to_string(i) + ": " + what; });
    };
    expect(IsDigit(station.address[0]) && IsDigit(station.address[1]) &&
               IsDigit(station.address[2]) && station.address[3] == '\0',
           "address is three digits and a zero");
    expect(std::memcmp(instance.stationAddresses[i], station.address, 3) == 0,
           "stationAddresses holds the same address");
    expect(station.panelType == 'A' || station.panelType == 'C', "panel type A or C");
    // strnlen stops at the array's size, so a length equal to the size means no terminator was
    // found.
    const std::size_t length = strnlen(station.telegramTypes, sizeof station.telegramTypes);
    const std::string_view types(station.telegramTypes, length);
    expect(length < sizeof station.telegramTypes, "types string is terminated");
    if (!IsTypeSubsequence(types)) {
      expect(false, "types '" + std::string(types) + "' ordered letters of ZWLSGPK");
    }
    // typeCount must equal the length of the types string.
    if (station.typeCount != static_cast<int32_t>(length)) {
      expect(false, "typeCount " + std::to_string(station.typeCount) + " is its length");
    }
    expect(station.pollTypeIndex.load() == 0 && station.pollEnabled.load() == 1,
           "starts in the poll cycle at its first type");
    for (const SharedWord &flag : station.replyFlags) {
      expect(flag.load() == 0, "reply flags start at 0");
    }
    read.push_back(
        StationExpect{std::string(station.address, 3), station.panelType, std::string(types)});
  }

  // rfind with position 0 is a starts-with test: every captured line must begin with "RUZEV9>" at
  // level 32.
  for (const tovpro::LogLine &line : tovpro::CapturedLog()) {
    findings->Expect(line.level == 32 && line.text.rfind("RUZEV9>", 0) == 0, [&] {
      return "log line at level 32 with the prefix: " + robust::Escaped(line.text);
    });
  }
  return read;
}

}  // namespace tarvo::testing
