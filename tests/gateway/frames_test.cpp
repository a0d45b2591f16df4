// The gateway's frames, checked against bytes written out by hand.
#include "frames.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace gateway {
namespace {

TEST(Frames, LinkResetIsTheSixFixedBytes) {
  EXPECT_EQ(LinkResetFrame(), (Bytes{0x01, 0x4C, 0x30, 0x02, 0x03, 0x7D}));
}

TEST(Frames, TelegramFramesMatchTheWorkedPollExample) {
  const Bytes first = {0x01, 0x54, 0x31, 0x02, 0x5A, 0x30, 0x30, 0x31, 0x30, 0x30,
                       0x30, 0x30, 0x52, 0x35, 0x33, 0x35, 0x35, 0x03, 0x5B};
  // The first frame is pinned byte for byte.
  EXPECT_EQ(TelegramFrame("Z0010000R5355"), first);

  Bytes second = TelegramFrame("Z0010000R5352");
  ASSERT_EQ(second.size(), kTelegramLength);
  // The two texts differ only in their last character. So in the second frame's tail, the last
  // text byte and the check change, while the byte between them is the same as in the first frame.
  EXPECT_EQ(Bytes(second.end() - 3, second.end()), (Bytes{0x32, 0x03, 0x5C}));
}

TEST(Frames, CorruptedCheckDiffersOnlyInTheLastByteAndStaysSevenBit) {
  // The third text is thirteen 0x7F bytes. It checks that even then the corrupted check stays
  // below 0x80.
  for (const char *text : {"Z0010000R5355", "W0020001M0B0B",
                           "\x7F\x7F\x7F\x7F\x7F\x7F\x7F"
                           "\x7F\x7F\x7F\x7F\x7F\x7F"}) {
    Bytes good = TelegramFrame(text);
    Bytes bad = TelegramFrame(text, true);
    ASSERT_EQ(bad.size(), good.size());
    EXPECT_TRUE(std::equal(good.begin(), good.end() - 1, bad.begin())) << text;
    EXPECT_NE(bad.back(), good.back()) << text;
    EXPECT_LT(bad.back(), 0x80) << text;
    // BlockCheck over all but the last byte recomputes the sound check, which the corrupted byte
    // must not equal.
    EXPECT_NE(BlockCheck(bad.data(), kTelegramLength - 1), bad.back()) << text;
  }
}

TEST(Frames, PollTextsAreRecognisedByTheirCodeAndZeros) {
  struct Case {
    const char *text;
    PollHalf half;
  } cases[] = {
      {"Z0010000R5355", PollHalf::First}, {"K9990000R5352", PollHalf::Second},
      {"Z0010000R0086", PollHalf::None},  {"Z0010100R5355", PollHalf::None},
      {"Z0010000R535", PollHalf::None},   {"Z0010000R53555", PollHalf::None},
      {"Z0010000r5355", PollHalf::None},
  };
  for (const Case &c : cases) EXPECT_EQ(ClassifyPollText(c.text), c.half) << c.text;
}

TEST(Frames, DescribeNamesControlCharacters) {
  // Control bytes are spelled by name and printable bytes appear as themselves.
  EXPECT_EQ(Describe(LinkResetFrame()), "SOH L 0 STX ETX }");
  // Any other byte is shown as two hex digits.
  EXPECT_EQ(Describe(Bytes{kEnq, 0x00, 0x20, 0xFF, kNak}), "ENQ 00 20 FF NAK");
}

}  // namespace
}  // namespace gateway
