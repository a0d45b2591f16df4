// The participants of a world with a seed take turns on one processor.
#if defined(__linux__)

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <functional>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace {

cpu_set_t Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
  return set;
}

bool Same(const cpu_set_t &a, const cpu_set_t &b) {
  return CPU_EQUAL(&a, &b) != 0;
}

// Starts body on a seam thread; the function lives in the list, which the
// caller keeps until the world has ended.
platform::Handle StartSeamThread(std::list<std::function<void()>> &tasks,
                                 std::function<void()> body) {
  tasks.push_back(std::move(body));
  platform::Handle h = platform::StartThread(
      [](void *arg) -> uint32_t {
        (*static_cast<std::function<void()> *>(arg))();
        return 0;
      },
      &tasks.back(), 64 * 1024, nullptr);
  EXPECT_NE(h, nullptr);
  return h;
}

void Join(platform::Handle h) {
  EXPECT_EQ(platform::JoinThread(h, platform::kInfinite), platform::kWaitSignaled);
  platform::CloseThread(h);
}

// Where the threads of one world ran: the test thread, a seam thread it
// started, a guest which that seam thread started, a seam thread the guest
// started; and where the test thread runs once the world has ended.
struct Placement {
  cpu_set_t test;
  cpu_set_t seam;
  cpu_set_t guest;
  cpu_set_t seamOfGuest;
  cpu_set_t after;
};

Placement RunWorld(const sim::WorldOptions &options) {
  Placement out{};
  std::list<std::function<void()>> tasks;
  {
    sim::World world(options);
    out.test = Processors();
    Join(StartSeamThread(tasks, [&] {
      out.seam = Processors();
      platform::Handle ofGuest = nullptr;
      // Joined outside the seam, which holds the turn: the guest must not
      // wait for a participant.
      std::thread guest([&] {
        // Its first seam call makes it a guest.
        platform::CurrentThreadId();
        out.guest = Processors();
        ofGuest = StartSeamThread(tasks, [&] { out.seamOfGuest = Processors(); });
      });
      guest.join();
      Join(ofGuest);
    }));
  }
  out.after = Processors();
  return out;
}

TEST(ProcessorTest, ParticipantsOfASeededWorldShareOneProcessorUntilItEnds) {
  const cpu_set_t own = Processors();
  sim::WorldOptions options;
  options.seed = 3;
  const Placement run = RunWorld(options);
  cpu_set_t chosen;
  CPU_AND(&chosen, &run.test, &own);
  EXPECT_EQ(CPU_COUNT(&run.test), 1);
  EXPECT_EQ(CPU_COUNT(&chosen), 1) << "not one of the test thread's own processors";
  EXPECT_TRUE(Same(run.seam, run.test)) << "a started thread runs elsewhere";
  EXPECT_TRUE(Same(run.seamOfGuest, run.test)) << "a thread a guest started runs elsewhere";
  EXPECT_TRUE(Same(run.guest, own)) << "a guest stays on the participants' processor";
  EXPECT_TRUE(Same(run.after, own)) << "the test thread keeps the pin after the world";
}

TEST(ProcessorTest, WorldsWithoutASeedOrWithOneProcessorOffLeaveThreadsWhereTheyAre) {
  const cpu_set_t own = Processors();
  sim::WorldOptions free;
  free.seed = std::nullopt;
  sim::WorldOptions unpinned;
  unpinned.seed = 3;
  unpinned.oneProcessor = false;
  for (const sim::WorldOptions &options : {free, unpinned}) {
    SCOPED_TRACE(options.seed ? "seed, oneProcessor off" : "no seed");
    const Placement run = RunWorld(options);
    EXPECT_TRUE(Same(run.test, own));
    EXPECT_TRUE(Same(run.seam, own));
    EXPECT_TRUE(Same(run.guest, own));
    EXPECT_TRUE(Same(run.seamOfGuest, own));
    EXPECT_TRUE(Same(run.after, own));
  }
}

}  // namespace

#endif  // __linux__
