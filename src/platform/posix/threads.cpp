// Threads and per-thread message queues on Linux.
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace platform {
namespace {

// ---- thread ids -------------------------------------------------------------

std::atomic<uint32_t> threadIdCounter{0};
thread_local uint32_t currentThreadId = 0;

uint32_t NewThreadId() {
  uint32_t id;
  do {
    id = threadIdCounter.fetch_add(1) + 1;
  } while (id == 0);
  return id;
}

// ---- message queues -----------------------------------------------------------

// A queue that is never drained must not eat all memory; posts beyond this
// many waiting messages fail, as they do on the system this seam mirrors.
constexpr std::size_t kMaxQueuedMessages = 10000;

struct MessageQueue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<ThreadMessage> messages;
};

class QueueRegistry final : public posix::Releasable {
 public:
  static QueueRegistry &Instance() {
    alignas(QueueRegistry) static unsigned char storage[sizeof(QueueRegistry)];
    static QueueRegistry *registry = new (storage) QueueRegistry;
    return *registry;
  }

  void Ensure(uint32_t threadId) {
    std::lock_guard guard(mutex_);
    auto &queue = queues_[threadId];
    if (!queue) queue = std::make_shared<MessageQueue>();
  }

  std::shared_ptr<MessageQueue> Find(uint32_t threadId) {
    std::lock_guard guard(mutex_);
    auto it = queues_.find(threadId);
    return it == queues_.end() ? nullptr : it->second;
  }

  void Remove(uint32_t threadId) {
    std::shared_ptr<MessageQueue> doomed;
    std::lock_guard guard(mutex_);
    auto it = queues_.find(threadId);
    if (it == queues_.end()) return;
    doomed = std::move(it->second);
    queues_.erase(it);
  }

  void ReleaseAll() override {
    std::map<uint32_t, std::shared_ptr<MessageQueue>> doomed;
    std::lock_guard guard(mutex_);
    doomed.swap(queues_);
  }

 private:
  QueueRegistry() { posix::RegisterForRelease(this); }
  std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<MessageQueue>> queues_;
};

// Removes the queue of a thread that was not started through the seam when
// that thread ends.
struct QueueOwner {
  uint32_t threadId = 0;
  ~QueueOwner() {
    if (threadId != 0) QueueRegistry::Instance().Remove(threadId);
  }
};
thread_local QueueOwner queueOwner;

// ---- threads ------------------------------------------------------------------

struct Thread {
  pthread_t thread{};
  uint32_t id = 0;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  // Joined or detached: the system's side of the thread needs nothing more.
  bool reaped = false;

  ~Thread() {
    if (!reaped) pthread_detach(thread);
  }
};

posix::HandleTable<Thread> &Threads() {
  return posix::HandleTable<Thread>::Instance();
}

struct StartBlock {
  std::shared_ptr<Thread> thread;
  ThreadProc proc;
  void *arg;
};

void *RunThread(void *raw) {
  StartBlock *start = static_cast<StartBlock *>(raw);
  std::shared_ptr<Thread> thread = std::move(start->thread);
  ThreadProc proc = start->proc;
  void *arg = start->arg;
  delete start;

  currentThreadId = thread->id;
  proc(arg);
  // The queue goes before the thread counts as ended, so a post after a
  // successful join fails instead of landing in a queue nobody reads.
  QueueRegistry::Instance().Remove(thread->id);
  queueOwner.threadId = 0;
  {
    std::lock_guard guard(thread->mutex);
    thread->done = true;
  }
  thread->ended.notify_all();
  return nullptr;
}

std::size_t StackSizeFor(std::size_t asked) {
  std::size_t least = PTHREAD_STACK_MIN;
#ifdef TARVO_SANITIZE
  // Sanitizers put far more on the stack than the driver itself does.
  if (least < (std::size_t{1} << 20)) least = std::size_t{1} << 20;
#endif
  std::size_t size = asked < least ? least : asked;
  long page = sysconf(_SC_PAGESIZE);
  std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
  return (size + pageSize - 1) / pageSize * pageSize;
}

}  // namespace

