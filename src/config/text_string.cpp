#include "config/text_string.h"

#include <cstring>

namespace tarvo {

namespace {

std::strong_ordering CompareBytes(std::string_view a, std::string_view b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  // memcmp compares as unsigned char, which is the order the maps need.
  const int byBytes = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (byBytes != 0) return byBytes < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

}  // namespace

std::optional<TextString> TextString::From(std::string_view text) {
  TextString result;
  if (!result.Assign(text)) return std::nullopt;
  return result;
}

bool TextString::Assign(const char *text) {
  if (text == nullptr) return false;
  std::size_t length = 0;
  // Bounded scan: a string without a zero in the first kCapacity bytes is too long anyway.
  while (length < kCapacity && text[length] != '\0') ++length;
  if (length > kMaxLength) return false;
  return Assign(std::string_view(text, length));
}

bool TextString::Assign(std::string_view text) {
  if (text.size() > kMaxLength || text.find('\0') != std::string_view::npos) return false;
  // memmove keeps self-assignment from our own view harmless.
  std::memmove(chars_, text.data(), text.size());
  std::memset(chars_ + text.size(), 0, kCapacity - text.size());
  return true;
}

std::size_t TextString::size() const {
  std::size_t length = 0;
  while (length < kMaxLength && chars_[length] != '\0') ++length;
  return length;
}

// A difference of the heads is one of the first bytes that differ, or the
// end of the shorter string (read as 0) against a byte that is not 0: either
// way the order of the whole strings. Past its text a TextString holds zeros,
// so its first eight bytes are its head.
std::strong_ordering operator<=>(const TextString &a, const TextString &b) {
  const uint64_t headA = TextString::Head(std::string_view(a.chars_, 8));
  const uint64_t headB = TextString::Head(std::string_view(b.chars_, 8));
  if (headA != headB)
    return headA < headB ? std::strong_ordering::less : std::strong_ordering::greater;
  return CompareBytes(a.view(), b.view());
}

bool operator==(const TextString &a, const TextString &b) {
  return a.view() == b.view();
}

std::strong_ordering operator<=>(const TextString &a, std::string_view b) {
  const uint64_t headA = TextString::Head(std::string_view(a.chars_, 8));
  const uint64_t headB = TextString::Head(b);
  if (headA != headB)
    return headA < headB ? std::strong_ordering::less : std::strong_ordering::greater;
  return CompareBytes(a.view(), b);
}

bool operator==(const TextString &a, std::string_view b) {
  return a.view() == b;
}

}  // namespace tarvo
