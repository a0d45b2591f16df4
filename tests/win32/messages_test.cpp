// What the Windows message queue adds to the seam's own tests (which run here
// from tests/posix/sync_test.cpp): the system makes a thread's queue on the
// first call that needs one, and a timed get must sleep, not poll.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"

namespace {

using namespace platform;

struct Mailbox {
  Handle posted = CreateEvent(true, false);
  Handle made = CreateEvent(true, false);
  Handle done = CreateEvent(true, false);
  std::atomic<int> getWithoutQueue{-2};
  std::atomic<int> getAfterQueue{-2};
  ThreadMessage message{};
  ~Mailbox() {
    CloseEvent(posted);
    CloseEvent(made);
    CloseEvent(done);
  }
};

uint32_t MailboxProc(void *arg) {
  auto *box = static_cast<Mailbox *>(arg);
  // A get before the queue exists must neither make one nor block.
  ThreadMessage message{};
  box->getWithoutQueue = GetThreadMessageTimed(&message, 20);
  SetEvent(box->made);
  WaitEvent(box->posted, 5000);
  EnsureMessageQueue();
  SetEvent(box->made);
  box->getAfterQueue = GetThreadMessage(&box->message);
  WaitEvent(box->done, 5000);
  return 0;
}

TEST(Win32Messages, PostsFailUntilTheQueueIsMadeAndThenArrive) {
  Mailbox box;
  uint32_t id = 0;
  Handle thread = StartThread(MailboxProc, &box, 0x8000, &id);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitEvent(box.made, 5000), kWaitSignaled);
  EXPECT_EQ(box.getWithoutQueue.load(), -1);
  // The failed get made no queue behind the seam's back.
  EXPECT_FALSE(PostThreadMessage(id, 2024, 0, 0));
  ResetEvent(box.made);
  SetEvent(box.posted);
  ASSERT_EQ(WaitEvent(box.made, 5000), kWaitSignaled);
  // A quit message is a message like any other here.
  ASSERT_TRUE(PostThreadMessage(id, 0x0012, 7, -7));
  SetEvent(box.done);
  ASSERT_EQ(JoinThread(thread, 5000), kWaitSignaled);
  CloseThread(thread);
  EXPECT_EQ(box.getAfterQueue.load(), 1);
  EXPECT_EQ(box.message.message, 0x0012u);
  EXPECT_EQ(box.message.wParam, 7u);
  EXPECT_EQ(box.message.lParam, -7);
}

TEST(Win32Messages, TimedGetWakesForAPostFromAnotherThread) {
  EnsureMessageQueue();
  const uint32_t self = CurrentThreadId();
  std::thread poster([self] {
    platform::Sleep(100);
    PostThreadMessage(self, 2026, 3, 0);
  });
  ThreadMessage message{};
  const uint64_t start = NowMs();
  EXPECT_EQ(GetThreadMessageTimed(&message, 5000), 1);
  const uint64_t elapsed = NowMs() - start;
  poster.join();
  EXPECT_EQ(message.message, 2026u);
  EXPECT_GE(elapsed, 90u);
  EXPECT_LT(elapsed, 1000u);
  // Nothing left: the next timed get times out.
  EXPECT_EQ(GetThreadMessageTimed(&message, 30), 0);
}

}  // namespace
