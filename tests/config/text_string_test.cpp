/*
 * Checks TextString, a text value of at most 199 characters. Assign refuses text too long, a null
 * pointer or an embedded zero byte, and then keeps the old value. Comparisons order by unsigned
 * bytes, also against a std::string_view, so the type can key a std::map searched by view.
 */
#include "config/text_string.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tarvo {
namespace {

TEST(TextStringTest, NewIsEmpty) {
  TextString text;
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.size(), 0u);
  EXPECT_STREQ(text.c_str(), "");
}

// 199 characters fit, 200 do not.
TEST(TextStringTest, RefusesWhatDoesNotFitAndKeepsOldValue) {
  const std::string longest(199, 'a');
  const std::string tooLong(200, 'a');
  TextString text;
  ASSERT_TRUE(text.Assign("keep"));

  EXPECT_FALSE(text.Assign(tooLong.c_str()));
  EXPECT_FALSE(text.Assign(std::string_view(tooLong)));
  EXPECT_FALSE(text.Assign(static_cast<const char *>(nullptr)));
  EXPECT_FALSE(text.Assign(std::string_view("a\0b", 3)));  // would read back as "a"
  EXPECT_STREQ(text.c_str(), "keep");
  EXPECT_FALSE(TextString::From(tooLong).has_value());

  ASSERT_TRUE(text.Assign(longest.c_str()));
  EXPECT_EQ(text.view(), longest);
  EXPECT_EQ(text.size(), 199u);
  ASSERT_TRUE(text.Assign("ab"));
  EXPECT_EQ(text.view(), "ab") << "a shorter value leaves nothing of the longer one";
}

TEST(TextStringTest, SelfAssignmentChangesNothing) {
  TextString text = *TextString::From("Zone1M");
  TextString &alias = text;
  text = alias;
  EXPECT_EQ(text.view(), "Zone1M");
  // Assign gets a pointer into the text's own buffer and must still end with the same value.
  ASSERT_TRUE(text.Assign(text.c_str()));
  EXPECT_EQ(text.view(), "Zone1M");
}

// The first differing byte decides, read unsigned, and a proper prefix sorts first: M (0x4D)
// before m (0x6D), tab before blank, and ABCDEFGH\xff before ABCDEFGI though it is longer.
TEST(TextStringTest, OrdersByUnsignedBytes) {
  const struct {
    std::string smaller;
    std::string larger;
  } pairs[] = {
      {"", "a"},
      {"Zone", "ZoneM"},  // a proper prefix is smaller
      {"ZoneM", "Zonem"},
      {"z", "\x80"},  // bytes above 127 sort after ASCII
      {"\x7f", "\xff"},
      {"A\tB", "A B"},
      // beyond the first eight bytes
      {"S0011A2FAlphaM", "S0011A2FBetaM"},
      {"ABCDEFGH", "ABCDEFGHI"},
      {"ABCDEFG", "ABCDEFGH"},
      {"ABCDEFGH\xff", "ABCDEFGI"},
      {"ABCDEFGHIJ", "ABCDEFGHIK"},
  };
  for (const auto &pair : pairs) {
    SCOPED_TRACE(pair.smaller + " < " + pair.larger);
    const TextString a = *TextString::From(pair.smaller);
    const TextString b = *TextString::From(pair.larger);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a < std::string_view(pair.larger));
    EXPECT_TRUE(std::string_view(pair.smaller) < b);
  }
  EXPECT_TRUE(*TextString::From("M0001") == *TextString::From("M0001"));
  // A view may hold zero bytes (a telegram's code can): it is still a longer string.
  const TextString a = *TextString::From("A");
  // The trailing zero byte makes the view longer, hence larger; in the next pair the zero byte is
  // below 0x01, so the view is smaller despite its length.
  EXPECT_TRUE(a < std::string_view("A\0", 2));
  EXPECT_TRUE(std::string_view("A\0B", 3) < *TextString::From("A\x01"));
  EXPECT_TRUE(std::string_view("ABCDEFGH\0", 9) > *TextString::From("ABCDEFGH"));
}

TEST(TextStringTest, MapFindsByTextOrView) {
  // std::less<> lets find take a string_view directly, so a 250-character view, which no
  // TextString can hold, is searched and simply not found.
  std::map<TextString, int, std::less<>> map;
  for (const char *key : {"CmdC", "ZoneM", "Zone", "\xe4M"}) map.emplace(*TextString::From(key), 1);
  EXPECT_NE(map.find(std::string_view("ZoneM")), map.end());
  EXPECT_EQ(map.find(std::string_view("ZoneMM")), map.end());
  EXPECT_EQ(map.find(std::string_view(std::string(250, 'Z'))), map.end());
  std::string order;
  for (const auto &[key, value] : map) order += std::string(key.view()) + ",";
  // C sorts before Z, the prefix Zone before ZoneM, and byte 0xE4 after all ASCII.
  EXPECT_EQ(order, "CmdC,Zone,ZoneM,\xe4M,");
}

}  // namespace
}  // namespace tarvo
