// The init file "ruzEV9NN.INT": gateway address, polling periods and the
// station table.
#pragma once

#include <string_view>

#include "config/line_notes.h"
#include "dizuvor9.h"

namespace tarvo {

// Sets the defaults, then reads the instance's init file from the current
// directory into the instance block. False when the file cannot be opened.
// With a sink, every refused line is also described to it (file, line number,
// line, reason); the log stays the same.
bool ReadInitFile(const DriverRequest *request, const LineNoteSink *notes = nullptr);

// What a scanf-like pattern made of literals, blanks (any run of white space),
// "%1c" and "%d" took from a line.
struct PatternScan {
  static constexpr int kMaxChars = 8;
  int items = 0;               // items filled before the first mismatch or the end
  char chars[kMaxChars] = {};  // the "%1c" items, in order
  int charCount = 0;
  int number = 0;          // the last "%d" item
  bool numberFits = true;  // false when that number does not fit an int
};

// Matches the pattern against the line from its first character and returns
// the number of items filled.
int ScanPattern(std::string_view pattern, std::string_view line, PatternScan *scan);

}  // namespace tarvo
