// The virtual-time scheduler and the World that owns it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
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
  if (fresh) {
    it->second = NewWaiter(false, false, "guest thread");
    // A guest runs beside the participants, not in turn with them: if it
    // was started by one, it leaves the processor it inherited.
    pin.Free();
  }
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
    Waiter *handTo = nullptr;
    if (self->counted) {
      if (running == self) running = nullptr;
      if (--runnable == 0) Advance();
      if (deterministic && running == nullptr) handTo = PassTurn();
    } else {
      ++guestsInside;
    }
    if (deterministic && self->counted) {
      Sleep(lk, self, handTo,
            [this, self] { return self->woken && (running == self || shuttingDown); });
    } else {
      Sleep(lk, self, handTo, [self] { return self->woken; });
    }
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
  if (w->counted && !shuttingDown) {
    ++runnable;
    // With a seed the woken participant waits for its turn.
    if (deterministic) ready.push_back(w);
  }
  if (w != runUntil) runUntilDirty = true;
  // A participant of a world with a seed goes on only when it is handed the
  // turn, and is rung then; waking it now would only let it find that out.
  if (deterministic && w->counted && !shuttingDown) return;
  Ring(w);
}

uint64_t Impl::Draw(uint64_t bound) {
  // splitmix64: the same stream on every machine and standard library.
  uint64_t z = (random += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return bound == 0 ? z : z % bound;
}

Waiter *Impl::PassTurn() {
  if (ready.empty() || shuttingDown) return nullptr;
  const auto pick = static_cast<std::size_t>(Draw(ready.size()));
  Waiter *next = ready[pick];
  ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(pick));
  running = next;
  const uint64_t turn = turns.fetch_add(1) + 1;
  const uint64_t t = now.load();
  // The digest folds in who runs, when, and from which call it resumes.
  uint64_t h = 1469598103934665603ULL;
  for (const char *c = next->kind; c != nullptr && *c != 0; ++c)
    h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
  digest =
      (digest ^ (t * 0x9e3779b97f4a7c15ULL) ^ (uint64_t{next->id} << 48) ^ h) * 0x100000001b3ULL +
      turn;
  trace[turn % kTraceTurns] = TurnRecord{turn, t, next->id, next->role.c_str(), next->kind};
  if (++turnsAtThisTime > livelockTurns) ReportLivelock();
  return next;
}

void Impl::AwaitTurn(std::unique_lock<std::mutex> &lk, Waiter *self, Waiter *handTo) {
  Sleep(lk, self, handTo, [this, self] { return running == self || shuttingDown; });
}

void Impl::MaybeYield(std::unique_lock<std::mutex> &lk, Waiter *self, const char *call) {
  if (!deterministic || shuttingDown || !self->counted || running != self || self->inPredicate)
    return;
  if (preemptPercent <= 0 || Draw(100) >= static_cast<uint64_t>(preemptPercent)) return;
  self->kind = call;
  ready.push_back(self);
  running = nullptr;
  AwaitTurn(lk, self, PassTurn());
}

void Preempt(const char *call) {
  Impl *w = Current(call);
  std::unique_lock lk(w->mu);
  w->MaybeYield(lk, w->Self(), call);
}

void Impl::PrintSchedule(const char *what, const char *why) {
  if (seed) {
    std::fprintf(stderr, "sim: %s at virtual time %llu ms, seed %llu: %s\n", what,
                 static_cast<unsigned long long>(now.load()),
                 static_cast<unsigned long long>(*seed), why);
  } else {
    std::fprintf(stderr, "sim: %s at virtual time %llu ms: %s\n", what,
                 static_cast<unsigned long long>(now.load()), why);
  }
  for (Waiter *w : blocked) {
    std::fprintf(stderr, "  thread %u (%s) waits in %s%s\n", w->id, w->role.c_str(), w->kind,
                 w->deadline ? "" : " without a time-out");
  }
  if (running != nullptr)
    std::fprintf(stderr, "  thread %u (%s) has the turn\n", running->id, running->role.c_str());
  const uint64_t last = turns.load();
  if (last == 0) return;
  std::fprintf(stderr, "  the last turns (turn, virtual ms, thread, resumed from):\n");
  const uint64_t first = last > kTraceTurns ? last - kTraceTurns + 1 : 1;
  for (uint64_t turn = first; turn <= last; ++turn) {
    const TurnRecord &r = trace[turn % kTraceTurns];
    std::fprintf(stderr, "    %llu  %llu  %u (%s)  %s\n", static_cast<unsigned long long>(r.turn),
                 static_cast<unsigned long long>(r.time), r.id, r.role, r.call);
  }
}

void Impl::ReportLivelock() {
  PrintSchedule("livelock", "turn after turn and virtual time does not move");
  std::fflush(stderr);
  std::abort();
}

