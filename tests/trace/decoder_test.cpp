// The line decoder: each frame kind, block checks right and wrong, frames put
// together across reads, noise between frames and frames broken off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/iso1745.h"
#include "trace_decoder.h"

namespace {

using tarvo::trace::Direction;
using tarvo::trace::LineDecoder;
constexpr Direction kIn = Direction::kIn;
constexpr Direction kOut = Direction::kOut;

using Bytes = std::vector<uint8_t>;

// The frames as the link builds them.
Bytes Telegram(const char *text) {
  // Copies the frame the link itself builds for this text, so every expected line below follows
  // the link's own framing and block check rather than bytes written by hand.
  const tarvo::Telegram frame = tarvo::BuildTelegram(text);
  return Bytes(frame.begin(), frame.end());
}
Bytes LinkReset() {
  return Bytes(tarvo::kLinkReset.begin(), tarvo::kLinkReset.end());
}
// Half-open range [from, to) of the frame's bytes. The cases cut the 19-byte telegram this way:
// SOH, two header bytes, STX, 13 text characters, ETX and the block check.
Bytes Slice(const Bytes &bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(to));
}
// The block check is the frame's last byte, so replacing it gives a frame whose check is wrong
// while its text stays unchanged.
Bytes WithBcc(Bytes frame, uint8_t bcc) {
  frame.back() = bcc;
  return frame;
}
// A 13-character text whose telegram's block check is the given byte.
std::string TextWithBcc(uint8_t bcc) {
  // Tries every printable pair in the last two text positions, at most 95 × 95 telegrams, and
  // returns the first text whose block check equals the given byte. If no pair matches, the test
  // is failed and the starting text is returned.
  std::string text = "W0020001M0B??";
  for (char c = ' '; c <= '~'; ++c) {
    for (char d = ' '; d <= '~'; ++d) {
      text[11] = c;
      text[12] = d;
      if (Telegram(text.c_str()).back() == bcc) return text;
    }
  }
  ADD_FAILURE() << "no text has block check " << int{bcc};
  return text;
}

// Two uppercase hex digits from the low 8 bits, matching the decoder's "(7C, should be 7D)" form.
// For example, 0x7C gives "7" from 0x7C >> 4 and "C" from 0x7C & 15.
std::string Hex(int byte) {
  const char digits[] = "0123456789ABCDEF";
  return {digits[(byte >> 4) & 15], digits[byte & 15]};
}

// The arguments of one Feed call. ms is shown in a line as seconds with three decimals, so 1234567
// becomes "  1234.567".
struct Chunk {
  Direction direction;
  uint64_t ms;
  Bytes bytes;
};

// lines lists every line in the order the callback emits it. A frame shows when it completes, not
// when it started: in DirectionsApart the "in ENQ" at 11 ms comes before the "out" telegram that
// started at 10 ms.
struct DecodeCase {
  const char *name;
  std::vector<Chunk> chunks;
  std::vector<std::string> lines;  // after Flush
};