Handle StartThread(ThreadProc proc, void *arg, std::size_t stackSize, uint32_t *threadId) {
  if (proc == nullptr) return nullptr;
  auto thread = std::make_shared<Thread>();
  thread->id = NewThreadId();
  // Marked reaped until the thread really exists, so a failed start detaches
  // nothing.
  thread->reaped = true;

  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return nullptr;
  std::size_t asked = stackSize;
  // Zero asks for the system's default stack.
  if (asked == 0) pthread_attr_getstacksize(&attributes, &asked);
  if (pthread_attr_setstacksize(&attributes, StackSizeFor(asked)) != 0) {
    pthread_attr_destroy(&attributes);
    return nullptr;
  }
  auto *start = new StartBlock{thread, proc, arg};
  pthread_t created;
  int failed = pthread_create(&created, &attributes, RunThread, start);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    delete start;
    return nullptr;
  }
  {
    std::lock_guard guard(thread->mutex);
    thread->thread = created;
    thread->reaped = false;
  }
  if (threadId != nullptr) *threadId = thread->id;
  return Threads().Add(std::move(thread));
}

uint32_t CurrentThreadId() {
  if (currentThreadId == 0) currentThreadId = NewThreadId();
  return currentThreadId;
}

uint32_t JoinThread(Handle handle, uint32_t timeoutMs) {
  std::shared_ptr<Thread> thread = Threads().Find(handle);
  if (!thread) return kWaitFailed;
  std::unique_lock lock(thread->mutex);
  auto isDone = [&] { return thread->done; };
  if (timeoutMs == kInfinite) {
    thread->ended.wait(lock, isDone);
  } else if (!thread->ended.wait_until(lock, *posix::DeadlineAfter(timeoutMs), isDone)) {
    return kWaitTimeout;
  }
  if (!thread->reaped) {
    // The thread has finished its work and only has to unwind; joining it
    // here waits for that alone.
    thread->reaped = true;
    pthread_t toJoin = thread->thread;
    lock.unlock();
    pthread_join(toJoin, nullptr);
  }
  return kWaitSignaled;
}

void CloseThread(Handle handle) {
  // The last reference (ours, a joiner's or the thread's own) detaches a
  // thread that nobody joined.
  Threads().Remove(handle);
}

// ---- thread messages ------------------------------------------------------------

void EnsureMessageQueue() {
  uint32_t id = CurrentThreadId();
  QueueRegistry::Instance().Ensure(id);
  queueOwner.threadId = id;
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<MessageQueue> queue = QueueRegistry::Instance().Find(threadId);
  if (!queue) return false;
  {
    std::lock_guard guard(queue->mutex);
    if (queue->messages.size() >= kMaxQueuedMessages) return false;
    queue->messages.push_back(ThreadMessage{message, wParam, lParam});
  }
  queue->arrived.notify_one();
  return true;
}

namespace {
int TakeMessage(ThreadMessage *out, uint32_t timeoutMs) {
  std::shared_ptr<MessageQueue> queue = QueueRegistry::Instance().Find(CurrentThreadId());
  if (!queue) return -1;
  std::unique_lock lock(queue->mutex);
  auto hasMessage = [&] { return !queue->messages.empty(); };
  if (timeoutMs == kInfinite) {
    queue->arrived.wait(lock, hasMessage);
  } else if (!queue->arrived.wait_until(lock, *posix::DeadlineAfter(timeoutMs), hasMessage)) {
    return 0;
  }
  if (out != nullptr) *out = queue->messages.front();
  queue->messages.pop_front();
  return 1;
}
}  // namespace

int GetThreadMessage(ThreadMessage *out) {
  return TakeMessage(out, kInfinite);
}

int GetThreadMessageTimed(ThreadMessage *out, uint32_t timeoutMs) {
  return TakeMessage(out, timeoutMs);
}

}  // namespace platform