void Impl::WakeAll(std::deque<Waiter *> &list, Wake reason) {
  // In list order; WakeUp adds to no wait list, so this ends. (Not by a swap
  // with a fresh deque: that allocates on every call, mostly for nothing.)
  while (!list.empty()) {
    Waiter *w = list.front();
    list.pop_front();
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
    if (t != now.load()) turnsAtThisTime = 0;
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
  PrintSchedule("deadlock", "every participant waits and no deadline is pending");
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

World::World() : World(DefaultWorldOptions()) {}

World::World(const WorldOptions &options) {
  auto world = std::make_unique<Impl>();
  world->testThread = world->NewWaiter(true, false, "test thread");
  world->runnable = 1;
  world->seed = options.seed;
  if (options.seed) {
    world->deterministic = true;
    world->random = *options.seed;
    world->running = world->testThread;
    world->livelockTurns = options.livelockTurns;
    static constexpr int kPreempt[] = {0, 5, 25, 50};
    world->preemptPercent = options.preemptPercent >= 0
                                ? options.preemptPercent
                                : kPreempt[world->Draw(std::size(kPreempt))];
    // Before any other thread can see the world; threads started from here
    // on inherit the processor.
    if (options.oneProcessor) world->pin.Pin();
  }
  Impl *expected = nullptr;
  if (!detail::gWorld.compare_exchange_strong(expected, world.get()))
    throw std::logic_error("sim::World: only one world may exist at a time");
  detail::BindCurrentThread(world.get(), world->testThread);
  if (options.seed && options.hangSeconds > 0) {
    Impl *w = world.get();
    const auto limit = std::chrono::seconds(options.hangSeconds);
    w->watchdog = std::thread([w, limit] {
      // It is no participant: it runs wherever the system puts it.
      w->pin.Free();
      // It looks four times per limit, so a hang is reported between one and
      // one and a quarter limits after the last turn (looking once per limit
      // would take up to two), and it never touches the turns themselves.
      const auto look = std::chrono::duration_cast<std::chrono::milliseconds>(limit) / 4;
      std::unique_lock lk(w->watchMu);
      uint64_t seen = w->turns.load();
      auto since = std::chrono::steady_clock::now();
      while (!w->watchCv.wait_for(lk, look, [w] { return w->watchStop; })) {
        const uint64_t turns = w->turns.load();
        const auto now = std::chrono::steady_clock::now();
        if (turns != seen) {
          seen = turns;
          since = now;
          continue;
        }
        if (now - since < limit) continue;
        // No turn for the whole limit: a participant is stuck outside the
        // seam (or in an endless loop that never calls it).
        std::fprintf(stderr,
                     "sim: no turn for %lld s of wall time: a participant hangs outside the seam\n",
                     static_cast<long long>(limit.count()));
        std::unique_lock world(w->mu, std::try_to_lock);
        w->PrintSchedule("hang", "a participant is stuck outside the seam");
        std::fflush(stderr);
        std::abort();
      }
    });
  }
  world.release();
}

World::~World() {
  Impl *w = detail::gWorld.load();
  std::vector<detail::ThreadObj *> started;
  if (w->watchdog.joinable()) {
    {
      std::lock_guard lk(w->watchMu);
      w->watchStop = true;
    }
    w->watchCv.notify_all();
    w->watchdog.join();
  }
  {
    std::lock_guard lk(w->mu);
    w->shuttingDown = true;
    std::vector<Waiter *> blocked = w->blocked;
    for (Waiter *b : blocked) w->WakeUp(b, Wake::kShutdown);
    // Those waiting for a turn run freely from now on.
    for (Waiter *r : w->ready) Impl::Ring(r);
    w->ready.clear();
    w->running = nullptr;
    started = w->started;
  }
  // No thread can start from here on, so this list is complete.
  for (detail::ThreadObj *t : started)
    if (t->thread.joinable()) t->thread.join();
  {
    std::unique_lock lk(w->mu);
    w->guestsGone.wait(lk, [w] { return w->guestsInside == 0; });
    w->pin.Unpin();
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

std::optional<uint64_t> World::Seed() const {
  return Current("Seed")->seed;
}

uint64_t World::ScheduleDigest() const {
  Impl *w = Current("ScheduleDigest");
  std::lock_guard lk(w->mu);
  return w->digest;
}

uint64_t World::Turns() const {
  return Current("Turns")->turns.load();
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
    self->inPredicate = true;
    lk.unlock();
    bool held = false;
    try {
      held = pred();
    } catch (...) {
      lk.lock();
      self->inPredicate = false;
      throw;
    }
    lk.lock();
    self->inPredicate = false;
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