std::vector<DecodeCase> Cases() {
  // With 13 text characters this telegram is 19 bytes long, which is the frame length the Slice
  // bounds and cut-frame byte counts in the cases rely on.
  const Bytes telegram = Telegram("W0020001M0B0B");
  // A telegram whose block check happens to be ENQ or SOH checks that the decoder ends a telegram
  // by its position after ETX. It must not read that byte's value as a new control character or
  // frame start.
  const std::string enqBccText = TextWithBcc(tarvo::kEnq);
  const std::string sohBccText = TextWithBcc(tarvo::kSoh);
  // In NoEtxWithinTheLongestFrame, 19 bytes with no ETX are reported as one cut telegram. The 2
  // bytes left over are shown as stray, since they do not start with SOH.
  return {
      {"SingleCharacters",
       {{kOut, 0, {0x05}}, {kIn, 5, {0x06}}, {kOut, 1010, {0x04}}, {kIn, 1234567, {0x15}}},
       {"     0.000 out ENQ", "     0.005 in  ACK", "     1.010 out EOT", "  1234.567 in  NAK"}},
      {"LinkReset", {{kOut, 20, LinkReset()}}, {"     0.020 out LinkReset, block check right"}},
      {"LinkResetWithAWrongCheck",
       {{kIn, 20, WithBcc(LinkReset(), 0x7C)}},
       {"     0.020 in  LinkReset, block check wrong (7C, should be 7D)"}},
      {"Telegram",
       {{kIn, 300, telegram}},
       {"     0.300 in  telegram \"W0020001M0B0B\", block check right"}},
      {"TelegramWithAWrongCheck",
       {{kIn, 300, WithBcc(telegram, telegram.back() ^ 0x20)}},
       {"     0.300 in  telegram \"W0020001M0B0B\", block check wrong (" +
        Hex(telegram.back() ^ 0x20) + ", should be " + Hex(telegram.back()) + ")"}},
      // The driver reads SOH, then the frame's kind, then the rest.
      {"TelegramSplitAcrossReads",
       {{kIn, 100, Slice(telegram, 0, 1)},
        {kIn, 101, Slice(telegram, 1, 2)},
        {kIn, 160, Slice(telegram, 2, 19)}},
       {"     0.100 in  telegram \"W0020001M0B0B\", block check right"}},
      // Each direction is put together on its own.
      {"DirectionsApart",
       {{kOut, 10, Slice(telegram, 0, 7)}, {kIn, 11, {0x05}}, {kOut, 12, Slice(telegram, 7, 19)}},
       {"     0.011 in  ENQ", "     0.010 out telegram \"W0020001M0B0B\", block check right"}},
      // A block check that is a control character still ends its telegram.
      {"BlockCheckThatIsEnq",
       {{kIn, 0, Telegram(enqBccText.c_str())}},
       {"     0.000 in  telegram \"" + enqBccText + "\", block check right"}},
      {"BlockCheckThatIsSoh",
       {{kIn, 0, Telegram(sohBccText.c_str())}, {kIn, 1, {0x06}}},
       {"     0.000 in  telegram \"" + sohBccText + "\", block check right", "     0.001 in  ACK"}},
      {"NoiseBetweenFrames",
       {{kIn, 0, {0x06, 'x', 0xFF, 0x00, 0x05}}, {kIn, 7, {0x7F}}, {kIn, 8, LinkReset()}},
       {"     0.000 in  ACK", "     0.000 in  stray 78 FF 00", "     0.000 in  ENQ",
        "     0.007 in  stray 7F", "     0.008 in  LinkReset, block check right"}},
      // A stray SOH before the frame it precedes.
      {"StraySohThenFrame",
       {{kIn, 0, {0x01}}, {kIn, 2, LinkReset()}},
       {"     0.000 in  cut frame (1 bytes): 01", "     0.002 in  LinkReset, block check right"}},
      {"CutTelegramByAControlCharacter",
       {{kIn, 0, Slice(telegram, 0, 8)}, {kIn, 40, {0x05}}},
       {"     0.000 in  cut telegram (8 bytes): 01 54 31 02 57 30 30 32", "     0.040 in  ENQ"}},
      {"CutTelegramByANewFrame",
       {{kIn, 0, Slice(telegram, 0, 8)}, {kIn, 40, telegram}},
       {"     0.000 in  cut telegram (8 bytes): 01 54 31 02 57 30 30 32",
        "     0.040 in  telegram \"W0020001M0B0B\", block check right"}},
      // The rest comes after a pause longer than the gap: no part of the frame.
      {"CutTelegramByAPause",
       {{kIn, 0, Slice(telegram, 0, 4)}, {kIn, 1001, {'W', '0'}}},
       {"     0.000 in  cut telegram (4 bytes): 01 54 31 02", "     1.001 in  stray 57 30"}},
      {"PauseWithinTheGap",
       {{kIn, 0, Slice(telegram, 0, 4)}, {kIn, 1000, Slice(telegram, 4, 19)}},
       {"     0.000 in  telegram \"W0020001M0B0B\", block check right"}},
      {"CutTelegramAtTheEnd",
       {{kOut, 3, Slice(telegram, 0, 18)}},
       {"     0.003 out cut telegram (18 bytes): 01 54 31 02 57 30 30 32 30 30 30 31 4D 30 42 "
        "30 42 03"}},
      {"NoEtxWithinTheLongestFrame",
       {{kIn, 0, Bytes{0x01, 'T', '1', 0x02, 'A', 'B', 'C', 'D', 'E', 'F', 'G',
                       'H',  'I', 'J', 'K',  'L', 'M', 'N', 'O', 'P', 'Q'}}},
       {"     0.000 in  cut telegram (19 bytes): 01 54 31 02 41 42 43 44 45 46 47 48 49 4A 4B 4C "
        "4D "
        "4E 4F",
        "     0.000 in  stray 50 51"}},
      {"UnknownHeadedFrame",
       {{kIn, 0, {0x01, 'X', 0x02, 0x03, 'X' ^ 0x02 ^ 0x03}}},
       {"     0.000 in  frame 01 58 02 03 59, block check right"}},
      {"TextCharactersShownEscaped",
       {{kIn, 0, Telegram("W002\"\\1M0B0B\x7F")}},
       {"     0.000 in  telegram \"W002\\x22\\x5C1M0B0B\\x7F\", block check right"}},
  };
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Feeds the chunks in the listed order, then flushes so that any frame still half built is
// reported as cut.
TEST_P(DecodeTest, OneLinePerFrame) {
  const DecodeCase &c = GetParam();
  std::vector<std::string> lines;
  // The decoder hands each finished line to this callback, which collects them for comparison.
  LineDecoder decoder([&](const std::string &line) { lines.push_back(line); });
  for (const Chunk &chunk : c.chunks) {
    decoder.Feed(chunk.direction, chunk.ms, chunk.bytes.data(), chunk.bytes.size());
  }
  decoder.Flush();
  EXPECT_EQ(lines, c.lines);
  // A second flush has nothing left to show.
  const std::size_t shown = lines.size();
  // The first flush has already reported and dropped any partial frame, so a second flush emits no
  // lines.
  decoder.Flush();
  EXPECT_EQ(lines.size(), shown);
}

// gtest takes each case's name as its test name, so the names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Frames, DecodeTest, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A whole frame is shown when its last byte comes, not only at the end.
TEST(LineDecoderTest, FrameShownAsSoonAsItIsWhole) {
  std::vector<std::string> lines;
  LineDecoder decoder([&](const std::string &line) { lines.push_back(line); });
  const Bytes telegram = Telegram("W0020001M0B0B");
  // 18 of the 19 bytes leave the telegram one byte short, so no line is emitted yet.
  decoder.Feed(kIn, 0, telegram.data(), 18);
  EXPECT_TRUE(lines.empty());
  decoder.Feed(kIn, 1, telegram.data() + 18, 1);
  EXPECT_EQ(lines.size(), 1u);
  // A single SOH only starts a new frame, so the line count stays at one until more bytes or a
  // flush arrive.
  decoder.Feed(kIn, 2, telegram.data(), 1);
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
