// The line reader: pieces of at most so many characters, carriage returns
// before a line feed dropped, all of it also where a line crosses the
// boundary of the blocks the file is read in (16384 bytes).
#include "config/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/work_dir.h"

namespace tarvo::testing {
namespace {

std::vector<std::string> Pieces(const std::string &bytes, std::size_t maxChars) {
  WorkDir::WriteFile("lines.txt", bytes);
  LineReader reader("lines.txt");
  EXPECT_TRUE(reader.IsOpen());
  std::vector<std::string> pieces;
  std::string piece;
  while (reader.Next(maxChars, &piece)) pieces.push_back(piece);
  EXPECT_FALSE(reader.Next(maxChars, &piece));
  EXPECT_TRUE(piece.empty());
  return pieces;
}

TEST(LineReaderTest, SplitsLinesAndDropsCarriageReturnsBeforeLineFeeds) {
  WorkDir dir("tarvo-line-reader");
  const std::string block(16383, 'x');  // the next byte is the block's last
  const struct {
    const char *what;
    std::string bytes;
    std::size_t maxChars;
    std::vector<std::string> pieces;
  } cases[] = {
      {"plain lines", "a\nbc\n\nd", 10, {"a\n", "bc\n", "\n", "d"}},
      {"CR LF and lone CRs", "a\r\nb\rc\r\r\nd\r", 10, {"a\n", "b\rc\r\n", "d\r"}},
      {"a long line in pieces", "abcdefg\nhi", 3, {"abc", "def", "g\n", "hi"}},
      {"CR LF right at the limit", "ab\r\ncd", 3, {"ab\n", "cd"}},
      {"a zero byte stays", std::string("a\0b\n", 4), 10, {std::string("a\0b\n", 4)}},
      {"CR LF across the block boundary", block + "\r\nz\n", 20000, {block + "\n", "z\n"}},
      {"a lone CR at the block's end", block + "\rz\n", 20000, {block + "\rz\n"}},
      {"a line feed as the block's first byte", block + "y\nz", 20000, {block + "y\n", "z"}},
      {"pieces across the boundary",
       std::string(40000, 'q'),
       16384,
       {std::string(16384, 'q'), std::string(16384, 'q'), std::string(40000 - 32768, 'q')}},
      {"empty file", "", 10, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Pieces(c.bytes, c.maxChars), c.pieces);
  }
}

TEST(LineReaderTest, AMissingFileGivesNothing) {
  WorkDir dir("tarvo-line-reader");
  LineReader reader("missing.txt");
  EXPECT_FALSE(reader.IsOpen());
  std::string piece = "old";
  EXPECT_FALSE(reader.Next(10, &piece));
  EXPECT_TRUE(piece.empty());
}

}  // namespace
}  // namespace tarvo::testing
