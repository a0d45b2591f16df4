// The Windows test programs' side of tests/win32/pty_peer: the port's name,
// and requests to the far end of the line over standard output and input.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#undef CreateEvent
#undef PostThreadMessage

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarvo::testing {

// The COM port that the peer linked to its pty ("COM5"), or empty when the
// program does not run under the peer.
inline std::string PortName() {
  const char *name = std::getenv("TARVO_TEST_PORT");
  return name != nullptr ? name : "";
}

// Sends one request to the peer and returns its answer line ("ok ...").
inline std::string Peer(const std::string &request) {
  std::printf("@peer %s\n", request.c_str());
  std::fflush(stdout);
  char line[16384];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return "no peer";
  std::string answer = line;
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  return answer;
}

// Processor time this process has used, user and kernel, in milliseconds.
inline double ProcessCpuMs() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto ms = [](const FILETIME &t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime) /
           10000.0;
  };
  return ms(kernel) + ms(user);
}

}  // namespace tarvo::testing
