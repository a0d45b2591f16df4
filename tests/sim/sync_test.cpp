// Events, the lock, threads and thread messages on virtual time.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace {

using platform::kInfinite;
using platform::kWaitFailed;
using platform::kWaitSignaled;
using platform::kWaitTimeout;

// The outcome of one wait and the virtual time at which it returned. Both fields start at zero, so
// a waiter that never ran shows result 0 at time 0.
struct WaitResult {
  uint32_t result = 0;
  uint64_t at = 0;
};

// One row of the parameterised event test. The test checks that the waiters are woken by SetEvent,
// or that they time out, and reads the event's state at the end.
struct EventWakeCase {
  const char *name;
  bool manualReset;
  int waiters;
  int wokenBySet;      // waiters that return signalled at the moment of SetEvent
  bool setAfterwards;  // whether the event is still signalled when all is done
};

class EventWakeTest : public SimTest, public ::testing::WithParamInterface<EventWakeCase> {};

// Every waiter waits with a 1000 ms timeout, starting at time 0. The world runs 10 ms so that all
// of them are blocked before SetEvent fires at time 10. Then 2000 ms more lets any waiter that was
// not woken time out. For example, an auto-reset event with two waiters wakes one at 10 and
// consumes the signal, and the other returns a timeout at 1000.
TEST_P(EventWakeTest, SetEventWakesOneOrAllAndConsumesOrNot) {
  const EventWakeCase &c = GetParam();
  platform::Handle e = platform::CreateEvent(c.manualReset, false);
  ASSERT_NE(e, nullptr);
  // The vector is sized before any thread starts and is never resized, so each lambda's reference
  // to its own element stays valid.
  std::vector<WaitResult> results(c.waiters);
  for (auto &r : results) {
    Spawn([e, &r] {
      r.result = platform::WaitEvent(e, 1000);
      r.at = platform::NowMs();
    });
  }
  world_.RunFor(10);
  EXPECT_TRUE(platform::SetEvent(e));
  world_.RunFor(2000);
  int signalled = 0;
  for (const auto &r : results) {
    if (r.result == kWaitSignaled) {
      ++signalled;
      // A waiter woken by the set returns at the moment of SetEvent, which is time 10.
      EXPECT_EQ(r.at, 10u);
    } else {
      EXPECT_EQ(r.result, kWaitTimeout);
      // The waits began at time 0, so a timeout lands exactly on the 1000 ms limit.
      EXPECT_EQ(r.at, 1000u);
    }
  }
  EXPECT_EQ(signalled, c.wokenBySet);
  // A zero-timeout wait only probes the state. On an auto-reset event a signalled probe consumes
  // it, which is harmless because this is the last check.
  EXPECT_EQ(platform::WaitEvent(e, 0), c.setAfterwards ? kWaitSignaled : kWaitTimeout);
}

