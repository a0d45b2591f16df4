// One participant at a time: a world with a seed is a pure function of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace {

// Runs body on a seam thread of the current world; the function lives in the
// list, which the caller keeps until the world has ended.
platform::Handle Spawn(std::list<std::function<void()>> &tasks, std::function<void()> body) {
  tasks.push_back(std::move(body));
  return platform::StartThread(
      [](void *arg) -> uint32_t {
        (*static_cast<std::function<void()> *>(arg))();
        return 0;
      },
      &tasks.back(), 64 * 1024, nullptr);
}

// What a small racy world did: the order in which its threads got through,
// the bytes that reached the far end of its line with their times, and the
// world's own fingerprint of the schedule.
struct Outcome {
  std::vector<int> order;
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> times;
  uint64_t digest = 0;
  uint64_t turns = 0;
  bool operator==(const Outcome &) const = default;
};

// Four writers share one line and wake each other through an event; every
// one of them is runnable in the same virtual instants, so a free scheduler
// would let the OS decide who writes first.
Outcome RunRacyWorld(const sim::WorldOptions &options) {
  std::list<std::function<void()>> tasks;
  Outcome out;
  {
    sim::World world(options);
    world.CreateLinePair("A", "B");
    platform::Handle a = platform::SerialOpen("A");
    platform::Handle b = platform::SerialOpen("B");
    platform::Handle go = platform::CreateEvent(true, false);
    for (int id = 0; id < 4; ++id) {
      Spawn(tasks, [&, id] {
        platform::WaitEvent(go, platform::kInfinite);
        for (int round = 0; round < 5; ++round) {
          out.order.push_back(id);
          const uint8_t byte = static_cast<uint8_t>('a' + id);
          uint32_t written = 0;
          platform::SerialWrite(a, &byte, 1, &written);
          platform::Sleep(round % 2 == 0 ? 10 : 0);
        }
      });
    }
    platform::SetEvent(go);
    world.RunFor(1000);
    out.bytes = sim::WrittenBytes(a);
    out.times = sim::WriteTimes(a);
    out.digest = world.ScheduleDigest();
    out.turns = world.Turns();
    platform::SerialClose(b);
    platform::SerialClose(a);
  }
  return out;
}

TEST(DeterministicWorldTest, TheSameSeedGivesTheSameRunEveryTime) {
  for (uint64_t seed : {1u, 7u, 12345u}) {
    SCOPED_TRACE(seed);
    sim::WorldOptions options;
    options.seed = seed;
    const Outcome first = RunRacyWorld(options);
    ASSERT_EQ(first.order.size(), 20u);
    for (int again = 0; again < 3; ++again) EXPECT_EQ(RunRacyWorld(options), first);
  }
}

// A seed names one run for good: one in a failure report, or kept as a named
// case, must replay the same schedule in every later build. Work on how the
// turn is handed over (which thread wakes when) must leave these alone; only
// a deliberate change of who is drawn when may change them.
TEST(DeterministicWorldTest, ASeedGivesTheSameScheduleInEveryBuild) {
  struct Case {
    uint64_t seed;
    int preemptPercent;
    uint64_t digest;
    uint64_t turns;
  };
  const Case cases[] = {
      {1, -1, 0xbbb9fcd9ebc4a4bfULL, 17},     {7, -1, 0x28c042dedd6a94e5ULL, 35},
      {12345, -1, 0x7e17fcd9ebc4a4bfULL, 17}, {1, 100, 0x982e49401d29c5b2ULL, 42},
      {7, 100, 0x6d1da1fd98e98234ULL, 42},    {12345, 100, 0x83a51b46947ec82bULL, 44},
      {12345, 50, 0xcf83eec6e5f31c7cULL, 30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", preemption " << c.preemptPercent);
    sim::WorldOptions options;
    options.seed = c.seed;
    options.preemptPercent = c.preemptPercent;
    const Outcome run = RunRacyWorld(options);
    EXPECT_EQ(run.digest, c.digest);
    EXPECT_EQ(run.turns, c.turns);
  }
}

TEST(DeterministicWorldTest, DifferentSeedsChooseDifferentOrders) {
  std::set<std::vector<int>> orders;
  std::set<uint64_t> digests;
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    sim::WorldOptions options;
    options.seed = seed;
    const Outcome run = RunRacyWorld(options);
    orders.insert(run.order);
    digests.insert(run.digest);
    // Whatever the order, every write lands at a whole 10 ms step: time is
    // the same for all of them, only the turns differ.
    for (uint64_t t : run.times) EXPECT_EQ(t % 10, 0u) << "seed " << seed;
  }
  EXPECT_GT(orders.size(), 10u);
  EXPECT_GT(digests.size(), 10u);
}

