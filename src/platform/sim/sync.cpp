// Events, the lock, threads and thread messages on virtual time.
#include "platform/sim/world_impl.h"

namespace {

using sim::detail::Current;
using sim::detail::EventObj;
using sim::detail::Impl;
using sim::detail::LockState;
using sim::detail::MessageQueue;
using sim::detail::Object;
using sim::detail::ThreadObj;
using sim::detail::Waiter;
using sim::detail::Wake;

// Lock states live in the world, keyed by the storage's address: the storage
// bytes belong to the caller and may be copied or freed without telling us.
LockState *LockFor(Impl *w, const platform::LockStorage *lock) {
  auto &slot = w->locks[lock];
  // A lock entered before LockInit behaves as a freshly initialised one.
  if (!slot) slot = std::make_unique<LockState>();
  return slot.get();
}

// What a finished blocking wait answers its caller.
uint32_t WaitResultOf(Wake wake) {
  switch (wake) {
    case Wake::kSignaled:
      return platform::kWaitSignaled;
    case Wake::kTimeout:
      return platform::kWaitTimeout;
    default:
      return platform::kWaitFailed;
  }
}

void ThreadMain(Impl *w, ThreadObj *t) {
  sim::detail::BindCurrentThread(w, t->self);
  // On the world's processor: a thread started by a participant inherited
  // it, one started by a guest did not.
  if (w->pin.processor() >= 0) sim::detail::KeepOnProcessor(w->pin.processor());
  if (w->deterministic) {
    // A new participant starts when it is first given the turn.
    std::unique_lock lk(w->mu);
    w->AwaitTurn(lk, t->self);
  }
  uint32_t code = 0;
  try {
    code = t->proc(t->arg);
  } catch (const sim::detail::Unwind &) {
    // The world is ending; the thread just stops.
  }
  std::unique_lock lk(w->mu);
  t->ended = true;
  t->exitCode = code;
  w->queues.erase(t->self->id);
  w->WakeAll(t->joiners, Wake::kSignaled);
  if (w->running == t->self) w->running = nullptr;
  if (--w->runnable == 0 && !w->shuttingDown) w->Advance();
  Waiter *next = nullptr;
  if (w->deterministic && w->running == nullptr) next = w->PassTurn();
  lk.unlock();
  if (next != nullptr) Impl::Ring(next);
}

}  // namespace