// The name lambda turns each case's name field into the test's suffix. The names must therefore be
// unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, EventWakeTest,
                         ::testing::Values(EventWakeCase{"AutoWakesOne", false, 2, 1, false},
                                           EventWakeCase{"ManualWakesAll", true, 3, 3, true},
                                           EventWakeCase{"AutoUnwaitedStaysSet", false, 0, 0, true},
                                           EventWakeCase{"ManualUnwaitedStaysSet", true, 0, 0,
                                                         true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Zero-timeout waits on an event nobody else touches. An auto-reset event that starts set gives
// signalled once, then a timeout. A manual one stays signalled. An unset event, or a manual one
// reset first, times out both times.
TEST_F(SimTest, EventStatesOnEntryNeedNoWait) {
  struct Case {
    bool manualReset;
    bool initial;
    bool resetFirst;
    uint32_t first, second;
  } cases[] = {
      {false, true, false, kWaitSignaled, kWaitTimeout},
      {true, true, false, kWaitSignaled, kWaitSignaled},
      {false, false, false, kWaitTimeout, kWaitTimeout},
      {true, true, true, kWaitTimeout, kWaitTimeout},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manualReset << " initial " << c.initial
                                    << " reset " << c.resetFirst);
    platform::Handle e = platform::CreateEvent(c.manualReset, c.initial);
    if (c.resetFirst) {
      EXPECT_TRUE(platform::ResetEvent(e));
    }
    const uint64_t before = world_.Now();
    EXPECT_EQ(platform::WaitEvent(e, 0), c.first);
    EXPECT_EQ(platform::WaitEvent(e, 0), c.second);
    // A wait with timeout 0 never sleeps, so the virtual clock must not move.
    EXPECT_EQ(world_.Now(), before);
    EXPECT_TRUE(platform::CloseEvent(e));
  }
}

// The test thread itself waits here, and the clock advances by exactly each timeout: 3 + 250 =
// 253, then 253 + 1 = 254.
TEST_F(SimTest, EventWaitTimesOutExactly) {
  platform::Handle e = platform::CreateEvent(false, false);
  world_.RunFor(3);
  EXPECT_EQ(platform::WaitEvent(e, 250), kWaitTimeout);
  EXPECT_EQ(world_.Now(), 253u);
  EXPECT_EQ(platform::WaitEvent(e, 1), kWaitTimeout);
  EXPECT_EQ(world_.Now(), 254u);
}

// Closing the event while a thread waits on it without limit wakes that thread with kWaitFailed at
// the close time, 5. After the close every call on the handle fails, including a second close.
TEST_F(SimTest, ClosedOrNullEventsFailAndClosingWakesWaiters) {
  platform::Handle e = platform::CreateEvent(true, false);
  WaitResult r;
  Spawn([e, &r] {
    r.result = platform::WaitEvent(e, kInfinite);
    r.at = platform::NowMs();
  });
  world_.RunFor(5);
  EXPECT_TRUE(platform::CloseEvent(e));
  world_.RunFor(5);
  EXPECT_EQ(r.result, kWaitFailed);
  EXPECT_EQ(r.at, 5u);

  EXPECT_EQ(platform::WaitEvent(e, kInfinite), kWaitFailed);
  EXPECT_EQ(platform::WaitEvent(nullptr, kInfinite), kWaitFailed);
  EXPECT_FALSE(platform::SetEvent(e));
  EXPECT_FALSE(platform::ResetEvent(e));
  EXPECT_FALSE(platform::CloseEvent(e));
  EXPECT_FALSE(platform::SetEvent(nullptr));
  int notAnEvent = 0;
  // An address that was never returned by CreateEvent is rejected with kWaitFailed.
  EXPECT_EQ(platform::WaitEvent(&notAnEvent, 0), kWaitFailed);
}

// Trace: A enters twice at 0 and sleeps to 100. It leaves once but still owns the lock, then
// releases it at 150. B arrives at 10 and C at 20, and both block. In arrival order B gets the
// lock at 150 and holds it 30 ms, so C enters at 180.
TEST_F(SimTest, LockIsRecursiveAndHandedOverInArrivalOrder) {
  platform::LockStorage lock;
  platform::LockInit(&lock);
  // Three seam threads append to entries, so the appends are serialised. Each entry records the
  // virtual time of entry.
  std::mutex mu;
  std::vector<std::pair<char, uint64_t>> entries;
  auto note = [&](char who) {
    std::lock_guard lk(mu);
    entries.emplace_back(who, platform::NowMs());
  };
  Spawn([&] {
    platform::LockEnter(&lock);
    platform::LockEnter(&lock);  // re-entry by the owner must not block
    note('A');
    platform::Sleep(100);
    platform::LockLeave(&lock);
    platform::Sleep(50);  // still held once
    platform::LockLeave(&lock);
  });
  Spawn([&] {
    platform::Sleep(10);
    platform::LockGuard guard(&lock);
    note('B');
    platform::Sleep(30);
  });
  Spawn([&] {
    platform::Sleep(20);
    platform::LockGuard guard(&lock);
    note('C');
  });
  world_.RunFor(1000);
  std::lock_guard lk(mu);
  const std::vector<std::pair<char, uint64_t>> expected{{'A', 0}, {'B', 150}, {'C', 180}};
  EXPECT_EQ(entries, expected);
}

// Compares the ids of three threads: the test thread, a seam thread, and a plain std::thread not
// started through Spawn. All must be nonzero, pairwise distinct and below 100. Repeated calls from
// the same thread must return the same id.
TEST_F(SimTest, ThreadIdsAreSmallDistinctAndKnownEverywhere) {
  const uint32_t mine = platform::CurrentThreadId();
  uint32_t reported = 0;
  std::atomic<uint32_t> seen{0};
  // The id reported at start must equal the one the thread sees itself. seen is atomic because the
  // seam thread writes it.
  platform::Handle h = Spawn([&] { seen = platform::CurrentThreadId(); }, &reported);
  EXPECT_EQ(platform::JoinThread(h, kInfinite), kWaitSignaled);
  uint32_t guest = 0;
  std::thread([&] { guest = platform::CurrentThreadId(); }).join();

  EXPECT_NE(mine, 0u);
  EXPECT_NE(reported, 0u);
  EXPECT_NE(guest, 0u);
  EXPECT_EQ(seen.load(), reported);
  EXPECT_NE(mine, reported);
  EXPECT_NE(guest, mine);
  EXPECT_NE(guest, reported);
  EXPECT_LT(std::max({mine, reported, guest}), 100u);
  EXPECT_EQ(platform::CurrentThreadId(), mine);
}

// The thread sleeps 500 virtual ms. A 200 ms join times out at exactly 200, and an unlimited join
// returns when the thread ends at 500. A finished thread joins at once even with timeout 0. After
// CloseThread the handle fails.
TEST_F(SimTest, JoinThreadTimesOutExactlyThenSeesTheEnd) {
  platform::Handle h = Spawn([] { platform::Sleep(500); });
  EXPECT_EQ(platform::JoinThread(h, 200), kWaitTimeout);
  EXPECT_EQ(world_.Now(), 200u);
  EXPECT_EQ(platform::JoinThread(h, kInfinite), kWaitSignaled);
  EXPECT_EQ(world_.Now(), 500u);
  EXPECT_EQ(platform::JoinThread(h, 0), kWaitSignaled);
  platform::CloseThread(h);
  EXPECT_EQ(platform::JoinThread(h, 0), kWaitFailed);
}

// Before it has a queue, the thread's first read returns -1. It then creates its queue and signals
// ready. The test waits for that signal before posting, because posting to a thread without a
// queue fails.
TEST_F(SimTest, ThreadMessagesArriveInOrder) {
  platform::Handle ready = platform::CreateEvent(true, false);
  std::vector<platform::ThreadMessage> got;
  int withoutQueue = 0;
  uint32_t id = 0;
  platform::Handle h = Spawn(
      [&] {
        platform::ThreadMessage m;
        withoutQueue = platform::GetThreadMessage(&m);
        platform::EnsureMessageQueue();
        // The event is manual-reset, so the signal persists even if the test thread only reaches
        // its wait later.
        platform::SetEvent(ready);
        for (int i = 0; i < 3; ++i) {
          // An ASSERT failure here returns only from the lambda, not from the test.
          ASSERT_EQ(platform::GetThreadMessage(&m), 1);
          got.push_back(m);
        }
      },
      &id);
  ASSERT_EQ(platform::WaitEvent(ready, kInfinite), kWaitSignaled);
  EXPECT_TRUE(platform::PostThreadMessage(id, 2024, 0, 0));
  EXPECT_TRUE(platform::PostThreadMessage(id, 2026, 7, -1));
  EXPECT_TRUE(platform::PostThreadMessage(id, 2025, 999, 42));
  EXPECT_EQ(platform::JoinThread(h, kInfinite), kWaitSignaled);

  EXPECT_EQ(withoutQueue, -1);
  ASSERT_EQ(got.size(), 3u);
  // Messages come out in posting order (2024, 2026, 2025), not sorted by number.
  EXPECT_EQ(got[0].message, 2024u);
  EXPECT_EQ(got[1].message, 2026u);
  EXPECT_EQ(got[1].wParam, 7u);
  EXPECT_EQ(got[1].lParam, -1);
  EXPECT_EQ(got[2].message, 2025u);
  EXPECT_EQ(got[2].wParam, 999u);
  EXPECT_EQ(got[2].lParam, 42);
  // The handoffs between the threads take no virtual time.
  EXPECT_EQ(world_.Now(), 0u);
  // The thread has ended: its queue went with it.
  EXPECT_FALSE(platform::PostThreadMessage(id, 2024, 0, 0));
}

// The parked thread never creates a queue, so posting to it fails, as does posting to an unknown
// id. The test thread also has no queue, so a timed read returns -1 at once instead of spending
// 100 ms.
TEST_F(SimTest, PostingFailsWithoutAQueue) {
  platform::Handle parked = platform::CreateEvent(false, false);
  uint32_t id = 0;
  Spawn([parked] { platform::WaitEvent(parked, kInfinite); }, &id);
  EXPECT_FALSE(platform::PostThreadMessage(id, 2024, 0, 0));
  EXPECT_FALSE(platform::PostThreadMessage(0xFFFF, 2024, 0, 0));
  platform::ThreadMessage m;
  EXPECT_EQ(platform::GetThreadMessageTimed(&m, 100), -1);
  EXPECT_EQ(world_.Now(), 0u);
  // Releases the parked thread so its wait returns.
  platform::SetEvent(parked);
}

// With an empty queue, the timed read returns 0 after exactly 300 ms. The seam thread then posts
// at 300 + 40 = 340, and the second wait returns 1 at 340, well before its deadline of 600.
TEST_F(SimTest, TimedMessageWaitGivesUpExactly) {
  platform::EnsureMessageQueue();
  platform::ThreadMessage m{};
  EXPECT_EQ(platform::GetThreadMessageTimed(&m, 300), 0);
  EXPECT_EQ(world_.Now(), 300u);
  const uint32_t self = platform::CurrentThreadId();
  Spawn([self] {
    platform::Sleep(40);
    platform::PostThreadMessage(self, 7, 1, 2);
  });
  EXPECT_EQ(platform::GetThreadMessageTimed(&m, 300), 1);
  EXPECT_EQ(world_.Now(), 340u);
  EXPECT_EQ(m.message, 7u);
}

}  // namespace
