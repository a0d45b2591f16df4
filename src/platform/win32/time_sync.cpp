// Time, events and the lock on Windows.
#include <atomic>

#include "platform/win32/internal.h"

namespace platform {

namespace tables {

// Objects still open when the process ends are left to the system, which
// closes every handle of an ending process; the tables are not emptied.
void RegisterForRelease(Releasable *) {}

}  // namespace tables

// ---- time -----------------------------------------------------------------

void Sleep(uint32_t ms) {
  ::Sleep(ms);
}

uint64_t NowMs() {
  // The tick count moves in steps of the system's timer tick (often 15.6 ms),
  // too coarse for the line's time-outs; the performance counter is not.
  static const uint64_t frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return static_cast<uint64_t>(value.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  return ticks / frequency * 1000u + ticks % frequency * 1000u / frequency;
}

// ---- events ---------------------------------------------------------------

namespace {

// The event, and a second one that the close sets: a thread still waiting
// when the handle is closed wakes with a failure instead of waiting on a
// dead object (the system leaves a wait on a closed handle undefined).
struct Event {
  HANDLE event = nullptr;
  HANDLE closed = nullptr;
  ~Event() {
    if (event != nullptr) CloseHandle(event);
    if (closed != nullptr) CloseHandle(closed);
  }
};

win32::HandleTable<Event> &Events() {
  return win32::HandleTable<Event>::Instance();
}

}  // namespace

Handle CreateEvent(bool manualReset, bool initialState) {
  auto event = std::make_shared<Event>();
  event->event = CreateEventA(nullptr, manualReset, initialState, nullptr);
  event->closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event->event == nullptr || event->closed == nullptr) return nullptr;
  return Events().Add(std::move(event));
}

bool SetEvent(Handle handle) {
  std::shared_ptr<Event> event = Events().Find(handle);
  return event && ::SetEvent(event->event) != 0;
}

bool ResetEvent(Handle handle) {
  std::shared_ptr<Event> event = Events().Find(handle);
  return event && ::ResetEvent(event->event) != 0;
}

uint32_t WaitEvent(Handle handle, uint32_t timeoutMs) {
  std::shared_ptr<Event> event = Events().Find(handle);
  if (!event) return kWaitFailed;
  // The close comes first: of two signalled objects the wait reports (and,
  // for an auto-reset event, consumes) only the lower one.
  HANDLE objects[2] = {event->closed, event->event};
  DWORD result = WaitForMultipleObjects(2, objects, FALSE, timeoutMs);
  if (result == WAIT_OBJECT_0 + 1) return kWaitSignaled;
  if (result == WAIT_TIMEOUT) return kWaitTimeout;
  return kWaitFailed;
}

bool CloseEvent(Handle handle) {
  // Waiters hold their own reference, so the system objects outlive them.
  std::shared_ptr<Event> event = Events().Remove(handle);
  if (!event) return false;
  ::SetEvent(event->closed);
  return true;
}

// ---- the lock ---------------------------------------------------------------

static_assert(sizeof(CRITICAL_SECTION) == sizeof(LockStorage::bytes),
              "the critical section must fill the lock's place in the instance block exactly");
static_assert(alignof(CRITICAL_SECTION) <= alignof(LockStorage),
              "the lock's place in the instance block must be aligned for the critical section");

namespace {
CRITICAL_SECTION *SectionIn(LockStorage *lock) {
  return std::launder(reinterpret_cast<CRITICAL_SECTION *>(lock->bytes));
}
}  // namespace

void LockInit(LockStorage *lock) {
  InitializeCriticalSection(new (lock->bytes) CRITICAL_SECTION);
}

void LockEnter(LockStorage *lock) {
  EnterCriticalSection(SectionIn(lock));
}

void LockLeave(LockStorage *lock) {
  LeaveCriticalSection(SectionIn(lock));
}

// ---- waiting on a shared word -----------------------------------------------
// One lock and condition for every word: waits on lock words are rare and
// short, so a wake-up meant for another word costs only a look at the word.
// (The standard library's atomic wait loses wake-ups on this target.)
namespace {
win32::SlimLock wordLock;
win32::Condition wordChanged;
}  // namespace

void WaitOnWord(std::atomic<int32_t> *word, int32_t expected, uint32_t timeoutMs) {
  std::lock_guard lock(wordLock);
  if (word->load() != expected) return;
  wordChanged.WaitFor(wordLock, timeoutMs == kInfinite ? INFINITE : timeoutMs);
}

void WakeWordWaiters(std::atomic<int32_t> *) {
  // Taking the lock orders this wake after any waiter's look at the word.
  { std::lock_guard lock(wordLock); }
  wordChanged.NotifyAll();
}

}  // namespace platform
