// Reads a configuration text file the way a text-mode line read with a fixed
// buffer does, so that both files split long lines at the same places on
// every platform.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

class LineReader {
 public:
  explicit LineReader(const char *path);
  ~LineReader();
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;

  bool IsOpen() const { return file_ != nullptr; }

  // Reads the next piece: up to and including a line feed, but never more
  // than maxChars characters; a longer line goes on in the next piece. A
  // carriage return directly before a line feed is dropped. False at the end
  // of the file.
  bool Next(std::size_t maxChars, std::string *piece);

 private:
  // The file is read in blocks; these give the next character without
  // taking it (Peek) or taking it (Get), EOF at the end.
  int Peek();
  bool Refill();

  std::FILE *file_ = nullptr;
  std::vector<char> block_;
  std::size_t at_ = 0;      // next character in block_
  std::size_t filled_ = 0;  // characters in block_
};

// The text of a piece as a C string sees it: a zero byte ends it.
std::string_view TextUpToZero(const std::string &piece);

// Counts lines for messages; stops at the largest int rather than overflowing.
inline int NextLineNumber(int lineNumber) {
  return lineNumber < 0x7FFFFFFF ? lineNumber + 1 : lineNumber;
}

}  // namespace tarvo
