// Shared pieces of the Linux backend: handle tables and deadlines.
//
// Handles are never pointers to our objects. Each is a number from one
// process-wide counter, looked up in a table of shared objects, so a closed or
// stale handle simply is not found: no call on it can touch freed memory, and
// an object stays alive while any call that found it is still inside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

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

// A table that is emptied when the process exits (or the library is
// unloaded); tables register themselves so that one hook empties them all.
class Releasable {
 public:
  virtual void ReleaseAll() = 0;
  Releasable *nextReleasable = nullptr;

 protected:
  ~Releasable() = default;
};
void RegisterForRelease(Releasable *table);
uintptr_t NextHandleValue();

template <class T>
class HandleTable final : public Releasable {
 public:
  // The table itself is never destroyed, so a thread that calls in while the
  // process exits still finds a working (if empty) table.
  static HandleTable &Instance() {
    alignas(HandleTable) static unsigned char storage[sizeof(HandleTable)];
    static HandleTable *table = new (storage) HandleTable;
    return *table;
  }

  Handle Add(std::shared_ptr<T> object) {
    std::lock_guard guard(mutex_);
    uintptr_t value = NextHandleValue();
    objects_.emplace(value, std::move(object));
    return reinterpret_cast<Handle>(value);
  }

  std::shared_ptr<T> Find(Handle handle) {
    std::lock_guard guard(mutex_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second;
  }

  // Takes the object out of the table; later lookups of the handle fail.
  std::shared_ptr<T> Remove(Handle handle) {
    std::lock_guard guard(mutex_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

  void ReleaseAll() override {
    std::map<uintptr_t, std::shared_ptr<T>> doomed;
    {
      std::lock_guard guard(mutex_);
      doomed.swap(objects_);
    }
  }

 private:
  HandleTable() { RegisterForRelease(this); }
  std::mutex mutex_;
  std::map<uintptr_t, std::shared_ptr<T>> objects_;
};

}  // namespace platform::posix
