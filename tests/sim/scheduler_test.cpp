// The virtual clock: when it moves, how far, and how a world ends.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "sim_fixture.h"

using namespace std::chrono_literals;

namespace {

TEST_F(SimTest, TimeStandsStillWhileAParticipantRunsOutsideTheSeam) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  uint64_t atStart = 99, afterWork = 99, afterSleep = 0;
  Spawn([&] {
    atStart = platform::NowMs();
    // Work that never enters the seam: the scheduler must not count this
    // thread as blocked, however long it takes in wall time.
    released.wait();
    afterWork = platform::NowMs();
    platform::Sleep(10);
    afterSleep = platform::NowMs();
  });
  std::thread outsider([&] {
    std::this_thread::sleep_for(30ms);
    release.set_value();
  });
  world_.RunFor(1000);
  outsider.join();
  EXPECT_EQ(atStart, 0u);
  EXPECT_EQ(afterWork, 0u);
  EXPECT_EQ(afterSleep, 10u);
  EXPECT_EQ(world_.Now(), 1000u);
}

TEST_F(SimTest, AnHourOfOneSecondSleepsTakesNoWallTime) {
  // Best of three hours: a busy machine may preempt one run, but a slow
  // scheduler is slow every time.
  auto best = std::chrono::steady_clock::duration::max();
  for (uint64_t hour = 1; hour <= 3 && best >= 100ms; ++hour) {
    const auto wallStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 3600; ++i) platform::Sleep(1000);
    best = std::min(best, std::chrono::steady_clock::now() - wallStart);
    EXPECT_EQ(world_.Now(), hour * 3600000u);
    EXPECT_EQ(platform::NowMs(), hour * 3600000u);
  }
  EXPECT_LT(best, 100ms);
}

TEST_F(SimTest, SleepersWakeInDeadlineOrderAtTheirExactTimes) {
  std::mutex mu;
  std::vector<std::pair<int, uint64_t>> wakes;
  const uint32_t naps[] = {300, 100, 200, 100};
  for (int i = 0; i < 4; ++i) {
    Spawn([&, i] {
      platform::Sleep(naps[i]);
      std::lock_guard lk(mu);
      wakes.emplace_back(i, platform::NowMs());
    });
  }
  world_.RunFor(1000);
  std::lock_guard lk(mu);
  ASSERT_EQ(wakes.size(), 4u);
  for (auto [who, when] : wakes) EXPECT_EQ(when, naps[who]) << "sleeper " << who;
  EXPECT_EQ(wakes.back().first, 0);
}

TEST_F(SimTest, TimeDoesNotJumpBetweenASignalAndTheWokenThreadsFirstStep) {
  // Ping-pong: each side signals and at once waits with a deadline. Were the
  // woken side counted only once it got the CPU, the waiter's deadline would
  // look like the only way forward and time would jump to it.
  platform::Handle ping = platform::CreateEvent(false, false);
  platform::Handle pong = platform::CreateEvent(false, false);
  constexpr int kRounds = 1000;
  int answered = 0;
  platform::Handle server = Spawn([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (platform::WaitEvent(ping, 1000) != platform::kWaitSignaled) return;
      platform::SetEvent(pong);
    }
  });
  platform::Handle client = Spawn([&] {
    for (int i = 0; i < kRounds; ++i) {
      platform::SetEvent(ping);
      if (platform::WaitEvent(pong, 1000) != platform::kWaitSignaled) return;
      ++answered;
    }
  });
  EXPECT_EQ(platform::JoinThread(client, platform::kInfinite), platform::kWaitSignaled);
  EXPECT_EQ(platform::JoinThread(server, platform::kInfinite), platform::kWaitSignaled);
  EXPECT_EQ(answered, kRounds);
  EXPECT_EQ(world_.Now(), 0u);
}

class RunUntilTest : public SimTest {
 protected:
  // A participant that counts one tick every 100 virtual ms, forever.
  void StartTicker() {
    Spawn([this] {
      for (;;) {
        platform::Sleep(100);
        busy_ = true;
        // Wall time spent between two seam calls: a predicate evaluated
        // here would see busy_ set.
        std::this_thread::sleep_for(1ms);
        ++ticks_;
        busy_ = false;
      }
    });
  }
  std::atomic<int> ticks_{0};
  std::atomic<bool> busy_{false};
};

