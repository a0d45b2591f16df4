// What the host said about the gates of the M-sections: which of them it does
// not hold, for the telegrams seen so far.
//
// The M-section pass builds one address per section from the telegram's
// first eight characters (type letter, station, sensor) and asks the host for
// its gate. With many sections most of those gates do not exist, and the
// answer cannot change until the host declares a gate: a gate bound to the
// driver comes with its REQ_DECLARE_GATE. So a "no such gate" is remembered
// per eight-character prefix and section, and every declaration (accepted
// or refused) forgets all of it. A gate the host holds is asked for again on
// every telegram: only absence is remembered, never an id.
//
// Telegram analysis runs on the line watch's thread only, so this memory has
// no lock of its own; the count of declarations it is checked against is an
// atomic word that the host's request threads advance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace tarvo {

class AbsentSectionGates {
 public:
  // The most prefixes remembered; beyond that the memory starts afresh.
  static constexpr std::size_t kMaxPrefixes = 65536;

  // The eight characters as one key.
  static uint64_t Key(const char *prefix) {
    uint64_t key = 0;
    std::memcpy(&key, prefix, sizeof key);
    return key;
  }

  // Copies into *absent one bit per section index (bit i of word i / 64) for
  // the sections whose gate the host did not hold under `prefix`, as learnt
  // since declaration count `declarations`; all zero when nothing is known.
  void Known(uint64_t prefix, uint64_t declarations, std::size_t sections,
             std::vector<uint64_t> *absent) {
    absent->assign((sections + 63) / 64, 0);
    if (declarations != declarations_ || sections != sections_) {
      absent_.clear();
      declarations_ = declarations;
      sections_ = sections;
      return;
    }
    const auto it = absent_.find(prefix);
    if (it != absent_.end()) *absent = it->second;
  }

  // Adds what the host just answered, unless a declaration came meanwhile
  // (then the answers may be out of date and are dropped).
  void Learn(uint64_t prefix, uint64_t declarations, std::size_t sections,
             const std::vector<uint64_t> &absent) {
    if (declarations != declarations_ || sections != sections_) return;
    if (absent_.size() >= kMaxPrefixes && absent_.find(prefix) == absent_.end()) absent_.clear();
    std::vector<uint64_t> &known = absent_[prefix];
    known.resize(absent.size(), 0);
    for (std::size_t i = 0; i < absent.size(); ++i) known[i] |= absent[i];
  }

 private:
  uint64_t declarations_ = 0;
  std::size_t sections_ = 0;
  std::unordered_map<uint64_t, std::vector<uint64_t>> absent_;
};

}  // namespace tarvo
