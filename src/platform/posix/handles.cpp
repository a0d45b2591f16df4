#include <atomic>

#include "platform/posix/internal.h"

namespace platform::posix {
namespace {

std::atomic<Releasable *> releaseList{nullptr};
std::atomic<uintptr_t> handleCounter{0};

// Frees what the tables still hold when the process exits or the library is
// unloaded, so that objects nobody closed do not show up as leaks. Objects a
// running thread still uses stay alive through that thread's reference.
struct ReleaseAtExit {
  ~ReleaseAtExit() {
    for (Releasable *table = releaseList.load(); table != nullptr; table = table->nextReleasable) {
      table->ReleaseAll();
    }
  }
} releaseAtExit;

}  // namespace

void RegisterForRelease(Releasable *table) {
  Releasable *head = releaseList.load();
  do {
    table->nextReleasable = head;
  } while (!releaseList.compare_exchange_weak(head, table));
}

uintptr_t NextHandleValue() {
  // Never 0 (the null handle); values are not reused within a process.
  uintptr_t value;
  do {
    value = handleCounter.fetch_add(1) + 1;
  } while (value == 0);
  return value;
}

}  // namespace platform::posix
