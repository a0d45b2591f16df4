// The bit configuration file "ConfigNN.INT": M-sections (message code -> bits
// of a gate value) and C-sections (bit of a command gate -> message code).
#pragma once

#include <string>
#include <string_view>

#include "config/line_notes.h"
#include "dizuvor9.h"

namespace tarvo {

// Creates the instance's three maps (always, so the running driver never
// meets a missing map) and fills the M- and C-sections from the instance's
// file in the current directory. False when the file cannot be opened.
// With a sink, what happened to each line that stores nothing, or stores a
// code, is also described to it; the log stays the same.
bool ReadConfigFile(const DriverRequest *request, const LineNoteSink *notes = nullptr);

// A line as the parser sees it: without blanks, and cut before the first "//"
// of the line as read.
std::string CleanConfigLine(std::string_view line);
// The same into *cleaned, whose room is kept from line to line.
void CleanConfigLine(std::string_view line, std::string *cleaned);

}  // namespace tarvo
