/*
 * Checks the pure framing helpers that the link code builds on: the poll text, its wrapping into a
 * fixed 19-byte telegram (SOH, 'T', '1', STX, 13 text bytes, ETX, block check) and the constant
 * link-reset frame. Expected frames are spelled out byte by byte so any change to layout or check
 * shows up here.
 */
#include <gtest/gtest.h>

#include <vector>

#include "link/iso1745.h"

namespace {

using tarvo::BuildPollText;
using tarvo::BuildTelegram;
using tarvo::Telegram;

// Copies the frame into a vector so gtest can compare it with the expected byte lists and print
// both.
std::vector<uint8_t> FrameBytes(const Telegram &frame) {
  return {frame.begin(), frame.end()};
}

TEST(Frames, PollTelegramsOfTheWorkedExample) {
  const std::vector<uint8_t> first = {0x01, 0x54, 0x31, 0x02, 0x5A, 0x30, 0x30, 0x31, 0x30, 0x30,
                                      0x30, 0x30, 0x52, 0x35, 0x33, 0x35, 0x35, 0x03, 0x5B};
  EXPECT_STREQ(BuildPollText('Z', "001", tarvo::kPollCodeFirst).data(), "Z0010000R5355");
  EXPECT_EQ(FrameBytes(BuildTelegram(BuildPollText('Z', "001", tarvo::kPollCodeFirst).data())),
            first);

  // The second poll code changes only the last text digit, '5' (0x35) to '2' (0x32), at byte 16,
  // so the check changes by the same XOR: 0x5B ^ 0x07 = 0x5C. Byte 15 is set to the value it
  // already holds.
  std::vector<uint8_t> second = first;
  second[15] = 0x35;
  second[16] = 0x32;
  second[18] = 0x5C;
  EXPECT_EQ(FrameBytes(BuildTelegram(BuildPollText('Z', "001", tarvo::kPollCodeSecond).data())),
            second);
}

TEST(Frames, PollTextTakesThreeDigitsOfAPackedAddressList) {
  // Station addresses sit side by side without terminators.
  const char packed[] = "017042";
  // Only three address digits are read: packed + 3 gives "042", and packed gives "017", not
  // "017042".
  EXPECT_STREQ(BuildPollText('W', packed + 3, tarvo::kPollCodeFirst).data(), "W0420000R5355");
  EXPECT_STREQ(BuildPollText('K', packed, tarvo::kPollCodeSecond).data(), "K0170000R5352");
}

TEST(Frames, LinkResetIsSixBytesEndingInItsBlockCheck) {
  const std::vector<uint8_t> expected = {0x01, 0x4C, 0x30, 0x02, 0x03, 0x7D};
  EXPECT_EQ(std::vector<uint8_t>(tarvo::kLinkReset.begin(), tarvo::kLinkReset.end()), expected);
  // Worked: 0x4C ^ 0x30 ^ 0x02 ^ 0x03 = 0x7D.
  EXPECT_EQ('L' ^ '0' ^ tarvo::kStx ^ tarvo::kEtx, tarvo::kLinkReset[5]);
}

TEST(Frames, BlockCheckCoversEverythingBetweenSohAndItself) {
  // Each byte from 'T' to ETX flips the check when it changes; SOH and the check itself do not.
  const Telegram base = BuildTelegram("W0120345N533B");
  for (std::size_t i = 0; i < tarvo::kTelegramSize; ++i) {
    Telegram changed = base;
    changed[i] ^= 0x40;
    // Byte 0 is SOH and byte 18 the check itself; bytes 1 to 17 run from 'T' to ETX.
    const bool covered = i >= 1 && i <= 17;
    EXPECT_EQ(tarvo::ComputeBcc(changed) != tarvo::ComputeBcc(base), covered) << "byte " << i;
  }
}

TEST(Frames, ShortTextIsPaddedNotReadPast) {
  // The text ends inside the buffer; what follows the terminator must not reach the frame.
  const char text[] = "Z001\0XXXXXXXXXXXX";
  const Telegram frame = BuildTelegram(text);
  EXPECT_EQ(frame[4], 'Z');
  EXPECT_EQ(frame[7], '1');
  // Bytes 8 to 16 are zero padding, not the 'X' characters after the terminator.
  for (std::size_t i = 8; i < 17; ++i) EXPECT_EQ(frame[i], 0) << "byte " << i;
  EXPECT_EQ(frame[17], tarvo::kEtx);
  EXPECT_EQ(frame[18], tarvo::ComputeBcc(frame));
}

TEST(Frames, OnlyTheFirstThirteenCharactersAreFramed) {
  const Telegram frame = BuildTelegram("Z0010000R5355EXTRA");
  EXPECT_EQ(frame, BuildTelegram("Z0010000R5355"));
  EXPECT_EQ(frame[17], tarvo::kEtx);
}

}  // namespace
