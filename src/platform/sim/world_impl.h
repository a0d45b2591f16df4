// Internals of the virtual-time backend, shared by its source files only.
//
// One mutex (Impl::mu) guards everything below. Every blocking call goes
// through Impl::Block; every wake-up through Impl::WakeUp, which counts the
// woken participant runnable at once, under the mutex, so that no other thread
// can see "nobody runnable" between the signal and the woken thread's return.
//
// A thread sleeps on its own bell (Waiter::rung) and, once rung, checks under
// the mutex whether it may go on. In a world with a seed only the participant
// given the turn is rung, and the thread that hands the turn over rings it
// after releasing the mutex, so that the woken thread does not run straight
// into the lock its waker still holds: one wake-up per turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace sim::detail {

// Why a blocked call returned.
enum class Wake : uint8_t {
  kNone,
  kSignaled,  // the thing waited for happened (or may have: re-check)
  kTimeout,   // the deadline came first
  kClosed,    // the object waited on was closed
  kCheck,     // RunUntil only: the world is quiescent, evaluate the predicate
  kShutdown,  // the world is ending
};

// Thrown from a blocking call of a seam thread while the world ends; the
// thread wrapper catches it. Deliberately not a std::exception, so that a
// catch of std::exception in the code under test does not swallow it.
struct Unwind {};

// One thread known to the world: the test thread, a thread started through
// StartThread, or a "guest" (any other thread that called into the seam).
struct Waiter {
  uint32_t id = 0;
  // Participants are counted in Impl::runnable; guests are not.
  bool counted = false;
  // Threads started through StartThread unwind (throw Unwind) at teardown.
  bool unwinds = false;
  std::string role;

  // Rung to wake the thread; the thread clears it as it wakes. A ring is only
  // a hint: what the thread may do is decided under Impl::mu, so a ring too
  // many costs one look and nothing else. Its own small lock rather than an
  // atomic wait, which spins and yields the processor before it sleeps.
  std::mutex bellMu;
  std::condition_variable bellCv;
  bool rung = false;
  bool blocked = false;
  bool woken = false;
  Wake reason = Wake::kNone;
  std::optional<uint64_t> deadline;
  const char *kind = "";
  std::deque<Waiter *> *list = nullptr;  // the object's wait list we sit in
  // Inside a RunUntil predicate: the world must stay quiescent, so no yield.
  bool inPredicate = false;
};

struct Object {
  enum class Type : uint8_t { kEvent, kThread, kPort };
  explicit Object(Type t) : type(t) {}
  virtual ~Object() = default;
  Type type;
  bool closed = false;
};

struct EventObj : Object {
  EventObj(bool manualReset, bool initial)
      : Object(Type::kEvent), manual(manualReset), set(initial) {}
  bool manual;
  bool set;
  std::deque<Waiter *> waiters;
};

struct ThreadObj : Object {
  ThreadObj() : Object(Type::kThread) {}
  Waiter *self = nullptr;
  platform::ThreadProc proc = nullptr;
  void *arg = nullptr;
  std::thread thread;
  bool ended = false;
  uint32_t exitCode = 0;
  std::deque<Waiter *> joiners;
};

struct Device;

struct PortObj : Object {
  explicit PortObj(Device *d) : Object(Type::kPort), device(d) {}
  Device *device;
  platform::SerialState state;
  platform::SerialTimeouts timeouts;
  std::vector<ReadCall> reads;
  std::vector<uint8_t> written;
  std::vector<uint64_t> writeTimes;
  // Readers and input waiters of a null-device handle; a line end's wait on
  // their device instead. Either list is woken when the handle is closed.
  std::deque<Waiter *> nullWaiters;
};

// A byte on its way down a line with a modelled baud rate.
struct InFlight {
  uint64_t at;
  uint8_t byte;
};

