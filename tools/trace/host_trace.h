// The decoded line trace of a program that loads the driver library: the
// program offers the driver's seam a trace sink (see platform.h) and writes
// the decoded frames to a file as they come.
#pragma once

#include <string>

namespace tarvo::trace {

// Starts the trace into path ("-": standard output), before the driver opens
// its serial device. What is still being put together when the program exits
// is written then. False with a reason when the file cannot be opened.
bool StartHostTrace(const std::string &path, std::string *error);

}  // namespace tarvo::trace
