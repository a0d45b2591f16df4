// The decoded line trace of a program that loads the driver library: the
// program offers the driver's seam a trace sink (see platform.h) and writes
// the decoded frames to a file as they come.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::trace {

// Starts the trace into path ("-": standard output), before the driver opens
// its serial device. What is still being put together when the program exits
// is written then. False with a reason when the file cannot be opened.
bool StartHostTrace(const std::string &path, std::string *error);

// Keeps the decoded lines for TakeHostTraceLines instead of writing them to a
// file (a program that shows them itself). Before the driver opens its port.
void StartHostTraceQueue();

// Counts the line's traffic with or without a trace (before the driver opens
// its port).
void StartHostTraceCounting();

struct TraceCounts {
  uint64_t telegramsIn = 0;   // telegrams read with a right block check
  uint64_t telegramsOut = 0;  // telegrams written
  uint64_t pollsOut = 0;      // of them, the two texts of each poll
  uint64_t framesIn = 0;      // every line of the read side
  // The longest time in ms between two reads of bytes from the line (or from
  // the start of counting to the first read), and when the last one came
  // (HostTraceNowMs).
  uint64_t longestSilenceMs = 0;
  uint64_t lastInMs = 0;
  bool anyIn = false;
};
TraceCounts HostTraceCounts();
// A monotonic clock in ms: the clock of the silences.
uint64_t HostTraceNowMs();

// The lines kept since the last call (StartHostTraceQueue).
std::vector<std::string> TakeHostTraceLines();

}  // namespace tarvo::trace