namespace platform {

// ---- events -------------------------------------------------------------------

Handle CreateEvent(bool manualReset, bool initialState) {
  Impl *w = Current("CreateEvent");
  std::lock_guard lk(w->mu);
  return w->Adopt(std::make_unique<EventObj>(manualReset, initialState));
}

bool SetEvent(Handle event) {
  sim::detail::Preempt("SetEvent");
  Impl *w = Current("SetEvent");
  std::lock_guard lk(w->mu);
  auto *e = w->Find<EventObj>(event, Object::Type::kEvent);
  if (e == nullptr || e->closed) return false;
  if (e->manual) {
    e->set = true;
    w->WakeAll(e->waiters, Wake::kSignaled);
  } else if (!e->waiters.empty()) {
    // The woken waiter consumes the signal, so the event stays reset.
    w->WakeUp(e->waiters.front(), Wake::kSignaled);
  } else {
    e->set = true;
  }
  return true;
}

bool ResetEvent(Handle event) {
  sim::detail::Preempt("ResetEvent");
  Impl *w = Current("ResetEvent");
  std::lock_guard lk(w->mu);
  auto *e = w->Find<EventObj>(event, Object::Type::kEvent);
  if (e == nullptr || e->closed) return false;
  e->set = false;
  return true;
}

uint32_t WaitEvent(Handle event, uint32_t timeoutMs) {
  sim::detail::Preempt("WaitEvent");
  Impl *w = Current("WaitEvent");
  std::unique_lock lk(w->mu);
  auto *e = w->Find<EventObj>(event, Object::Type::kEvent);
  if (e == nullptr || e->closed) return kWaitFailed;
  if (e->set) {
    if (!e->manual) e->set = false;
    return kWaitSignaled;
  }
  if (timeoutMs == 0) return kWaitTimeout;
  return WaitResultOf(
      w->Block(lk, w->Self(), w->DeadlineAfter(timeoutMs), "WaitEvent", &e->waiters));
}

bool CloseEvent(Handle event) {
  Impl *w = Current("CloseEvent");
  std::lock_guard lk(w->mu);
  auto *e = w->Find<EventObj>(event, Object::Type::kEvent);
  if (e == nullptr || e->closed) return false;
  e->closed = true;
  w->WakeAll(e->waiters, Wake::kClosed);
  return true;
}

// ---- the lock -------------------------------------------------------------------

void LockInit(LockStorage *lock) {
  Impl *w = Current("LockInit");
  std::lock_guard lk(w->mu);
  auto &slot = w->locks[lock];
  // Threads may still sit in an old state's wait list; keep it alive.
  if (slot && (slot->owner != 0 || !slot->waiters.empty()))
    w->retiredLocks.push_back(std::move(slot));
  slot = std::make_unique<LockState>();
}

void LockEnter(LockStorage *lock) {
  sim::detail::Preempt("LockEnter");
  Impl *w = Current("LockEnter");
  std::unique_lock lk(w->mu);
  LockState *st = LockFor(w, lock);
  Waiter *self = w->Self();
  if (st->owner == 0) {
    st->owner = self->id;
    st->depth = 1;
  } else if (st->owner == self->id) {
    ++st->depth;
  } else {
    // LockLeave hands the lock straight to the first waiter, so waking means
    // owning (except when the world ends).
    w->Block(lk, self, std::nullopt, "LockEnter", &st->waiters);
  }
}

void LockLeave(LockStorage *lock) {
  sim::detail::Preempt("LockLeave");
  Impl *w = Current("LockLeave");
  std::lock_guard lk(w->mu);
  LockState *st = LockFor(w, lock);
  if (st->owner != w->Self()->id || --st->depth > 0) return;
  if (st->waiters.empty()) {
    st->owner = 0;
    return;
  }
  Waiter *next = st->waiters.front();
  st->owner = next->id;
  st->depth = 1;
  w->WakeUp(next, Wake::kSignaled);
}

// ---- threads --------------------------------------------------------------------

Handle StartThread(ThreadProc proc, void *arg, std::size_t /*stackSize*/, uint32_t *threadId) {
  Impl *w = Current("StartThread");
  std::lock_guard lk(w->mu);
  if (proc == nullptr || w->shuttingDown) return nullptr;
  auto owned = std::make_unique<ThreadObj>();
  ThreadObj *t = owned.get();
  t->proc = proc;
  t->arg = arg;
  t->self = w->NewWaiter(true, true, "seam thread");
  t->self->kind = "StartThread";
  // Runnable from creation, before it first runs: otherwise time could jump
  // between StartThread and the new thread's first step.
  ++w->runnable;
  if (w->deterministic) w->ready.push_back(t->self);
  w->runUntilDirty = true;
  try {
    t->thread = std::thread(ThreadMain, w, t);
  } catch (const std::system_error &) {
    --w->runnable;
    if (w->deterministic) w->ready.pop_back();
    return nullptr;
  }
  w->started.push_back(t);
  if (threadId != nullptr) *threadId = t->self->id;
  return w->Adopt(std::move(owned));
}

uint32_t CurrentThreadId() {
  Impl *w = Current("CurrentThreadId");
  std::lock_guard lk(w->mu);
  return w->Self()->id;
}

uint32_t JoinThread(Handle thread, uint32_t timeoutMs) {
  Impl *w = Current("JoinThread");
  std::unique_lock lk(w->mu);
  auto *t = w->Find<ThreadObj>(thread, Object::Type::kThread);
  if (t == nullptr || t->closed) return kWaitFailed;
  if (t->ended) return kWaitSignaled;
  if (timeoutMs == 0) return kWaitTimeout;
  return WaitResultOf(
      w->Block(lk, w->Self(), w->DeadlineAfter(timeoutMs), "JoinThread", &t->joiners));
}

void CloseThread(Handle thread) {
  Impl *w = Current("CloseThread");
  std::lock_guard lk(w->mu);
  // The std::thread itself is joined when the world ends.
  if (auto *t = w->Find<ThreadObj>(thread, Object::Type::kThread)) t->closed = true;
}

// ---- thread messages ------------------------------------------------------------

void EnsureMessageQueue() {
  Impl *w = Current("EnsureMessageQueue");
  std::lock_guard lk(w->mu);
  w->queues.try_emplace(w->Self()->id);
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  sim::detail::Preempt("PostThreadMessage");
  Impl *w = Current("PostThreadMessage");
  std::lock_guard lk(w->mu);
  auto it = w->queues.find(threadId);
  if (it == w->queues.end()) return false;
  it->second.messages.push_back(ThreadMessage{message, wParam, lParam});
  w->WakeAll(it->second.waiters, Wake::kSignaled);
  return true;
}

int GetThreadMessageTimed(ThreadMessage *out, uint32_t timeoutMs) {
  sim::detail::Preempt("GetThreadMessage");
  Impl *w = Current("GetThreadMessage");
  std::unique_lock lk(w->mu);
  Waiter *self = w->Self();
  const auto deadline = w->DeadlineAfter(timeoutMs);
  for (;;) {
    // Looked up afresh after every wait: the map may have changed meanwhile.
    auto it = w->queues.find(self->id);
    if (it == w->queues.end() || out == nullptr) return -1;
    MessageQueue &q = it->second;
    if (!q.messages.empty()) {
      *out = q.messages.front();
      q.messages.pop_front();
      return 1;
    }
    if (deadline && w->now.load() >= *deadline) return 0;
    const char *kind = deadline ? "GetThreadMessageTimed" : "GetThreadMessage";
    if (w->Block(lk, self, deadline, kind, &q.waiters) == Wake::kShutdown) return -1;
  }
}

int GetThreadMessage(ThreadMessage *out) {
  return GetThreadMessageTimed(out, kInfinite);
}

// ---- waiting on a shared word ---------------------------------------------------

void WaitOnWord(std::atomic<int32_t> *word, int32_t expected, uint32_t timeoutMs) {
  sim::detail::Preempt("WaitOnWord");
  Impl *w = Current("WaitOnWord");
  std::unique_lock lk(w->mu);
  if (word->load() != expected || timeoutMs == 0) return;
  auto &list = w->wordWaiters[word];
  w->Block(lk, w->Self(), w->DeadlineAfter(timeoutMs), "WaitOnWord", &list);
  if (list.empty()) w->wordWaiters.erase(word);
}

void WakeWordWaiters(std::atomic<int32_t> *word) {
  sim::detail::Preempt("WakeWordWaiters");
  Impl *w = Current("WakeWordWaiters");
  std::lock_guard lk(w->mu);
  auto found = w->wordWaiters.find(word);
  if (found == w->wordWaiters.end()) return;
  w->WakeAll(found->second, Wake::kSignaled);
}

}  // namespace platform
