// Keeping the participants of a world with a seed on one processor.
#include "platform/sim/world_impl.h"

#if defined(__linux__)
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#endif

namespace sim::detail {

#if defined(__linux__)

struct ProcessorPin::Saved {
  pthread_t thread;
  cpu_set_t mask;
  int claim = -1;  // the lock file held for the processor, or -1
  ~Saved() {
    if (claim >= 0) close(claim);
  }
};

std::string ProcessorClaimPath(int processor) {
  std::error_code error;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(error);
  if (error) return {};
  return (dir / ("sim-world-processor-" + std::to_string(processor) + ".lock")).string();
}

bool KeepOnProcessor(int processor) {
  if (processor < 0 || processor >= CPU_SETSIZE) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

bool ProcessorPin::Pin() {
  Unpin();
  const int here = sched_getcpu();
  if (here < 0) return false;
  auto saved = std::make_unique<Saved>();
  saved->thread = pthread_self();
  if (pthread_getaffinity_np(saved->thread, sizeof saved->mask, &saved->mask) != 0) return false;
  // Two test programs side by side should not share one processor while
  // another idles (the system cannot move a pinned thread away): each world
  // claims its processor with a lock on a file, the processor it runs on if
  // nobody holds it, else the next free one; with none free it stays here.
  // The lock goes when the world ends, or with the process.
  int processor = here;
  for (int k = 0; k < CPU_SETSIZE; ++k) {
    const int cpu = (here + k) % CPU_SETSIZE;
    if (!CPU_ISSET(cpu, &saved->mask)) continue;
    const std::string path = ProcessorClaimPath(cpu);
    const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) break;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      processor = cpu;
      saved->claim = fd;
      break;
    }
    close(fd);
  }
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

std::string ProcessorClaimPath(int /*processor*/) {
  return {};
}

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
