// What every fuzz target shares: a broken invariant ends the run at once with
// the findings and the input, so that libFuzzer keeps the input as a crash
// and the replay program fails on it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "robust_support.h"

namespace fuzz {

inline void FailOn(const robust::Findings &findings, std::string_view input) {
  if (findings.Empty()) return;
  std::fprintf(stderr, "broken invariant:\n%s input:\n%s\n", findings.Text().c_str(),
               robust::Escaped(input, 4000).c_str());
  std::fflush(stderr);
  std::abort();
}

inline std::string_view AsText(const uint8_t *data, std::size_t size) {
  return {reinterpret_cast<const char *>(data), size};
}

// Takes the next byte of the input; 0 once it is used up.
class Reader {
 public:
  Reader(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Word() {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word = word << 8 | Byte();
    return word;
  }
  bool Done() const { return at_ >= size_; }
  std::string_view Rest() {
    const std::string_view rest(reinterpret_cast<const char *>(data_) + at_, size_ - at_);
    at_ = size_;
    return rest;
  }

 private:
  const uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size);
