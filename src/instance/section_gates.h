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
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvo {

class AbsentSectionGates {
 public:
  // The most words (64 sections each) remembered over all prefixes, 8 MB;
  // a prefix that would go beyond starts the memory afresh.
  static constexpr std::size_t kMaxWords = std::size_t{1} << 20;

  // The eight characters as one key.
  static uint64_t Key(const char *prefix) {
    uint64_t key = 0;
    std::memcpy(&key, prefix, sizeof key);
    return key;
  }

  // One bit per section index (bit i of word i / 64) for the sections whose
  // gate the host did not hold under `prefix`, as learnt since declaration
  // count `declarations`; all zero when nothing is known. The bits are this
  // memory's own buffer: the caller adds what it learns there and hands it
  // back through Learn, before the next call.
  std::vector<uint64_t> &Known(uint64_t prefix, uint64_t declarations, std::size_t sections) {
    const std::size_t words = WordsFor(sections);
    if (declarations != declarations_ || sections != sections_) {
      Forget();
      declarations_ = declarations;
      sections_ = sections;
    }
    const auto it = absent_.find(prefix);
    if (it != absent_.end()) {
      scratch_ = it->second;
    } else {
      scratch_.assign(words, 0);
    }
    return scratch_;
  }

  // Keeps the bits of the buffer Known gave, under the declaration count
  // the caller read before it asked the host. A declaration made while the
  // host was asked raises the count, so the next Known forgets these bits
  // with all the rest; bits handed back after a Known under another count
  // are dropped at once.
  void Learn(uint64_t prefix, uint64_t declarations, std::size_t sections) {
    if (declarations != declarations_ || sections != sections_) return;
    auto it = absent_.find(prefix);
    if (it == absent_.end()) {
      if (words_ + scratch_.size() > kMaxWords) Forget();
      if (scratch_.size() > kMaxWords) return;
      words_ += scratch_.size();
      absent_.emplace(prefix, scratch_);
      return;
    }
    it->second = scratch_;
  }

  // Words remembered over all prefixes.
  std::size_t Words() const { return words_; }

 private:
  static std::size_t WordsFor(std::size_t sections) { return (sections + 63) / 64; }

  void Forget() {
    absent_.clear();
    words_ = 0;
  }

  uint64_t declarations_ = 0;
  std::size_t sections_ = 0;
  std::size_t words_ = 0;
  std::unordered_map<uint64_t, std::vector<uint64_t>> absent_;
  std::vector<uint64_t> scratch_;
};

// Which M-sections list which message code, with what each does: the
// M-section pass visits only the sections whose entry for the telegram's code
// would change a gate, instead of walking every section for every telegram.
// Built once from the bit configuration, which does not change after cold
// start; the names point into its map.
class SectionCodes {
 public:
  static constexpr std::size_t kCodeLength = 5;

  // One section's entry for a code; only entries with bits are kept, since a
  // code without bits writes nothing.
  struct Use {
    uint32_t section;  // the section's place in name order
    uint32_t mask;     // never 0
    bool setsBits;
  };

  // Whether this index was built from `map` of `sections` sections.
  bool BuiltFor(const void *map, std::size_t sections) const {
    return built_ && map_ == map && sections_ == sections;
  }
  // Starts afresh for `map`; sections and codes follow in name order.
  void Start(const void *map, std::size_t sections) {
    uses_.clear();
    names_.clear();
    names_.reserve(sections);
    map_ = map;
    sections_ = sections;
    built_ = true;
  }
  void AddSection(std::string_view name) { names_.push_back(name); }
  // A code of the last section added; codes of any other length than a
  // telegram's can never be asked for and are left out.
  void AddUse(std::string_view code, uint32_t mask, bool setsBits) {
    if (code.size() != kCodeLength || mask == 0 || names_.empty()) return;
    uses_[Key(code.data())].push_back(
        Use{static_cast<uint32_t>(names_.size() - 1), mask, setsBits});
  }

  // The sections that list the code at `code` (kCodeLength characters), in
  // name order; nullptr when none does.
  const std::vector<Use> *Find(const char *code) const {
    const auto it = uses_.find(Key(code));
    return it == uses_.end() ? nullptr : &it->second;
  }
  std::string_view Name(uint32_t section) const { return names_[section]; }

 private:
  static uint64_t Key(const char *code) {
    uint64_t key = 0;
    std::memcpy(&key, code, kCodeLength);
    return key;
  }

  bool built_ = false;
  const void *map_ = nullptr;
  std::size_t sections_ = 0;
  std::vector<std::string_view> names_;
  std::unordered_map<uint64_t, std::vector<Use>> uses_;
};

}  // namespace tarvo
