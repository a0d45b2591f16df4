// How a read is timed from the time-out record: one definition for the posix
// and win32 backends, checked here without a device.
#include "platform/read_timing.h"

#include <gtest/gtest.h>

namespace {

using platform::ReadTiming;
using platform::SerialTimeouts;
using platform::TimeRead;

constexpr uint32_t kOnes = 0xFFFFFFFFu;

struct Case {
  const char *what;
  SerialTimeouts timeouts;  // interval, multiplier, constant (writes unused)
  uint32_t count;
  bool immediate;
  bool untilFirstByte;
  bool bounded;
  uint64_t totalMs;
  uint32_t intervalMs;
};

const Case kCases[] = {
    {"no time-out at all", {0, 0, 0, 0, 0}, 13, false, false, false, 0, 0},
    {"total constant only (the driver's 40 ms)", {0, 0, 40, 0, 0}, 13, false, false, true, 40, 0},
    {"multiplier counts every byte asked", {0, 10, 40, 0, 0}, 13, false, false, true, 170, 0},
    {"multiplier without a constant", {0, 10, 0, 0, 0}, 3, false, false, true, 30, 0},
    {"large figures do not wrap",
     {0, kOnes - 1, kOnes - 1, 0, 0},
     65535,
     false,
     false,
     true,
     uint64_t{kOnes - 1} * 65535 + (kOnes - 1),
     0},
    {"interval alone bounds only the gaps", {20, 0, 0, 0, 0}, 13, false, false, false, 0, 20},
    {"interval and total", {20, 0, 1000, 0, 0}, 13, false, false, true, 1000, 20},
    {"return what is there", {kOnes, 0, 0, 0, 0}, 512, true, false, true, 0, 0},
    {"until the first byte", {kOnes, kOnes, 50, 0, 0}, 512, false, true, true, 50, 0},
    // All ones with a multiplier that is not: an ordinary interval of
    // 0xFFFFFFFF ms with its total.
    {"all-ones interval with a plain total",
     {kOnes, 0, 100, 0, 0},
     4,
     false,
     false,
     true,
     100,
     kOnes},
    {"until the first byte needs a finite constant",
     {kOnes, kOnes, kOnes, 0, 0},
     1,
     false,
     false,
     true,
     uint64_t{kOnes} * 1 + kOnes,
     kOnes},
};

TEST(ReadTimingTest, TimeOutRecordGivesTheReadItsTiming) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    const ReadTiming timing = TimeRead(c.timeouts, c.count);
    EXPECT_EQ(timing.immediate, c.immediate);
    EXPECT_EQ(timing.untilFirstByte, c.untilFirstByte);
    EXPECT_EQ(timing.bounded, c.bounded);
    if (c.bounded) {
      EXPECT_EQ(timing.totalMs, c.totalMs);
    }
    EXPECT_EQ(timing.intervalMs, c.intervalMs);
  }
}

}  // namespace
