// Measures the input wait on a real line (run under tests/win32/pty_peer):
// the processor time an idle wait loop uses, and how soon a byte that arrives
// during a wait is reported.
//
//   pty_peer -- wait_bench.exe [idle seconds]
//
// Prints the figures; fails (exit 1) only when the line does not work.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "win32/peer.h"

namespace {

using namespace platform;

double ProcessCpuMs() {
  return tarvo::testing::ProcessCpuMs();
}

}  // namespace

int main(int argc, char **argv) {
  const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 10;
  Handle port = SerialOpen(tarvo::testing::PortName().c_str());
  if (port == nullptr) {
    std::printf("cannot open %s\n", tarvo::testing::PortName().c_str());
    return 1;
  }
  SerialTimeouts timeouts;
  timeouts.readTotalConstant = 1000;
  SerialSetTimeouts(port, timeouts);

  // Idle: 50 ms waits, as the driver's line watch makes them.
  const double cpuBefore = ProcessCpuMs();
  const uint64_t start = NowMs();
  int waits = 0;
  while (NowMs() - start < static_cast<uint64_t>(idleSeconds) * 1000u) {
    if (SerialWaitInput(port, 50) != 0) {
      std::printf("idle wait reported input\n");
      return 1;
    }
    ++waits;
  }
  const double wallMs = static_cast<double>(NowMs() - start);
  const double cpuMs = ProcessCpuMs() - cpuBefore;
  std::printf("idle: %d waits of 50 ms in %.0f ms, %.1f ms processor time = %.2f%% of a core\n",
              waits, wallMs, cpuMs, 100.0 * cpuMs / wallMs);

  // Latency: a byte written d ms after the request, during a 1000 ms wait.
  uint64_t worst = 0, sum = 0;
  const int rounds = 20;
  for (int i = 0; i < rounds; ++i) {
    const uint32_t delay = 20 + 7u * static_cast<uint32_t>(i);
    const uint64_t asked = NowMs();
    if (tarvo::testing::Peer("write-after " + std::to_string(delay) + " 55") != "ok") return 1;
    if (SerialWaitInput(port, 1000) != 1) {
      std::printf("round %d: no input reported\n", i);
      return 1;
    }
    const uint64_t elapsed = NowMs() - asked;
    const uint64_t late = elapsed > delay ? elapsed - delay : 0;
    worst = std::max(worst, late);
    sum += late;
    unsigned char byte = 0;
    uint32_t got = 0;
    SerialRead(port, &byte, 1, &got);
    if (got != 1 || byte != 0x55) {
      std::printf("round %d: read %u bytes\n", i, got);
      return 1;
    }
  }
  std::printf("latency: byte reported at most %llu ms (mean %.1f ms) after it was due, %d rounds\n",
              static_cast<unsigned long long>(worst), static_cast<double>(sum) / rounds, rounds);
  SerialClose(port);
  return 0;
}
