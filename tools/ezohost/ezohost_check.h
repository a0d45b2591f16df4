// ezohost --check: reads an instance's two configuration files with the
// driver's own readers, as a cold start would, and reports what they store,
// what the driver logs, every line refused or ignored, and what is legal but
// probably a mistake. No serial port, no threads.
#pragma once

#include <cstdio>
#include <string>

namespace ezohost {

// Exit status of a check: clean, a line refused, a file missing.
constexpr int kCheckClean = 0;
constexpr int kCheckRefused = 1;
constexpr int kCheckMissingFile = 2;

// Checks ruzEV9NN.INT and ConfigNN.INT in the directory and writes the report
// to out. The process's current directory is the directory while the files
// are read and is restored afterwards.
int CheckConfiguration(const std::string &directory, int instanceNumber, std::FILE *out);

}  // namespace ezohost
