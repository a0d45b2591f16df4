// Time, events and the lock on Linux.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace platform {

using posix::Clock;

// ---- time -----------------------------------------------------------------

void Sleep(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A signal must not shorten the pause: go on with what is left.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// ---- events ---------------------------------------------------------------

namespace {

struct Event {
  std::mutex mutex;
  std::condition_variable changed;
  bool manualReset = false;
  bool signaled = false;
  bool closed = false;
};

posix::HandleTable<Event> &Events() {
  return posix::HandleTable<Event>::Instance();
}

}  // namespace

Handle CreateEvent(bool manualReset, bool initialState) {
  auto event = std::make_shared<Event>();
  event->manualReset = manualReset;
  event->signaled = initialState;
  return Events().Add(std::move(event));
}

bool SetEvent(Handle handle) {
  std::shared_ptr<Event> event = Events().Find(handle);
  if (!event) return false;
  {
    std::lock_guard guard(event->mutex);
    if (event->closed) return false;
    event->signaled = true;
  }
  // Every waiter re-checks; for an auto-reset event the first one consumes it.
  // Woken after the lock is left, a waiter finds the mutex free instead of
  // blocking on it at once (our reference keeps the event alive meanwhile).
  event->changed.notify_all();
  return true;
}

bool ResetEvent(Handle handle) {
  std::shared_ptr<Event> event = Events().Find(handle);
  if (!event) return false;
  std::lock_guard guard(event->mutex);
  if (event->closed) return false;
  event->signaled = false;
  return true;
}

uint32_t WaitEvent(Handle handle, uint32_t timeoutMs) {
  std::shared_ptr<Event> event = Events().Find(handle);
  if (!event) return kWaitFailed;
  std::unique_lock lock(event->mutex);
  auto ready = [&] { return event->signaled || event->closed; };
  if (timeoutMs == kInfinite) {
    event->changed.wait(lock, ready);
  } else {
    event->changed.wait_until(lock, *posix::DeadlineAfter(timeoutMs), ready);
  }
  if (event->closed) return kWaitFailed;
  if (!event->signaled) return kWaitTimeout;
  if (!event->manualReset) event->signaled = false;
  return kWaitSignaled;
}

bool CloseEvent(Handle handle) {
  // Waiters hold their own reference, so the object outlives them; they see
  // the close and fail instead of waiting on a dead event.
  std::shared_ptr<Event> event = Events().Remove(handle);
  if (!event) return false;
  std::lock_guard guard(event->mutex);
  event->closed = true;
  event->changed.notify_all();
  return true;
}

// ---- the lock ---------------------------------------------------------------

static_assert(sizeof(pthread_mutex_t) <= sizeof(LockStorage::bytes),
              "the recursive mutex must fit the lock's place in the instance block");
static_assert(alignof(pthread_mutex_t) <= alignof(LockStorage),
              "the lock's place in the instance block must be aligned for the mutex");

namespace {
pthread_mutex_t *MutexIn(LockStorage *lock) {
  return std::launder(reinterpret_cast<pthread_mutex_t *>(lock->bytes));
}
}  // namespace

void LockInit(LockStorage *lock) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(new (lock->bytes) pthread_mutex_t, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void LockEnter(LockStorage *lock) {
  pthread_mutex_lock(MutexIn(lock));
}

void LockLeave(LockStorage *lock) {
  pthread_mutex_unlock(MutexIn(lock));
}

// ---- waiting on a shared word -----------------------------------------------
// One mutex and condition for every word: waits on lock words are rare and
// short, so a wake-up meant for another word costs only a look at the word.
namespace {
std::mutex wordMutex;
std::condition_variable wordChanged;
}  // namespace

void WaitOnWord(std::atomic<int32_t> *word, int32_t expected, uint32_t timeoutMs) {
  std::unique_lock lock(wordMutex);
  if (word->load() != expected) return;
  if (timeoutMs == kInfinite) {
    wordChanged.wait(lock);
  } else {
    wordChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs));
  }
}

void WakeWordWaiters(std::atomic<int32_t> *) {
  // Taking the mutex orders this wake after any waiter's look at the word.
  { std::lock_guard lock(wordMutex); }
  wordChanged.notify_all();
}

}  // namespace platform
