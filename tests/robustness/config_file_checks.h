// The invariants of the configuration maps after the bit configuration
// reader, whatever the file said: every code five characters of the code
// alphabet with bits within a gate's 32, section names that end in their
// letter, no bit gate before a declaration and only prefixed log lines.
// Shared by the seeded robustness test and the fuzz target.
#pragma once

#include <string>
#include <string_view>

#include "config/maps.h"
#include "instance/instance.h"
#include "robust_support.h"
#include "tovpro.h"

namespace tarvo::testing {

inline constexpr std::string_view kCodeLetters = "MNQRU";
inline constexpr std::string_view kHexDigits = "0123456789ABCDEFabcdef";

inline bool IsCode(std::string_view code) {
  if (code.size() != 5 || kCodeLetters.find(code[0]) == std::string_view::npos) return false;
  for (std::size_t i = 1; i < 5; ++i) {
    if (kHexDigits.find(code[i]) == std::string_view::npos) return false;
  }
  return true;
}

// Checks the maps as the reader left them; false when a map is missing (the
// other checks are then skipped).
inline bool CheckConfigMaps(const DriverInstance &instance, robust::Findings *findings) {
  findings->Expect(instance.mSections != nullptr && instance.cSections != nullptr &&
                       instance.bitGates != nullptr,
                   "all three maps exist");
  if (instance.mSections == nullptr || instance.cSections == nullptr ||
      instance.bitGates == nullptr) {
    return false;
  }
  findings->Expect(instance.bitGates->Size() == 0, "no bit gate before any declaration");

  for (const auto &section : *instance.mSections) {
    const TextString &name = section.first;
    const CodeBitsMap &codes = section.second;
    const auto expect = [&](bool holds, const std::string &what) {
      findings->Expect(holds,
                       [&] { return "M-section '" + robust::Escaped(name.view()) + "': " + what; });
    };
    expect(!name.empty() && name.size() <= TextString::kMaxLength && name.view().back() == 'M',
           "name of 1 to 199 characters ending in M");
    expect(name.view().find(' ') == std::string_view::npos &&
               name.view().find("M]") == std::string_view::npos,
           "name without blanks and without the header's end");
    for (const auto &[code, entry] : codes) {
      bool anySet = false;
      bool onlyFlags = entry.setsBits == 0 || entry.setsBits == 1;
      for (uint32_t bit : entry.bits) {
        anySet = anySet || bit != 0;
        onlyFlags = onlyFlags && (bit == 0 || bit == 1);
      }
      if (IsCode(code.view()) && anySet && onlyFlags) continue;
      const std::string at = "code '" + robust::Escaped(code.view()) + "': ";
      expect(IsCode(code.view()), at + "is a letter of MNQRU and four hex digits");
      expect(anySet, at + "has at least one bit");
      expect(onlyFlags, at + "bits and setsBits are 0 or 1");
    }
  }
  for (const auto &section : *instance.cSections) {
    const TextString &name = section.first;
    const BitCodeMap &bits = section.second;
    const auto expect = [&](bool holds, const std::string &what) {
      findings->Expect(holds,
                       [&] { return "C-section '" + robust::Escaped(name.view()) + "': " + what; });
    };
    expect(!name.empty() && name.size() <= TextString::kMaxLength && name.view().back() == 'C',
           "name of 1 to 199 characters ending in C");
    expect(name.view().find(' ') == std::string_view::npos &&
               name.view().find("M]") == std::string_view::npos &&
               name.view().find("C]") == std::string_view::npos,
           "name without blanks and without a header's end");
    for (const auto &[bit, code] : bits) {
      if (bit >= 0 && IsCode(code.view())) continue;
      expect(false, "bit " + std::to_string(bit) + " (not negative) sends '" +
                        robust::Escaped(code.view()) + "' (a code)");
    }
  }

  for (const tovpro::LogLine &line : tovpro::CapturedLog()) {
    findings->Expect(line.level == 32 && line.text.rfind("RUZEV9>", 0) == 0, [&] {
      return "log line at level 32 with the prefix: " + robust::Escaped(line.text);
    });
  }
  return true;
}

}  // namespace tarvo::testing
