// The virtual-time scheduler and the World that owns it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "platform/sim/world_impl.h"

namespace sim::detail {
namespace {

std::atomic<Impl *> gWorld{nullptr};
std::atomic<uint64_t> gGenerations{0};

// The calling thread's record, valid while its generation matches the world's.
struct ThreadSlot {
  uint64_t generation = 0;
  Waiter *waiter = nullptr;
};
thread_local ThreadSlot tSlot;

}  // namespace

void BindCurrentThread(Impl *world, Waiter *w) {
  tSlot = ThreadSlot{world->generation, w};
}

Impl::Impl() : generation(++gGenerations) {}

Impl *Current(const char *call) {
  Impl *w = gWorld.load();
  if (w == nullptr) {
    std::fprintf(stderr, "sim: platform::%s called without a sim::World\n", call);
    std::abort();
  }
  return w;
}

Waiter *Impl::NewWaiter(bool counted, bool unwinds, std::string role) {
  threads.push_back(std::make_unique<Waiter>());
  Waiter *w = threads.back().get();
  w->id = nextId++;
  w->counted = counted;
  w->unwinds = unwinds;
  w->role = std::move(role);
  return w;
}

Waiter *Impl::Self() {
  if (tSlot.generation == generation) return tSlot.waiter;
  auto [it, fresh] = guests.try_emplace(std::this_thread::get_id(), nullptr);
  if (fresh) it->second = NewWaiter(false, false, "guest thread");
  BindCurrentThread(this, it->second);
  return it->second;
}

std::optional<uint64_t> Impl::DeadlineAfter(uint32_t timeoutMs) const {
  if (timeoutMs == platform::kInfinite) return std::nullopt;
  return now.load() + timeoutMs;
}

platform::Handle Impl::Adopt(std::unique_ptr<Object> object) {
  Object *raw = object.get();
  objects.emplace(raw, std::move(object));
  return raw;
}

bool Impl::TakeFault(const std::string &deviceName, Fault fault) {
  auto rec = records.find(deviceName);
  if (rec == records.end()) return false;
  auto it = rec->second.faults.find(fault);
  if (it == rec->second.faults.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

Wake Impl::Block(std::unique_lock<std::mutex> &lk, Waiter *self, std::optional<uint64_t> deadline,
                 const char *kind, std::deque<Waiter *> *list) {
  if (!shuttingDown) {
    self->blocked = true;
    self->woken = false;
    self->reason = Wake::kNone;
    self->deadline = deadline;
    self->kind = kind;
    self->list = list;
    if (list != nullptr) list->push_back(self);
    blocked.push_back(self);
    if (self->counted) {
      if (--runnable == 0) Advance();
    } else {
      ++guestsInside;
    }
    self->cv.wait(lk, [self] { return self->woken; });
    if (!self->counted && --guestsInside == 0) guestsGone.notify_all();
    if (self->reason != Wake::kShutdown) return self->reason;
  }
  // A thread already unwinding (a destructor that waits) gets a failure
  // result instead: a second exception would terminate the process.
  if (self->unwinds && std::uncaught_exceptions() == 0) throw Unwind{};
  return Wake::kShutdown;
}

void Impl::WakeUp(Waiter *w, Wake reason) {
  if (!w->blocked) return;
  w->blocked = false;
  w->woken = true;
  w->reason = reason;
  blocked.erase(std::find(blocked.begin(), blocked.end(), w));
  if (w->list != nullptr) {
    auto it = std::find(w->list->begin(), w->list->end(), w);
    if (it != w->list->end()) w->list->erase(it);
    w->list = nullptr;
  }
  if (w->counted && !shuttingDown) ++runnable;
  if (w != runUntil) runUntilDirty = true;
  w->cv.notify_one();
}

void Impl::WakeAll(std::deque<Waiter *> &list, Wake reason) {
  std::deque<Waiter *> woken;
  woken.swap(list);
  for (Waiter *w : woken) {
    w->list = nullptr;
    WakeUp(w, reason);
  }
}

void Impl::Advance() {
  while (runnable == 0 && !shuttingDown) {
    // Every other participant is blocked: this is the quiescent moment at
    // which a RunUntil predicate must be seen, before time moves on.
    if (runUntil != nullptr && runUntil->blocked && runUntilDirty) {
      runUntilDirty = false;
      WakeUp(runUntil, Wake::kCheck);
      return;
    }
    std::optional<uint64_t> next;
    auto consider = [&next](uint64_t t) {
      if (!next || t < *next) next = t;
    };
    for (Waiter *w : blocked)
      if (w->deadline) consider(*w->deadline);
    for (auto &[name, dev] : devices)
      if (!dev->incoming.empty()) consider(dev->incoming.front().at);
    if (!next) ReportDeadlock();
    const uint64_t t = std::max(*next, now.load());
    now.store(t);

    // Bytes first, so that a byte due at a reader's deadline is still read.
    for (auto &[name, dev] : devices) {
      bool arrived = false;
      while (!dev->incoming.empty() && dev->incoming.front().at <= t) {
        if (dev->open != nullptr) {
          dev->input.push_back(dev->incoming.front().byte);
          arrived = true;
        }
        dev->incoming.pop_front();
      }
      if (arrived) {
        runUntilDirty = true;
        WakeAll(dev->waiters, Wake::kSignaled);
      }
    }

    std::vector<Waiter *> due;
    for (Waiter *w : blocked)
      if (w->deadline && *w->deadline <= t) due.push_back(w);
    bool runUntilDue = false;
    for (Waiter *w : due) {
      if (w == runUntil) {
        runUntilDue = true;
      } else {
        WakeUp(w, Wake::kTimeout);
      }
    }
    // If others woke at RunUntil's deadline, the predicate is evaluated once
    // they are blocked again (runUntilDirty), at this same virtual instant.
    if (runUntilDue && runnable == 0) WakeUp(runUntil, Wake::kTimeout);
  }
}

void Impl::ReportDeadlock() {
  std::fprintf(stderr,
               "sim: deadlock at virtual time %llu ms: every participant waits and no "
               "deadline is pending\n",
               static_cast<unsigned long long>(now.load()));
  for (Waiter *w : blocked) {
    std::fprintf(stderr, "  thread %u (%s): %s without a time-out\n", w->id, w->role.c_str(),
                 w->kind);
  }
  std::fflush(stderr);
  std::abort();
}

namespace {

void SleepFor(std::optional<uint64_t> ms) {
  Impl *w = Current("Sleep");
  std::unique_lock lk(w->mu);
  Waiter *self = w->Self();
  std::optional<uint64_t> deadline;
  if (ms) deadline = w->now.load() + *ms;
  w->Block(lk, self, deadline, "Sleep", nullptr);
}

}  // namespace
}  // namespace sim::detail

namespace sim {

using detail::Current;
using detail::Impl;
using detail::Waiter;
using detail::Wake;

World::World() {
  auto world = std::make_unique<Impl>();
  world->testThread = world->NewWaiter(true, false, "test thread");
  world->runnable = 1;
  Impl *expected = nullptr;
  if (!detail::gWorld.compare_exchange_strong(expected, world.get()))
    throw std::logic_error("sim::World: only one world may exist at a time");
  detail::BindCurrentThread(world.get(), world->testThread);
  world.release();
}

World::~World() {
  Impl *w = detail::gWorld.load();
  std::vector<detail::ThreadObj *> started;
  {
    std::lock_guard lk(w->mu);
    w->shuttingDown = true;
    std::vector<Waiter *> blocked = w->blocked;
    for (Waiter *b : blocked) w->WakeUp(b, Wake::kShutdown);
    started = w->started;
  }
  // No thread can start from here on, so this list is complete.
  for (detail::ThreadObj *t : started)
    if (t->thread.joinable()) t->thread.join();
  {
    std::unique_lock lk(w->mu);
    w->guestsGone.wait(lk, [w] { return w->guestsInside == 0; });
  }
  detail::gWorld.store(nullptr);
  delete w;
}

WorldOptions DefaultWorldOptions() {
  WorldOptions options;
  options.seed = 1;
  if (const char *text = std::getenv("TARVO_SIM_SEED"); text != nullptr && *text != 0)
    options.seed = std::strtoull(text, nullptr, 10);
  return options;
}

World::World(const WorldOptions &options) : World() {
  detail::gWorld.load()->seed = options.seed;
}

std::optional<uint64_t> World::Seed() const {
  return Current("Seed")->seed;
}

uint64_t World::ScheduleDigest() const {
  return Current("ScheduleDigest")->digest;
}

uint64_t World::Turns() const {
  return Current("Turns")->turns;
}

uint64_t World::Now() const {
  return Current("Now")->now.load();
}

void World::RunFor(uint64_t ms) {
  detail::SleepFor(ms);
}

bool World::RunUntil(const std::function<bool()> &pred, uint64_t maxMs) {
  Impl *w = Current("RunUntil");
  std::unique_lock lk(w->mu);
  Waiter *self = w->Self();
  const uint64_t deadline = w->now.load() + maxMs;
  w->runUntilDirty = true;
  for (;;) {
    w->runUntil = self;
    Wake why = w->Block(lk, self, deadline, "RunUntil", nullptr);
    w->runUntil = nullptr;
    if (why == Wake::kShutdown) return false;
    // The world is quiescent now: only this thread is runnable. The
    // predicate runs without the scheduler lock so that it may inspect the
    // world through the seam and through sim's own queries.
    lk.unlock();
    const bool held = pred();
    lk.lock();
    if (held || w->now.load() >= deadline) return held;
  }
}

}  // namespace sim

namespace platform {

void Sleep(uint32_t ms) {
  if (ms == 0) return;
  sim::detail::SleepFor(ms == kInfinite ? std::nullopt : std::optional<uint64_t>(ms));
}

uint64_t NowMs() {
  return sim::detail::Current("NowMs")->now.load();
}

}  // namespace platform