TEST_F(RunUntilTest, StopsAtTheFirstQuiescentMomentThePredicateHolds) {
  StartTicker();
  bool sawBusy = false;
  EXPECT_TRUE(world_.RunUntil(
      [&] {
        sawBusy = sawBusy || busy_.load();
        return ticks_.load() >= 5;
      },
      10000));
  EXPECT_EQ(world_.Now(), 500u);
  EXPECT_EQ(ticks_.load(), 5);
  EXPECT_FALSE(sawBusy);
}

TEST_F(RunUntilTest, GivesUpAfterMaxMsWithFalse) {
  StartTicker();
  world_.RunFor(50);
  EXPECT_FALSE(world_.RunUntil([&] { return ticks_.load() >= 1000; }, 250));
  EXPECT_EQ(world_.Now(), 300u);
  EXPECT_EQ(ticks_.load(), 3);
}

TEST_F(RunUntilTest, SeesWhatOthersDidAtTheDeadlineInstant) {
  StartTicker();
  // The third tick happens at 300, the same instant as the limit: the
  // predicate is evaluated after the ticker has blocked again.
  EXPECT_TRUE(world_.RunUntil([&] { return ticks_.load() >= 3; }, 300));
  EXPECT_EQ(world_.Now(), 300u);
}

TEST_F(RunUntilTest, AHoldingPredicateDoesNotMoveTime) {
  world_.RunFor(70);
  int calls = 0;
  EXPECT_TRUE(world_.RunUntil([&] { return ++calls > 0; }, 1000));
  EXPECT_EQ(world_.Now(), 70u);
  EXPECT_EQ(calls, 1);
}

TEST(SimWorldTest, TeardownUnwindsThreadsBlockedForever) {
  std::atomic<int> unwound{0};
  struct Witness {
    std::atomic<int> *count;
    ~Witness() { ++*count; }
  };
  std::list<std::function<void()>> tasks;
  platform::LockStorage lock;
  const auto wallStart = std::chrono::steady_clock::now();
  {
    sim::World world;
    world.CreateLinePair("A", "B");
    platform::Handle never = platform::CreateEvent(true, false);
    platform::LockInit(&lock);
    platform::LockEnter(&lock);
    platform::Handle port = platform::SerialOpen("A");
    ASSERT_NE(port, nullptr);
    auto witnessed = [&unwound](std::function<void()> body) {
      return [body, &unwound] {
        Witness w{&unwound};
        body();
      };
    };
    tasks = {
        witnessed([] {
          platform::EnsureMessageQueue();
          platform::ThreadMessage m;
          platform::GetThreadMessage(&m);
        }),
        witnessed([never] { platform::WaitEvent(never, platform::kInfinite); }),
        witnessed([&lock] { platform::LockGuard guard(&lock); }),
        witnessed([port] {
          uint8_t byte;
          uint32_t got;
          platform::SerialRead(port, &byte, 1, &got);
        }),
        witnessed([] {
          for (;;) platform::Sleep(1000);
        }),
    };
    for (auto &task : tasks) {
      platform::Handle h = platform::StartThread(
          [](void *arg) -> uint32_t {
            (*static_cast<std::function<void()> *>(arg))();
            return 0;
          },
          &task, 0, nullptr);
      ASSERT_NE(h, nullptr);
    }
    world.RunFor(5000);
    EXPECT_EQ(unwound.load(), 0);
  }
  EXPECT_EQ(unwound.load(), 5);
  EXPECT_LT(std::chrono::steady_clock::now() - wallStart, 1s);
}

TEST(SimWorldTest, OnlyOneWorldAtATime) {
  sim::World world;
  EXPECT_THROW(sim::World second, std::logic_error);
  platform::Sleep(5);
  EXPECT_EQ(world.Now(), 5u);
}

TEST(SimWorldDeathTest, DeadlockIsReportedWithTheTimeAndTheWaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sim::World world;
        world.RunFor(1234);
        platform::Handle never = platform::CreateEvent(false, false);
        platform::WaitEvent(never, platform::kInfinite);
      },
      // The report spans lines; on Windows '.' stops at a line's end, so the
      // line break is matched as white space.
      "deadlock at virtual time 1234 ms.*\\s.*test thread.*WaitEvent");
}

}  // namespace
