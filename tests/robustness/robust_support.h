// Seeded randomized testing: every case runs from its own seed, and a failing
// case reports that seed and its input, so it can be run again alone with
// TARVO_ROBUST_SEED=<seed> (and --gtest_filter for the test).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace robust {

// The seeds of a test's cases: base, base + 1, ... or only the one named in
// TARVO_ROBUST_SEED.
inline std::vector<uint32_t> CaseSeeds(uint32_t base, int count) {
  if (const char *only = std::getenv("TARVO_ROBUST_SEED")) {
    return {static_cast<uint32_t>(std::strtoul(only, nullptr, 0))};
  }
  std::vector<uint32_t> seeds;
  for (int i = 0; i < count; ++i) seeds.push_back(base + static_cast<uint32_t>(i));
  return seeds;
}

// The generator with the few draws the tests need. The draws are plain
// arithmetic on mt19937 output rather than standard distributions, whose
// results differ between standard libraries, so a seed names one case.
class Rng {
 public:
  explicit Rng(uint32_t seed) : engine_(seed) {}

  uint32_t Next() { return static_cast<uint32_t>(engine_()); }
  // 0 to n - 1 (0 when n is 0).
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : Next() % n; }
  int Between(int low, int high) {
    return low + static_cast<int>(Below(static_cast<uint32_t>(high - low + 1)));
  }
  // True in percent cases out of 100.
  bool Percent(uint32_t percent) { return Below(100) < percent; }
  char CharOf(std::string_view alphabet) { return alphabet[Below(alphabet.size())]; }
  std::string StringOf(std::string_view alphabet, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text.push_back(CharOf(alphabet));
    return text;
  }
  template <typename T>
  const T &Pick(const std::vector<T> &items) {
    return items[Below(static_cast<uint32_t>(items.size()))];
  }
  char AnyByte() { return static_cast<char>(Below(256)); }

 private:
  std::mt19937 engine_;
};

// Byte strings shown in a failure message: printable ASCII as it is,
// everything else escaped.
inline std::string Escaped(std::string_view bytes, std::size_t limit = 16000) {
  std::string shown;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (shown.size() >= limit) {
      shown += "... (" + std::to_string(bytes.size() - i) + " more bytes)";
      break;
    }
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      shown += "\\\\";
    } else if (c == '\n') {
      shown += "\\n\n";  // keeps line structure readable
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c >= 0x20 && c < 0x7F) {
      shown.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += hex;
    }
  }
  return shown;
}

// The broken invariants of one case.
class Findings {
 public:
  // what is the text, or a callable that makes it (for texts that cost
  // something to build, made only when the invariant is broken).
  template <typename What>
  void Expect(bool holds, What &&what) {
    if (holds) return;
    ++count_;
    if (items_.size() >= kKept) return;
    if constexpr (std::is_invocable_v<What>) {
      items_.push_back(std::string(what()));
    } else {
      items_.push_back(std::string(what));
    }
  }
  bool Empty() const { return count_ == 0; }
  std::string Text() const {
    std::string text;
    for (const std::string &item : items_) text += "  - " + item + "\n";
    if (count_ > items_.size()) text += "  (" + std::to_string(count_ - items_.size()) + " more)\n";
    return text;
  }

 private:
  static constexpr std::size_t kKept = 12;
  std::vector<std::string> items_;
  std::size_t count_ = 0;
};

// Reports a case whose findings are not empty; true when it did. A test stops
// after a few reported cases so one fault does not bury the output.
inline bool Report(uint32_t seed, const Findings &findings, std::string_view input) {
  if (findings.Empty()) return false;
  ADD_FAILURE() << "case seed " << seed << " (rerun alone with TARVO_ROBUST_SEED=" << seed << ")\n"
                << findings.Text() << "input:\n"
                << Escaped(input);
  return true;
}
constexpr int kMaxReportedCases = 3;

// A line end as files from anywhere have them: mostly LF, some CR LF, a lone
// CR now and then, and sometimes none at all (the end of the file).
inline std::string RandomLineEnd(Rng &rng) {
  const uint32_t kind = rng.Below(100);
  if (kind < 80) return "\n";
  if (kind < 92) return "\r\n";
  if (kind < 96) return "\r";
  return "";
}

}  // namespace robust
