// Keeping the participants of a world with a seed on one processor.
#include "platform/sim/world_impl.h"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace sim::detail {

#if defined(__linux__)

struct ProcessorPin::Saved {
  pthread_t thread;
  cpu_set_t mask;
};

bool KeepOnProcessor(int processor) {
  if (processor < 0 || processor >= CPU_SETSIZE) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

bool ProcessorPin::Pin() {
  Unpin();
  const int processor = sched_getcpu();
  if (processor < 0) return false;
  auto saved = std::make_unique<Saved>();
  saved->thread = pthread_self();
  if (pthread_getaffinity_np(saved->thread, sizeof saved->mask, &saved->mask) != 0) return false;
  if (!KeepOnProcessor(processor)) return false;
  saved_ = std::move(saved);
  processor_ = processor;
  return true;
}

void ProcessorPin::Free() const {
  if (saved_) pthread_setaffinity_np(pthread_self(), sizeof saved_->mask, &saved_->mask);
}

void ProcessorPin::Unpin() {
  if (!saved_) return;
  // Only the pinned thread itself gets its processors back: another thread's
  // handle may name a thread that has ended.
  if (pthread_equal(saved_->thread, pthread_self()) != 0)
    pthread_setaffinity_np(saved_->thread, sizeof saved_->mask, &saved_->mask);
  saved_.reset();
  processor_ = -1;
}

#else

// Elsewhere the threads run where the system puts them.
struct ProcessorPin::Saved {};

bool KeepOnProcessor(int /*processor*/) {
  return false;
}

bool ProcessorPin::Pin() {
  return false;
}

void ProcessorPin::Free() const {}

void ProcessorPin::Unpin() {}

#endif

ProcessorPin::ProcessorPin() = default;

ProcessorPin::~ProcessorPin() {
  Unpin();
}

}  // namespace sim::detail
