// Handle tables of the backends on a real system (posix/, win32/).
//
// Handles are never pointers to our objects. Each is a number from one
// process-wide counter, looked up in a table of shared objects, so a closed or
// stale handle simply is not found: no call on it can touch freed memory, and
// an object stays alive while any call that found it is still inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "platform/platform.h"

namespace platform::tables {

// Never 0 (the null handle); values are not reused within a process.
inline uintptr_t NextHandleValue() {
  static std::atomic<uintptr_t> counter{0};
  uintptr_t value;
  do {
    value = counter.fetch_add(1) + 1;
  } while (value == 0);
  return value;
}

// A table that may be emptied when the process exits (or the library is
// unloaded); a table registers itself when it is made, and each backend
// decides what registration means.
class Releasable {
 public:
  virtual void ReleaseAll() = 0;
  Releasable *nextReleasable = nullptr;

 protected:
  ~Releasable() = default;
};
void RegisterForRelease(Releasable *table);

// One table per kind of object, guarded by the backend's own Lock type.
template <class T, class Lock>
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

  void ReleaseAll() override {
    std::map<uintptr_t, std::shared_ptr<T>> doomed;
    {
      std::lock_guard guard(lock_);
      doomed.swap(objects_);
    }
  }

 private:
  HandleTable() { RegisterForRelease(this); }
  Lock lock_;
  std::map<uintptr_t, std::shared_ptr<T>> objects_;
};

}  // namespace platform::tables
