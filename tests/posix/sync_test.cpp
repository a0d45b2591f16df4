// Time, events, the lock, threads and thread messages on real time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using namespace platform;

// Real time: the lower bounds are firm, the upper ones leave room for a
// loaded machine.
constexpr uint64_t kSlack = 250;

// Elapsed time is the difference of two NowMs readings in milliseconds, so a 30 ms sleep must read
// at least 30 and less than 280.
TEST(PosixTime, SleepLastsAtLeastTheAskedTime) {
  uint64_t start = NowMs();
  Sleep(30);
  uint64_t elapsed = NowMs() - start;
  EXPECT_GE(elapsed, 30u);
  EXPECT_LT(elapsed, 30u + kSlack);
}

// One row of the event table: the kind of event, its start state, and what two back-to-back polls
// must return before any SetEvent.
struct EventCase {
  const char *name;
  bool manualReset;
  bool initialState;
  // Results of two successive zero-time waits.
  uint32_t firstWait;
  uint32_t secondWait;
};

class PosixEventCases : public testing::TestWithParam<EventCase> {};

// Every wait has a zero timeout and returns at once. A poll that sees an auto-reset event signaled
// also clears it, while a manual-reset event stays signaled until ResetEvent.
TEST_P(PosixEventCases, WaitsConsumeOnlyAutoResetEvents) {
  const EventCase &c = GetParam();
  Handle event = CreateEvent(c.manualReset, c.initialState);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitEvent(event, 0), c.firstWait);
  EXPECT_EQ(WaitEvent(event, 0), c.secondWait);

  // Set then behaves by kind; Reset always clears.
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitEvent(event, 0), kWaitSignaled);
  // After one Set, the manual event still reads signaled here, but the auto event was consumed by
  // the poll on the line before.
  EXPECT_EQ(WaitEvent(event, 0), c.manualReset ? kWaitSignaled : kWaitTimeout);
  ASSERT_TRUE(SetEvent(event));
  // A Reset right after a Set must leave even a manual-reset event unsignaled.
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitEvent(event, 0), kWaitTimeout);
  EXPECT_TRUE(CloseEvent(event));
}

// The name callback turns each row's name into the test suffix, for example
// Kinds/PosixEventCases.WaitsConsumeOnlyAutoResetEvents/ManualSet.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PosixEventCases,
    testing::Values(EventCase{"AutoUnset", false, false, kWaitTimeout, kWaitTimeout},
                    EventCase{"AutoSet", false, true, kWaitSignaled, kWaitTimeout},
                    EventCase{"ManualUnset", true, false, kWaitTimeout, kWaitTimeout},
                    EventCase{"ManualSet", true, true, kWaitSignaled, kWaitSignaled}),
    [](const testing::TestParamInfo<EventCase> &info) { return std::string(info.param.name); });

TEST(PosixEvent, TimedWaitLastsRoughlyItsTime) {
  Handle event = CreateEvent(false, false);
  uint64_t start = NowMs();
  // The event is auto-reset, created unset, and nothing ever sets it, so this wait can end only by
  // its 60 ms timeout.
  EXPECT_EQ(WaitEvent(event, 60), kWaitTimeout);
  uint64_t elapsed = NowMs() - start;
  EXPECT_GE(elapsed, 60u);
  EXPECT_LT(elapsed, 60u + kSlack);
  CloseEvent(event);
}

TEST(PosixEvent, AutoResetSetReleasesExactlyOneWaiter) {
  Handle event = CreateEvent(false, false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    // Both threads block on the same unset auto-reset event for up to 400 ms, and each counts only
    // a signaled return.
    waiters.emplace_back([&] {
      if (WaitEvent(event, 400) == kWaitSignaled) ++released;
    });
  }
  // The 50 ms pause lets both waiters block before the first Set. The next 100 ms lets the
  // released waiter count before the check. At about 150 ms the other waiter is still inside its
  // 400 ms timeout.
  Sleep(50);
  SetEvent(event);
  Sleep(100);
  EXPECT_EQ(released.load(), 1);
  // The second Set releases the remaining waiter before its timeout, so after both joins the count
  // must be 2.
  SetEvent(event);
  for (auto &waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 2);
  CloseEvent(event);
}

