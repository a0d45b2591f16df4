// The dialog reader itself, on hand-made templates: if it loses the 32-bit
// alignment of the items, misreads a field form or runs past the bytes, the
// checks of the built module below would mean nothing.
#include "resources/dialog_template.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace restest {
namespace {

using Kind = NameOrOrdinal::Kind;

std::vector<uint8_t> Bytes(std::initializer_list<uint16_t> words) {
  std::vector<uint8_t> bytes;
  for (uint16_t w : words) {
    bytes.push_back(static_cast<uint8_t>(w & 0xFF));
    bytes.push_back(static_cast<uint8_t>(w >> 8));
  }
  return bytes;
}

// Two items whose starts need padding after an odd-length face name and after
// odd-length creation data; every field form (absent, ordinal, text) appears.
const std::vector<uint8_t> kHandMade = Bytes({
    0x0040, 0x8000,                  // 0: style DS_SETFONT | WS_POPUP
    0x0008, 0x0000,                  // 4: extended style
    2,                               // 8: two items
    1,      2,      30,     40,      // 10: x, y, cx, cy
    0xFFFF, 7,                       // 18: menu by ordinal
    'C',    'x',    0,               // 22: class by name
    'H',    'i',    '!',    0,       // 28: caption
    9,                               // 36: point size
    'A',    'b',    'c',    0,       // 38: face name
    0,                               // 46: padding to 48
    0x0000, 0x5001,                  // 48: item 1 style
    0x0200, 0x0000,                  // 52: extended style
    0xFFFD, 4,      5,      6,       // 56: x -3, y, cx, cy
    1234,                            // 64: id
    0xFFFF, 0x0081,                  // 66: class by ordinal (edit)
    'a',    'b',    'c',    'd', 0,  // 70: text
    3,      0x2211, 0x0033,          // 80: three bytes of creation data, then a padding byte
    0,                               // 86: padding to 88
    0x0000, 0x5000,                  // 88: item 2 style
    0x0000, 0x0000,                  // 92: extended style
    7,      8,      9,      10,      // 96: x, y, cx, cy
    0xFFFF,                          // 104: id -1
    'M',    'y',    0,               // 106: class by name
    0xFFFF, 42,                      // 112: text by ordinal (e.g. an icon)
    0,                               // 116: no creation data
});                                  // 118 bytes

TEST(DialogTemplateReader, ReadsEveryFieldOfAHandMadeTemplate) {
  std::optional<DialogTemplate> dialog = ParseDialogTemplate(kHandMade.data(), kHandMade.size());
  ASSERT_TRUE(dialog.has_value());
  EXPECT_EQ(dialog->style, 0x80000040u);
  EXPECT_EQ(dialog->extendedStyle, 8u);
  EXPECT_EQ(dialog->x, 1);
  EXPECT_EQ(dialog->y, 2);
  EXPECT_EQ(dialog->cx, 30);
  EXPECT_EQ(dialog->cy, 40);
  EXPECT_EQ(dialog->menu, (NameOrOrdinal{Kind::kOrdinal, 7, ""}));
  EXPECT_EQ(dialog->windowClass, (NameOrOrdinal{Kind::kText, 0, "Cx"}));
  EXPECT_EQ(dialog->caption, "Hi!");
  EXPECT_TRUE(dialog->hasFont);
  EXPECT_EQ(dialog->pointSize, 9);
  EXPECT_EQ(dialog->faceName, "Abc");
  ASSERT_EQ(dialog->items.size(), 2u);

  const DialogItem &first = dialog->items[0];
  EXPECT_EQ(first.style, 0x50010000u);
  EXPECT_EQ(first.extendedStyle, 0x200u);
  EXPECT_EQ(first.x, -3);
  EXPECT_EQ(first.y, 4);
  EXPECT_EQ(first.cx, 5);
  EXPECT_EQ(first.cy, 6);
  EXPECT_EQ(first.id, 1234);
  EXPECT_EQ(first.windowClass, (NameOrOrdinal{Kind::kOrdinal, 0x81, ""}));
  EXPECT_EQ(first.text, (NameOrOrdinal{Kind::kText, 0, "abcd"}));
  EXPECT_EQ(first.creationData, (std::vector<uint8_t>{0x11, 0x22, 0x33}));

  const DialogItem &second = dialog->items[1];
  EXPECT_EQ(second.style, 0x50000000u);
  EXPECT_EQ(second.extendedStyle, 0u);
  EXPECT_EQ(second.x, 7);
  EXPECT_EQ(second.y, 8);
  EXPECT_EQ(second.cx, 9);
  EXPECT_EQ(second.cy, 10);
  EXPECT_EQ(second.id, 0xFFFF);
  EXPECT_EQ(second.windowClass, (NameOrOrdinal{Kind::kText, 0, "My"}));
  EXPECT_EQ(second.text, (NameOrOrdinal{Kind::kOrdinal, 42, ""}));
  EXPECT_TRUE(second.creationData.empty());

  EXPECT_EQ(dialog->end, kHandMade.size());
}

// A template cut anywhere, even inside the last item's creation-data count,
// is refused rather than read past its end.
TEST(DialogTemplateReader, RefusesATemplateCutShort) {
  for (size_t size = 0; size < kHandMade.size(); ++size) {
    std::vector<uint8_t> cut(kHandMade.begin(), kHandMade.begin() + static_cast<long>(size));
    EXPECT_FALSE(ParseDialogTemplate(cut.data(), cut.size()).has_value()) << "cut to " << size;
  }
}

TEST(DialogTemplateReader, RefusesTheExtendedForm) {
  std::vector<uint8_t> extended = kHandMade;
  extended[0] = 0x01;  // signature 0xFFFF, version 1
  extended[1] = 0x00;
  extended[2] = 0xFF;
  extended[3] = 0xFF;
  EXPECT_FALSE(ParseDialogTemplate(extended.data(), extended.size()).has_value());
}

}  // namespace
}  // namespace restest
