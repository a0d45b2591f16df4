// What the configuration readers did with each line, for a tool that checks
// the files before a cold start. The driver passes no sink: the readers then
// only log, exactly as they always do, and build no note at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarvo {

struct LineNote {
  enum class Kind {
    kRefused,  // the line meant something that the reader did not store
    kIgnored,  // the line stores nothing, by the file's rules
    kCode,     // a bit configuration line stored this code
  };
  Kind kind = Kind::kIgnored;
  const char *fileName = "";
  int lineNumber = 0;
  std::string_view line;  // the line as read, without its line feed
  std::string reason;     // kRefused and kIgnored
  // The section the line went to (may be empty), and for bit lines their bit
  // number (-1 when the line has none).
  std::string_view section;
  int32_t bit = -1;
  // kCode: the code, and whether a slash stood before it on the line.
  std::string_view code;
  bool afterSlash = false;
};

using LineNoteSink = std::function<void(const LineNote &)>;

// The line without a trailing line feed, as a note shows it.
inline std::string_view LineForNote(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace tarvo
