// A reader of plain dialog templates (the DIALOG form) as the module carries
// them: a header, then one item per control, each starting on a 32-bit
// boundary counted from the template's first byte. Plain C++ so that it can
// be fed hand-made templates as well as the built module's.
#ifndef TARVO_TESTS_RESOURCES_DIALOG_TEMPLATE_H
#define TARVO_TESTS_RESOURCES_DIALOG_TEMPLATE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace restest {

// A field that is absent, a 16-bit ordinal or a text (menu, class, title).
struct NameOrOrdinal {
  enum class Kind { kNone, kOrdinal, kText };
  Kind kind = Kind::kNone;
  uint16_t ordinal = 0;
  std::string text;  // UTF-16 narrowed; a character above 0x7F reads as '?'

  bool operator==(const NameOrOrdinal &) const = default;
};

struct DialogItem {
  uint32_t style = 0;
  uint32_t extendedStyle = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  uint16_t id = 0;
  NameOrOrdinal windowClass;
  NameOrOrdinal text;
  std::vector<uint8_t> creationData;
};

struct DialogTemplate {
  uint32_t style = 0;
  uint32_t extendedStyle = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  NameOrOrdinal menu;
  NameOrOrdinal windowClass;
  std::string caption;
  bool hasFont = false;  // DS_SETFONT: point size and face name follow
  uint16_t pointSize = 0;
  std::string faceName;
  std::vector<DialogItem> items;
  size_t end = 0;  // offset of the first byte after the last item
};

// Reads a plain dialog template of `size` bytes. Returns nothing when the
// bytes end before the template does, or when they hold the extended form.
std::optional<DialogTemplate> ParseDialogTemplate(const uint8_t *data, size_t size);

}  // namespace restest

#endif