// A named device: one end of a line pair, the null device, or a device that
// exists but cannot be opened.
struct Device {
  enum class Type : uint8_t { kLineEnd, kNull, kUnopenable };
  Type type = Type::kLineEnd;
  std::string name;
  Device *peer = nullptr;
  uint32_t baud = 0;
  PortObj *open = nullptr;
  std::deque<uint8_t> input;
  std::deque<InFlight> incoming;  // bytes still travelling towards this end
  // When this end's transmitter is free again, in units of ms * baud (one bit
  // takes 1000 units), so that byte times add up without rounding drift.
  uint64_t txFreeUnits = 0;
  std::deque<Waiter *> waiters;  // readers and input waiters of this end
};

// What tests arranged or observed per device name; outlives opens and closes.
struct DeviceRecord {
  std::map<Fault, int> faults;
  std::optional<platform::SerialState> lastState;
  std::optional<platform::SerialTimeouts> lastTimeouts;
  std::function<void()> afterClose;
};

struct LockState {
  uint32_t owner = 0;  // thread id, 0 when free
  uint32_t depth = 0;
  std::deque<Waiter *> waiters;
};

struct MessageQueue {
  std::deque<platform::ThreadMessage> messages;
  std::deque<Waiter *> waiters;
};

// Keeps the calling thread on one processor (the one it runs on now, unless
// a world of another program has claimed that one), and gives it its
// processors back on Unpin (or destruction), on that same thread only. Where
// the system has no such call, Pin answers false and nothing changes.
class ProcessorPin {
 public:
  ProcessorPin();
  ~ProcessorPin();
  ProcessorPin(const ProcessorPin &) = delete;
  ProcessorPin &operator=(const ProcessorPin &) = delete;
  bool Pin();
  void Unpin();
  // Gives the calling thread the processors the pinned thread had: for a
  // thread that inherited the pin but is no participant.
  void Free() const;
  // The processor pinned to, or -1.
  int processor() const { return processor_; }

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
  int processor_ = -1;
};

// Keeps the calling thread on the given processor; false if it cannot.
bool KeepOnProcessor(int processor);
// The file whose lock claims the processor for one world on this machine
// (empty where there is none).
std::string ProcessorClaimPath(int processor);

class Impl {
 public:
  Impl();

  std::mutex mu;
  const uint64_t generation;
  std::atomic<uint64_t> now{0};
  int runnable = 0;
  bool shuttingDown = false;
  // ---- one participant at a time (a world with a seed) ----
  // With a seed only `running` runs; the others that could run wait in
  // `ready` for their turn, and each turn goes to one of them drawn from the
  // seed. Without one, running and ready stay unused and every runnable
  // participant runs at once.
  std::optional<uint64_t> seed;
  bool deterministic = false;
  uint64_t random = 0;  // splitmix64 state
  int preemptPercent = 0;
  uint64_t livelockTurns = 0;
  Waiter *running = nullptr;
  std::vector<Waiter *> ready;
  uint64_t digest = 0;
  std::atomic<uint64_t> turns{0};
  uint64_t turnsAtThisTime = 0;
  // The last turns, for the report of a deadlock, livelock or hang.
  struct TurnRecord {
    uint64_t turn;
    uint64_t time;
    uint32_t id;
    const char *role;
    const char *call;
  };
  static constexpr std::size_t kTraceTurns = 40;
  TurnRecord trace[kTraceTurns] = {};
  // The hang watchdog (wall clock): its own lock, so that it can look while
  // a participant is stuck outside the seam.
  std::mutex watchMu;
  std::condition_variable watchCv;
  bool watchStop = false;
  std::thread watchdog;
  // A world with a seed runs its participants on the processor the test
  // thread was on when the world began: only one of them runs at a time, and
  // waking a thread on the same processor costs a fraction of waking one on
  // another. Set before any other thread can see the world, undone under mu
  // once every participant has ended.
  ProcessorPin pin;

  Waiter *testThread = nullptr;
  // The participant inside RunUntil, and whether anything may have changed
  // since it last evaluated its predicate.
  Waiter *runUntil = nullptr;
  bool runUntilDirty = false;

  std::vector<Waiter *> blocked;
  std::vector<std::unique_ptr<Waiter>> threads;
  std::map<std::thread::id, Waiter *> guests;
  uint32_t nextId = 1;
  int guestsInside = 0;
  std::condition_variable guestsGone;

