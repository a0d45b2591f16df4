// TextString: the fixed-size string that names sections, message codes and
// gate addresses in the configuration maps.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace tarvo {

class TextString {
 public:
  static constexpr std::size_t kCapacity = 200;
  static constexpr std::size_t kMaxLength = kCapacity - 1;

  TextString() = default;

  // A string that does not fit, or that holds a zero byte (which would cut it
  // short), is refused, so two different names can never end up equal.
  static std::optional<TextString> From(std::string_view text);

  // On refusal (null, too long) the value is left unchanged and false returned.
  bool Assign(const char *text);
  bool Assign(std::string_view text);

  const char *c_str() const { return chars_; }
  std::string_view view() const { return std::string_view(chars_, size()); }
  std::size_t size() const;
  bool empty() const { return chars_[0] == '\0'; }

  // The first eight bytes as one big-endian number, zeros past the end: a
  // difference there decides the order below at once.
  static uint64_t Head(std::string_view text) {
    unsigned char bytes[8] = {};
    if (text.size() >= sizeof bytes) {
      std::memcpy(bytes, text.data(), sizeof bytes);
    } else if (!text.empty()) {
      std::memcpy(bytes, text.data(), text.size());
    }
    // Spelled out, the compiler makes one load and a byte swap of it.
    return uint64_t{bytes[0]} << 56 | uint64_t{bytes[1]} << 48 | uint64_t{bytes[2]} << 40 |
           uint64_t{bytes[3]} << 32 | uint64_t{bytes[4]} << 24 | uint64_t{bytes[5]} << 16 |
           uint64_t{bytes[6]} << 8 | uint64_t{bytes[7]};
  }

  // A name to look up, its head worked out once for all the comparisons of
  // one lookup.
  struct Key {
    explicit Key(std::string_view name) : text(name), head(Head(name)) {}
    std::string_view text;
    uint64_t head;
  };

  // Unsigned byte order; a proper prefix is the smaller string.
  friend std::strong_ordering operator<=>(const TextString &a, const TextString &b);
  friend bool operator==(const TextString &a, const TextString &b);
  // Lets the maps look a name up without building a TextString first.
  friend std::strong_ordering operator<=>(const TextString &a, std::string_view b);
  friend bool operator==(const TextString &a, std::string_view b);
  friend std::strong_ordering operator<=>(const TextString &a, const Key &b) {
    // Past its text a TextString holds zeros, so its first eight bytes are its head.
    const uint64_t head = Head(std::string_view(a.chars_, 8));
    if (head != b.head)
      return head < b.head ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b.text;
  }
  friend bool operator==(const TextString &a, const Key &b) { return a == b.text; }

 private:
  char chars_[kCapacity] = {};
};

static_assert(sizeof(TextString) == TextString::kCapacity);

}  // namespace tarvo
