// How a serial read is timed under the time-out record, for the backends on a
// real system (posix/, win32/), so that both give the same semantics.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

struct ReadTiming {
  // "Return at once with what is there": readInterval all ones, both totals 0.
  bool immediate = false;
  // "Wait for the first byte, at most totalMs, then return with what is
  // there": readInterval and readTotalMultiplier all ones, a constant between.
  bool untilFirstByte = false;
  // Whether totalMs (from the start of the read) ends the read.
  bool bounded = false;
  uint64_t totalMs = 0;
  // Once a byte has come, the longest gap before the next; 0: no such limit.
  uint32_t intervalMs = 0;
};

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// The timing of a read of count bytes. With readInterval 0 the read ends when
// the count has arrived or readTotalMultiplier * count + readTotalConstant ms
// have passed; all read fields 0 means no time-out at all.
constexpr ReadTiming TimeRead(const SerialTimeouts &t, uint32_t count) {
  ReadTiming timing;
  timing.immediate =
      t.readInterval == kAllOnes && t.readTotalMultiplier == 0 && t.readTotalConstant == 0;
  timing.untilFirstByte = t.readInterval == kAllOnes && t.readTotalMultiplier == kAllOnes &&
                          t.readTotalConstant != 0 && t.readTotalConstant != kAllOnes;
  if (timing.immediate) {
    timing.bounded = true;
  } else if (timing.untilFirstByte) {
    timing.bounded = true;
    timing.totalMs = t.readTotalConstant;
  } else {
    timing.totalMs = uint64_t{t.readTotalMultiplier} * count + t.readTotalConstant;
    timing.bounded = timing.totalMs != 0;
    timing.intervalMs = t.readInterval;
  }
  return timing;
}

}  // namespace platform
