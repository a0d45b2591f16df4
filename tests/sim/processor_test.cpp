// The participants of a world with a seed take turns on one processor.
#if defined(__linux__)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/work_dir.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "platform/sim/world_impl.h"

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

// Points the processors' claim files at a directory of this test's own
// (through TMPDIR), so that test programs running beside it claim nothing
// there.
class PrivateClaims {
 public:
  PrivateClaims() : dir_("processor-claims") {
    if (const char *old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", dir_.Path().c_str(), 1);
  }
  ~PrivateClaims() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  PrivateClaims(const PrivateClaims &) = delete;
  PrivateClaims &operator=(const PrivateClaims &) = delete;

 private:
  tarvo::testing::WorkDir dir_;
  std::optional<std::string> old_;
};

// A processor claimed as another program's world claims it.
class Claim {
 public:
  explicit Claim(int processor) {
    const std::string path = sim::detail::ProcessorClaimPath(processor);
    fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~Claim() {
    if (fd_ >= 0) close(fd_);
  }
  Claim(const Claim &) = delete;
  Claim &operator=(const Claim &) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

int OnlyProcessor(const cpu_set_t &set) {
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) return CPU_COUNT(&set) == 1 ? cpu : -1;
  return -1;
}

TEST(ProcessorTest, AWorldTakesAProcessorNoOtherWorldHoldsAndGivesItUpAtItsEnd) {
  const cpu_set_t own = Processors();
  if (CPU_COUNT(&own) < 2) GTEST_SKIP() << "the test thread may use one processor only";
  PrivateClaims claims;
  sim::WorldOptions options;
  options.seed = 5;
  // Each processor in turn is the one left free: wherever the test thread
  // runs, the world goes there.
  for (int free = 0; free < CPU_SETSIZE; ++free) {
    if (!CPU_ISSET(free, &own)) continue;
    SCOPED_TRACE(testing::Message() << "processor " << free << " free");
    {
      std::list<std::unique_ptr<Claim>> others;
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (cpu == free || !CPU_ISSET(cpu, &own)) continue;
        others.push_back(std::make_unique<Claim>(cpu));
        ASSERT_TRUE(others.back()->held());
      }
      sim::World world(options);
      EXPECT_EQ(OnlyProcessor(Processors()), free);
      EXPECT_FALSE(Claim(free).held()) << "the world does not hold its processor";
    }
    EXPECT_TRUE(Claim(free).held()) << "the world kept its processor after its end";
  }
}

TEST(ProcessorTest, WithEveryProcessorClaimedAWorldStaysWhereItRuns) {
  const cpu_set_t own = Processors();
  PrivateClaims claims;
  std::list<std::unique_ptr<Claim>> others;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &own)) continue;
    others.push_back(std::make_unique<Claim>(cpu));
    ASSERT_TRUE(others.back()->held());
  }
  sim::WorldOptions options;
  options.seed = 5;
  sim::World world(options);
  const int processor = OnlyProcessor(Processors());
  ASSERT_GE(processor, 0);
  EXPECT_TRUE(CPU_ISSET(processor, &own));
}

}  // namespace

#endif  // __linux__
