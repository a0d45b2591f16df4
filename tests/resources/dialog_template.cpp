/*
 * Parses a plain dialog template from raw bytes into a DialogTemplate, reading the fields in the
 * order they appear in the bytes. The Reader reads little-endian values, and its failure is
 * sticky: once a read would pass the end, ok_ stays false and every later read returns zero or
 * empty. The parser therefore reads straight through and checks for failure only once, at the end.
 * Before each item it aligns the offset to four bytes, counted from the template's first byte.
 */
#include "resources/dialog_template.h"

namespace restest {
namespace {

constexpr uint32_t kSetFont = 0x40;  // DS_SETFONT

// Little-endian reads that fail once instead of running past the end.
class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool ok() const { return ok_; }
  size_t offset() const { return offset_; }

  uint16_t Word() {
    if (!Need(2)) return 0;
    uint16_t value = static_cast<uint16_t>(data_[offset_] | (data_[offset_ + 1] << 8));
    offset_ += 2;
    return value;
  }
  uint32_t Dword() {
    uint32_t low = Word();
    uint32_t high = Word();
    // Low word first: the bytes 40 00 00 80 read as the words 0x0040 and 0x8000, which give
    // 0x80000040.
    return low | (high << 16);
  }
  int16_t Short() { return static_cast<int16_t>(Word()); }

  // A zero-terminated UTF-16 string, the terminator consumed.
  std::string String() {
    std::string text;
    for (;;) {
      uint16_t c = Word();
      if (!ok_ || c == 0) return text;
      text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
  }
  // 0x0000: absent; 0xFFFF then an ordinal; otherwise a string.
  NameOrOrdinal NameOrOrd() {
    NameOrOrdinal field;
    if (!Need(2)) return field;
    // Peeks at the first word without consuming it, so a text field's first character is read
    // again by String.
    uint16_t first = static_cast<uint16_t>(data_[offset_] | (data_[offset_ + 1] << 8));
    if (first == 0) {
      offset_ += 2;
    } else if (first == 0xFFFF) {
      offset_ += 2;
      field.kind = NameOrOrdinal::Kind::kOrdinal;
      field.ordinal = Word();
    } else {
      field.kind = NameOrOrdinal::Kind::kText;
      field.text = String();
    }
    return field;
  }
  std::vector<uint8_t> Bytes(size_t count) {
    if (!Need(count)) return {};
    std::vector<uint8_t> bytes(data_ + offset_, data_ + offset_ + count);
    offset_ += count;
    return bytes;
  }
  void AlignDword() {
    // Rounds up to a multiple of four: offset 46 becomes 48, and 48 stays 48.
    size_t aligned = (offset_ + 3) & ~size_t{3};
    if (aligned > size_) {
      ok_ = false;
      return;
    }
    offset_ = aligned;
  }

 private:
  bool Need(size_t count) {
    // Compares against the remaining byte count. offset_ never exceeds size_, because every
    // advance is checked before it is made.
    if (!ok_ || size_ - offset_ < count) ok_ = false;
    return ok_;
  }

  const uint8_t *data_;
  size_t size_;
  size_t offset_ = 0;
  bool ok_ = true;
};

}  // namespace

std::optional<DialogTemplate> ParseDialogTemplate(const uint8_t *data, size_t size) {
  Reader in(data, size);
  DialogTemplate dialog;
  dialog.style = in.Dword();
  if (in.ok() && dialog.style == 0xFFFF0001u) return std::nullopt;  // the extended form
  dialog.extendedStyle = in.Dword();
  uint16_t count = in.Word();
  dialog.x = in.Short();
  dialog.y = in.Short();
  dialog.cx = in.Short();
  dialog.cy = in.Short();
  dialog.menu = in.NameOrOrd();
  dialog.windowClass = in.NameOrOrd();
  dialog.caption = in.String();
  if (dialog.style & kSetFont) {
    dialog.hasFont = true;
    dialog.pointSize = in.Word();
    dialog.faceName = in.String();
  }
  // Stops early once a read fails, and that failure then turns the whole result into nothing.
  for (uint16_t i = 0; i < count && in.ok(); ++i) {
    in.AlignDword();
    DialogItem item;
    item.style = in.Dword();
    item.extendedStyle = in.Dword();
    item.x = in.Short();
    item.y = in.Short();
    item.cx = in.Short();
    item.cy = in.Short();
    item.id = in.Word();
    item.windowClass = in.NameOrOrd();
    item.text = in.NameOrOrd();
    // The creation data: a byte count, then that many bytes after it.
    uint16_t extra = in.Word();
    item.creationData = in.Bytes(extra);
    dialog.items.push_back(std::move(item));
  }
  if (!in.ok()) return std::nullopt;
  // No alignment follows the last item, so end is where its creation data stops: 118 for the
  // test's hand-made template.
  dialog.end = in.offset();
  return dialog;
}

}  // namespace restest
