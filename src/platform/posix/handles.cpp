#include <atomic>

#include "platform/handle_table.h"

namespace platform::tables {
namespace {

std::atomic<Releasable *> releaseList{nullptr};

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

}  // namespace platform::tables
