// Shared pieces of the Windows backend: the system headers, a slim lock,
// handle tables (platform/handle_table.h) and deadlines.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The system headers map these names onto their ANSI or wide forms; the
// seam's own functions of the same names must stay what they are.
#undef CreateEvent
#undef PostThreadMessage

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/handle_table.h"
#include "platform/platform.h"

namespace platform::win32 {

// A slim reader/writer lock used exclusively; fits std::lock_guard and
// std::unique_lock, and the condition variable below.
class SlimLock {
 public:
  SlimLock() = default;
  SlimLock(const SlimLock &) = delete;
  SlimLock &operator=(const SlimLock &) = delete;
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK *native() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class Condition {
 public:
  Condition() = default;
  Condition(const Condition &) = delete;
  Condition &operator=(const Condition &) = delete;
  // Waits at most ms (INFINITE: unbounded) with the lock held on entry and on
  // return; wakes may be spurious.
  void WaitFor(SlimLock &lock, DWORD ms) {
    SleepConditionVariableSRW(&cond_, lock.native(), ms, 0);
  }
  void NotifyAll() { WakeAllConditionVariable(&cond_); }

 private:
  CONDITION_VARIABLE cond_ = CONDITION_VARIABLE_INIT;
};

// Milliseconds left until deadlineMs (of NowMs), as a wait argument; never
// INFINITE.
inline DWORD MsUntil(uint64_t deadlineMs) {
  uint64_t now = NowMs();
  if (now >= deadlineMs) return 0;
  uint64_t left = deadlineMs - now;
  return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
}

template <class T>
using HandleTable = tables::HandleTable<T, SlimLock>;

}  // namespace platform::win32
