// Shared pieces of the Linux backend: handle tables (platform/handle_table.h)
// and deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "platform/handle_table.h"
#include "platform/platform.h"

namespace platform::posix {

using Clock = std::chrono::steady_clock;

// No wait is ever longer than this, so adding it to the clock cannot overflow
// (about 139 years in milliseconds, still well inside 64-bit nanoseconds).
constexpr uint64_t kLongestWaitMs = uint64_t{1} << 42;

// The moment msFromNow milliseconds from now; none for kInfinite.
inline std::optional<Clock::time_point> DeadlineAfter(uint64_t msFromNow) {
  if (msFromNow > kLongestWaitMs) msFromNow = kLongestWaitMs;
  return Clock::now() + std::chrono::milliseconds(msFromNow);
}

using tables::RegisterForRelease;
using tables::Releasable;
template <class T>
using HandleTable = tables::HandleTable<T, std::mutex>;

}  // namespace platform::posix
