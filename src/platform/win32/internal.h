// Shared pieces of the Windows backend: the system headers, a slim lock,
// handle tables and deadlines.
//
// Handles are never pointers to our objects. Each is a number from one
// process-wide counter, looked up in a table of shared objects, so a closed or
// stale handle simply is not found: no call on it can touch freed memory, and
// an object stays alive while any call that found it is still inside it.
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

uintptr_t NextHandleValue();

template <class T>
class HandleTable {
 public:
  // The table itself is never destroyed, so a thread that calls in while the
  // process exits still finds a working table.
  static HandleTable &Instance() {
    alignas(HandleTable) static unsigned char storage[sizeof(HandleTable)];
    static HandleTable *table = new (storage) HandleTable;
    return *table;
  }

  Handle Add(std::shared_ptr<T> object) {
    std::lock_guard guard(lock_);
    uintptr_t value = NextHandleValue();
    objects_.emplace(value, std::move(object));
    return reinterpret_cast<Handle>(value);
  }

  std::shared_ptr<T> Find(Handle handle) {
    std::lock_guard guard(lock_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second;
  }

  // Takes the object out of the table; later lookups of the handle fail.
  std::shared_ptr<T> Remove(Handle handle) {
    std::lock_guard guard(lock_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
  HandleTable() = default;
  SlimLock lock_;
  std::map<uintptr_t, std::shared_ptr<T>> objects_;
};

}  // namespace platform::win32