  std::unordered_map<const void *, std::unique_ptr<Object>> objects;
  std::vector<ThreadObj *> started;
  std::map<std::string, std::unique_ptr<Device>> devices;
  std::map<std::string, DeviceRecord> records;
  std::map<const void *, std::unique_ptr<LockState>> locks;
  // Waiters of WaitOnWord, by the word's address.
  std::map<const void *, std::deque<Waiter *>> wordWaiters;
  // Lock states replaced by a new LockInit while still in use stay alive here.
  std::vector<std::unique_ptr<LockState>> retiredLocks;
  std::map<uint32_t, MessageQueue> queues;

  // The calling thread's record (made on first use for a guest). Under mu.
  Waiter *Self();
  Waiter *NewWaiter(bool counted, bool unwinds, std::string role);

  // Blocks the caller until woken, optionally on an object's wait list and
  // with a deadline in virtual ms. Under mu (lk owns it).
  Wake Block(std::unique_lock<std::mutex> &lk, Waiter *self, std::optional<uint64_t> deadline,
             const char *kind, std::deque<Waiter *> *list);
  void WakeUp(Waiter *w, Wake reason);
  void WakeAll(std::deque<Waiter *> &list, Wake reason);
  // Called when runnable reaches 0: checks a RunUntil predicate or moves time.
  void Advance();
  [[noreturn]] void ReportDeadlock();

  // A world with a seed: draws the next number of its random stream.
  uint64_t Draw(uint64_t bound);
  // Hands the turn to one of the ready participants (none running) and
  // returns it, or nullptr when nobody is ready. Does not wake it: the caller
  // rings its bell once it has let go of mu. Under mu.
  Waiter *PassTurn();
  // Waits under mu until self has the turn (or the world ends); rings handTo
  // (when not null) as soon as mu is released for the first time.
  void AwaitTurn(std::unique_lock<std::mutex> &lk, Waiter *self, Waiter *handTo = nullptr);
  // Releases mu, rings handTo (when not null and not self), sleeps until
  // self's bell rings, and takes mu again; until done() holds under mu.
  template <class Done>
  void Sleep(std::unique_lock<std::mutex> &lk, Waiter *self, Waiter *handTo, Done done) {
    if (handTo == self) handTo = nullptr;
    while (!done()) {
      lk.unlock();
      if (handTo != nullptr) Ring(std::exchange(handTo, nullptr));
      {
        std::unique_lock bell(self->bellMu);
        self->bellCv.wait(bell, [self] { return self->rung; });
        self->rung = false;
      }
      lk.lock();
    }
    // Done at once (the world is ending): handTo is still owed its ring.
    if (handTo != nullptr) Ring(handTo);
  }
  static void Ring(Waiter *w) {
    {
      std::lock_guard bell(w->bellMu);
      w->rung = true;
    }
    w->bellCv.notify_one();
  }
  // At a seam call that does not block: maybe lets another participant run
  // first, as a preemptive scheduler could. Under mu.
  void MaybeYield(std::unique_lock<std::mutex> &lk, Waiter *self, const char *call);
  // Prints what happened, the seed, the waits and the last turns to stderr.
  void PrintSchedule(const char *what, const char *why);
  [[noreturn]] void ReportLivelock();

  std::optional<uint64_t> DeadlineAfter(uint32_t timeoutMs) const;
  template <class T>
  T *Find(platform::Handle h, Object::Type type) {
    auto it = objects.find(h);
    if (it == objects.end() || it->second->type != type) return nullptr;
    return static_cast<T *>(it->second.get());
  }
  platform::Handle Adopt(std::unique_ptr<Object> object);
  bool TakeFault(const std::string &deviceName, Fault fault);
};

// A preemption point at the start of a seam call that does not block (see
// Impl::MaybeYield); takes and releases the world's lock itself.
void Preempt(const char *call);

// Makes w the calling thread's record for this world.
void BindCurrentThread(Impl *world, Waiter *w);

// The live world; aborts with a message naming the call when there is none.
Impl *Current(const char *call);

}  // namespace sim::detail