TEST(DeterministicWorldTest, ThePlainWorldTakesItsSeedFromTheEnvironment) {
  sim::WorldOptions options = sim::DefaultWorldOptions();
  ASSERT_TRUE(options.seed.has_value());
  sim::World world;
  EXPECT_EQ(world.Seed(), options.seed);
}

// A read-modify-write split by a seam call: with preemption the other thread
// may run in between and an increment is lost; a scheduler that passes the
// turn only where a thread blocks never shows that.
int LostUpdates(int preemptPercent, uint64_t seeds) {
  int lost = 0;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    std::list<std::function<void()>> tasks;
    int counter = 0;
    {
      sim::WorldOptions options;
      options.seed = seed;
      options.preemptPercent = preemptPercent;
      sim::World world(options);
      platform::Handle note = platform::CreateEvent(true, false);
      for (int id = 0; id < 2; ++id) {
        Spawn(tasks, [&] {
          for (int i = 0; i < 10; ++i) {
            const int seen = counter;
            platform::SetEvent(note);
            counter = seen + 1;
            platform::Sleep(1);
          }
        });
      }
      world.RunFor(100);
      platform::CloseEvent(note);
    }
    if (counter != 20) ++lost;
  }
  return lost;
}

TEST(DeterministicWorldTest, PreemptionInterleavesTheCodeBetweenSeamCalls) {
  EXPECT_EQ(LostUpdates(0, 40), 0);
  EXPECT_GT(LostUpdates(50, 40), 0);
}

TEST(DeterministicWorldTest, ATestThreadPredicateSeesAQuiescentWorld) {
  // Preemption at every seam call must not reach into a RunUntil predicate:
  // while it runs, nobody else may.
  std::list<std::function<void()>> tasks;
  sim::WorldOptions options;
  options.seed = 3;
  options.preemptPercent = 100;
  sim::World world(options);
  platform::Handle idle = platform::CreateEvent(true, false);
  std::atomic<bool> stop{false};
  int steps = 0;
  Spawn(tasks, [&] {
    while (!stop.load()) {
      ++steps;
      platform::Sleep(1);
    }
  });
  bool stable = true;
  int checks = 0;
  world.RunUntil(
      [&] {
        ++checks;
        const int before = steps;
        platform::SetEvent(idle);
        platform::ResetEvent(idle);
        stable = stable && steps == before;
        return world.Now() >= 200;
      },
      1000);
  stop.store(true);
  EXPECT_TRUE(stable);
  EXPECT_GT(checks, 100);
  platform::CloseEvent(idle);
}

using DeterministicWorldDeathTest = ::testing::Test;

TEST(DeterministicWorldDeathTest, DeadlockNamesTheSeedAndTheLastTurns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::list<std::function<void()>> tasks;
        sim::WorldOptions options;
        options.seed = 42;
        sim::World world(options);
        platform::Handle never = platform::CreateEvent(false, false);
        Spawn(tasks, [&] { platform::WaitEvent(never, platform::kInfinite); });
        world.RunFor(500);
        platform::WaitEvent(never, platform::kInfinite);
      },
      "deadlock at virtual time 500 ms, seed 42: every participant waits.*\\s.*without a time-out");
}

TEST(DeterministicWorldDeathTest, LivelockIsReportedNotSpun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::list<std::function<void()>> tasks;
        sim::WorldOptions options;
        options.seed = 9;
        options.livelockTurns = 1000;
        sim::World world(options);
        platform::Handle ping = platform::CreateEvent(false, false);
        platform::Handle pong = platform::CreateEvent(false, false);
        // Two threads hand a token back and forth for ever at one instant.
        Spawn(tasks, [&] {
          for (;;) {
            platform::WaitEvent(ping, platform::kInfinite);
            platform::SetEvent(pong);
          }
        });
        Spawn(tasks, [&] {
          for (;;) {
            platform::SetEvent(ping);
            platform::WaitEvent(pong, platform::kInfinite);
          }
        });
        world.RunFor(10);
      },
      "livelock at virtual time 0 ms, seed 9");
}

TEST(DeterministicWorldDeathTest, AParticipantStuckOutsideTheSeamIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::list<std::function<void()>> tasks;
        sim::WorldOptions options;
        options.seed = 5;
        options.hangSeconds = 1;
        sim::World world(options);
        Spawn(tasks, [] { std::this_thread::sleep_for(std::chrono::seconds(30)); });
        world.RunFor(10);
      },
      "hang at virtual time 0 ms, seed 5: a participant is stuck outside the seam");
}

}  // namespace