TEST(PosixEvent, ClosingWakesAWaiterWithFailure) {
  Handle event = CreateEvent(true, false);
  // Starts at kWaitTimeout, so a wait that never stored a result cannot pass as a failure.
  std::atomic<uint32_t> result{kWaitTimeout};
  // The event is manual-reset and never set, so this infinite wait can end only when CloseEvent
  // wakes it.
  std::thread waiter([&] { result = WaitEvent(event, kInfinite); });
  Sleep(50);
  ASSERT_TRUE(CloseEvent(event));
  waiter.join();
  EXPECT_EQ(result.load(), kWaitFailed);

  // The stale handle is refused everywhere, and so is null.
  EXPECT_EQ(WaitEvent(event, 0), kWaitFailed);
  EXPECT_FALSE(SetEvent(event));
  EXPECT_FALSE(ResetEvent(event));
  EXPECT_FALSE(CloseEvent(event));
  EXPECT_EQ(WaitEvent(nullptr, 0), kWaitFailed);
  EXPECT_FALSE(SetEvent(nullptr));
}

TEST(PosixLock, IsRecursiveAndExcludesOtherThreads) {
  LockStorage lock;
  LockInit(&lock);
  long counter = 0;  // Plain on purpose: only the lock protects it.
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      // Each iteration takes the lock twice on the same thread, which only a recursive lock lets
      // through.
      LockGuard outer(&lock);
      LockGuard inner(&lock);
      counter = counter + 1;
    }
  };
  std::thread other(work);
  work();
  other.join();
  // Each of the two threads adds 20000, so any increment lost to a lock that did not exclude the
  // other thread shows as a total below 40000.
  EXPECT_EQ(counter, 40000);
}

// Shared with one started thread, which records its own id and then blocks on the manual-reset go
// event until the test sets it.
struct ThreadProbe {
  Handle go = CreateEvent(true, false);
  std::atomic<uint32_t> seenId{0};
  ~ThreadProbe() { CloseEvent(go); }
};

uint32_t ProbeProc(void *arg) {
  auto *probe = static_cast<ThreadProbe *>(arg);
  probe->seenId = CurrentThreadId();
  WaitEvent(probe->go, kInfinite);
  return 0;
}

TEST(PosixThread, StartsWithItsOwnIdAndJoins) {
  ThreadProbe probes[2];
  Handle threads[2];
  uint32_t ids[2] = {0, 0};
  // A stack far below the system minimum is raised to it, not refused.
  threads[0] = StartThread(ProbeProc, &probes[0], 1, &ids[0]);
  threads[1] = StartThread(ProbeProc, &probes[1], 0, &ids[1]);
  ASSERT_NE(threads[0], nullptr);
  ASSERT_NE(threads[1], nullptr);
  EXPECT_NE(ids[0], 0u);
  EXPECT_NE(ids[1], 0u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], CurrentThreadId());

  // Thread 0 is still blocked on its go event, so a 50 ms join must time out.
  EXPECT_EQ(JoinThread(threads[0], 50), kWaitTimeout);
  for (int i = 0; i < 2; ++i) {
    SetEvent(probes[i].go);
    EXPECT_EQ(JoinThread(threads[i], 1000), kWaitSignaled);
    EXPECT_EQ(probes[i].seenId.load(), ids[i]);
    // Joining an ended thread again is immediate.
    EXPECT_EQ(JoinThread(threads[i], 0), kWaitSignaled);
    CloseThread(threads[i]);
  }
  // After CloseThread the handle is refused, so even a zero-time join fails.
  EXPECT_EQ(JoinThread(threads[0], 0), kWaitFailed);
}

// Threads made by std::thread rather than by StartThread still get a nonzero id, and it is the
// same on every call within that thread.
TEST(PosixThread, ForeignThreadsGetStableDistinctIds) {
  uint32_t mine = CurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(CurrentThreadId(), mine);
  uint32_t first = 0, second = 0;
  std::thread other([&] {
    first = CurrentThreadId();
    second = CurrentThreadId();
  });
  other.join();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, mine);
}

// The ready event tells the test that the thread has its queue. The release event holds the thread
// back until all posts are made, so it drains them in one pass.
struct Mailbox {
  Handle ready = CreateEvent(true, false);
  Handle release = CreateEvent(true, false);
  std::vector<ThreadMessage> received;
  ~Mailbox() {
    CloseEvent(ready);
    CloseEvent(release);
  }
};

uint32_t MailboxProc(void *arg) {
  auto *box = static_cast<Mailbox *>(arg);
  // The queue must exist before ready is set, because a post to a thread with no queue fails.
  EnsureMessageQueue();
  SetEvent(box->ready);
  WaitEvent(box->release, kInfinite);
  ThreadMessage message{};
  while (GetThreadMessageTimed(&message, 0) == 1) box->received.push_back(message);
  return 0;
}

TEST(PosixMessages, ArriveInOrderAndOnlyWhileTheQueueExists) {
  Mailbox box;
  uint32_t id = 0;
  Handle thread = StartThread(MailboxProc, &box, 0, &id);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitEvent(box.ready, 1000), kWaitSignaled);
  // Three posts, with message numbers in increasing order, wParam i and lParam -i, so the order
  // and both parameters can be checked after the drain.
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(PostThreadMessage(id, 2024 + i, i, -static_cast<intptr_t>(i)));
  }
  SetEvent(box.release);
  // Only the thread writes received, so the test reads it only after the join.
  ASSERT_EQ(JoinThread(thread, 1000), kWaitSignaled);
  CloseThread(thread);
  ASSERT_EQ(box.received.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(box.received[i].message, 2024 + i);
    EXPECT_EQ(box.received[i].wParam, i);
    EXPECT_EQ(box.received[i].lParam, -static_cast<intptr_t>(i));
  }
  // The queue went with its thread.
  EXPECT_FALSE(PostThreadMessage(id, 1, 0, 0));
}

TEST(PosixMessages, PostWithoutQueueFailsAndTimedGetTimesOut) {
  std::atomic<uint32_t> otherId{0};
  std::atomic<int> ownResult{0};
  Handle done = CreateEvent(true, false);
  std::thread other([&] {
    otherId = CurrentThreadId();
    ThreadMessage message{};
    // No queue yet: nothing to wait on.
    ownResult = GetThreadMessageTimed(&message, 10);
    WaitEvent(done, 1000);
  });
  while (otherId.load() == 0) Sleep(1);
  EXPECT_FALSE(PostThreadMessage(otherId, 1, 0, 0));
  EXPECT_FALSE(PostThreadMessage(0xFFFFFFF0u, 1, 0, 0));
  SetEvent(done);
  other.join();
  // A timed get on a thread with no queue gives -1, distinct from the 0 of a timeout.
  EXPECT_EQ(ownResult.load(), -1);
  CloseEvent(done);

  EnsureMessageQueue();
  ThreadMessage message{};
  uint64_t start = NowMs();
  // With a queue and nothing posted, the get returns 0 only after its full 40 ms.
  EXPECT_EQ(GetThreadMessageTimed(&message, 40), 0);
  EXPECT_GE(NowMs() - start, 40u);
  // Once this thread has a queue, it can post to its own id, and GetThreadMessage then returns
  // that message with no timeout.
  ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), 7, 8, 9));
  EXPECT_EQ(GetThreadMessage(&message), 1);
  EXPECT_EQ(message.message, 7u);
}

}  // namespace
