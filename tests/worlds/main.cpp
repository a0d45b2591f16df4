// Seeded random worlds: per seed a random installation and timeline, run on
// virtual time against the gateway simulator, with invariants checked.
//
//   worlds_tests                   the CI range of seeds
//   worlds_tests --seeds N --first S
//   worlds_tests --seed S --trace  replays one world with its line trace
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "world.h"

namespace worlds {
namespace {

#if defined(TARVO_TSAN)
// Seeds in the default range, fewer in thread-sanitizer and other sanitizer builds. --half splits
// this count and ignores any count given by --seeds.
constexpr uint64_t kDefaultSeeds = 200;
#elif defined(TARVO_SANITIZE)
constexpr uint64_t kDefaultSeeds = 500;
#else
constexpr uint64_t kDefaultSeeds = 3000;
#endif

// Filled by main from the command line before GoogleTest runs. With one set, SeededRange runs only
// the world `first`. With numbered set, main limits GoogleTest to SeededRange unless a filter was
// given.
struct Settings {
  uint64_t first = 1;
  uint64_t seeds = kDefaultSeeds;
  bool one = false;  // --seed
  bool trace = false;
  bool twice = false;     // run each seed twice and compare
  bool rough = false;     // five times the line faults
  bool numbered = false;  // --seed, --seeds or --first given
  std::string program = "worlds_tests";
};
Settings gSettings;

// Sums over every RunSeed call in the process, named cases included. worstLateMs is a maximum, not
// a sum.
RunResult gTotals;
uint64_t gMaxShutdownMs = 0;

// Runs one seed; on failure reports it with the command line that replays it.
bool RunSeed(uint64_t seed, bool trace, bool rough = gSettings.rough) {
  Breadth breadth;
  // With --rough the plan is made with five times the fault scale, so the same seed gives a
  // different world with and without --rough.
  breadth.faultScale = rough ? 5 : 1;
  const Plan plan = MakePlan(seed, breadth);
  const RunResult result = RunPlan(plan, RunOptions{trace});
  // The totals are added before the failures are looked at, so failing worlds count too. The
  // second run of --twice is never added.
  gTotals.virtualMs += result.virtualMs;
  gTotals.telegramsAnalysed += result.telegramsAnalysed;
  gTotals.delivered += result.delivered;
  gTotals.notDelivered += result.notDelivered;
  gTotals.commandsReceived += result.commandsReceived;
  gTotals.requestsReceived += result.requestsReceived;
  gTotals.writesUnacknowledged += result.writesUnacknowledged;
  gTotals.unacknowledgedButReceived += result.unacknowledgedButReceived;
  gTotals.resetPuts += result.resetPuts;
  gTotals.commChecks += result.commChecks;
  gTotals.pollsChecked += result.pollsChecked;
  gTotals.lateReturns += result.lateReturns;
  gTotals.worstLateMs = std::max(gTotals.worstLateMs, result.worstLateMs);
  gMaxShutdownMs = std::max(gMaxShutdownMs, result.shutdownMs);
  // The repeat runs without trace and only after a clean first run. It must give the same
  // scheduleDigest and fingerprint; any difference fails the world even though neither run broke
  // an invariant.
  if (gSettings.twice && result.failures.empty()) {
    const RunResult again = RunPlan(plan, RunOptions{false});
    if (again.scheduleDigest != result.scheduleDigest || again.fingerprint != result.fingerprint) {
      ADD_FAILURE() << "world " << seed << " ran differently the second time (schedule " << std::hex
                    << result.scheduleDigest << " then " << again.scheduleDigest << ", fingerprint "
                    << result.fingerprint << " then " << again.fingerprint << ")";
      return false;
    }
  }
  // A failing world's report lists each broken invariant, the plan's description and a command
  // line that replays it with its trace.
  if (result.failures.empty()) return true;
  std::string report = "world " + std::to_string(seed) + " broke " +
                       std::to_string(result.failures.size()) + " invariant(s):\n";
  for (const std::string &failure : result.failures) report += "  " + failure + "\n";
  report += plan.Describe();
  report += "replay: " + gSettings.program + (gSettings.rough ? " --rough" : "") + " --seed " +
            std::to_string(seed) + " --trace\n";
  ADD_FAILURE() << report;
  return false;
}

// With --seed only that world runs. Otherwise it runs the range first to first + seeds - 1, e.g.
// --first 5 --seeds 3 runs 5, 6 and 7. The run stops once 20 worlds have failed.
TEST(Worlds, SeededRange) {
  if (gSettings.one) {
    RunSeed(gSettings.first, gSettings.trace);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  uint64_t failed = 0;
  for (uint64_t seed = gSettings.first; seed < gSettings.first + gSettings.seeds; ++seed) {
    if (!RunSeed(seed, gSettings.trace)) ++failed;
    if (failed >= 20) {
      ADD_FAILURE() << "stopped after 20 failing worlds";
      break;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%llu worlds from seed %llu in %.1f s (%.1f worlds/s), %llu failed\n",
              static_cast<unsigned long long>(gSettings.seeds),
              static_cast<unsigned long long>(gSettings.first), seconds,
              static_cast<double>(gSettings.seeds) / seconds,
              static_cast<unsigned long long>(failed));
  // virtualMs divided by 3600000 gives hours of line time, e.g. 7200000 ms prints 2.0 h.
  std::printf(
      "%.1f h of line time; telegrams: %u analysed, %u delivered, %u given up; %u command "
      "texts and %u R0086 at the gateway; %u writes unacknowledged (%u of them received); %u bit "
      "gate resets; "
      "%u polls checked; %u COMM checks (%u up late, at worst by %llu ms); longest shutdown %llu "
      "ms\n",
      static_cast<double>(gTotals.virtualMs) / 3600000.0, gTotals.telegramsAnalysed,
      gTotals.delivered, gTotals.notDelivered, gTotals.commandsReceived, gTotals.requestsReceived,
      gTotals.writesUnacknowledged, gTotals.unacknowledgedButReceived, gTotals.resetPuts,
      gTotals.pollsChecked, gTotals.commChecks, gTotals.lateReturns,
      static_cast<unsigned long long>(gTotals.worstLateMs),
      static_cast<unsigned long long>(gMaxShutdownMs));
}

// Worlds whose line once misled the checker (each a way the driver rightly
// leaves a frame unanalysed, or the gateway's records a sending out); they
// stay in the range as named cases.
TEST(Worlds, LinesThatOnceMisledTheChecker) {
  // Each case keeps the rough setting its world was found with, since the same seed makes another
  // world under the other fault scale.
  struct Case {
    uint64_t seed;
    bool rough;
    const char *what;
  };
  const Case cases[] = {
      {128, false, "the same telegram queued twice in one instant"},
      {250, false, "a telegram taken on its last try and sent again at once"},
      {364, false, "a sending still under way when the world stopped"},
      {524, false, "a sending given up at its ENQ, then the same text delivered"},
      {654, false, "two equal writes of two host threads at once"},
      {1214, true, "an SOH alone, its frame's rest read as stray bytes"},
      {11064, false, "a repeat cut by the read time-out and refused, its rest late"},
      {16892, false, "an unanswered frame, then the line's return resets the bit gates"},
  };
  // SCOPED_TRACE adds the case's description to any failure that RunSeed reports inside this
  // iteration.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RunSeed(c.seed, false, c.rough);
  }
}

void Usage() {
  std::printf(
      "usage: worlds_tests [--seeds N] [--first S] [--half H] [--seed S [--trace]] [gtest "
      "options]\n"
      "Runs seeded random worlds (installation, alarms, line faults, host requests,\n"
      "shutdown) of the driver on virtual time and checks its invariants.\n"
      "  --seeds N   how many seeds to run (default %llu)\n"
      "  --first S   the first seed (default 1)\n"
      "  --seed S    run the one world S\n"
      "  --trace     print the world's plan, line trace, gate puts and driver log\n"
      "  --rough     up to five times as many line faults per world\n"
      "  --twice     run each world twice and require the same schedule and traffic\n"
      "  --half H    the first (1) or second (2) half of the default seeds, so that\n"
      "              two runs side by side share the work (the second runs only them)\n",
      static_cast<unsigned long long>(kDefaultSeeds));
}

// Accepts a decimal number only when it fills the whole text: "" and "12x" are refused.
bool ParseNumber(const char *text, uint64_t *value) {
  char *end = nullptr;
  *value = std::strtoull(text, &end, 10);
  return end != text && *end == '\0';
}

}  // namespace
}  // namespace worlds

int main(int argc, char **argv) {
  using worlds::gSettings;
  gSettings.program = argv[0];
  // Arguments this program does not take, after the program name, are passed on to GoogleTest.
  std::vector<char *> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's number and moves i past it. If there is no next
    // argument, or it is not a number, the program exits with status 2.
    auto number = [&](uint64_t *out) {
      if (i + 1 >= argc || !worlds::ParseNumber(argv[i + 1], out)) {
        std::fprintf(stderr, "worlds_tests: %s needs a number\n", arg.c_str());
        std::exit(2);
      }
      ++i;
    };
    if (arg == "--help" || arg == "-h") {
      worlds::Usage();
      return 0;
    } else if (arg == "--seeds") {
      number(&gSettings.seeds);
      gSettings.numbered = true;
    } else if (arg == "--first") {
      number(&gSettings.first);
      gSettings.numbered = true;
    } else if (arg == "--seed") {
      number(&gSettings.first);
      gSettings.one = true;
      gSettings.numbered = true;
    } else if (arg == "--half") {
      uint64_t half = 0;
      number(&half);
      if (half != 1 && half != 2) {
        std::fprintf(stderr, "worlds_tests: --half takes 1 or 2\n");
        return 2;
      }
      // The first half gets the odd seed, e.g. 3000 gives seeds 1 to 1500 and 1501 to 3000, and
      // 201 would give 101 and 100. --half overwrites first and seeds, so a --seeds or --first
      // after it changes them again.
      const uint64_t firstHalf = (worlds::kDefaultSeeds + 1) / 2;
      gSettings.first = half == 1 ? 1 : 1 + firstHalf;
      gSettings.seeds = half == 1 ? firstHalf : worlds::kDefaultSeeds - firstHalf;
      // The named cases run with the first half only.
      gSettings.numbered = half == 2;
    } else if (arg == "--trace") {
      gSettings.trace = true;
    } else if (arg == "--rough") {
      gSettings.rough = true;
    } else if (arg == "--twice") {
      gSettings.twice = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  // A range or one world asked for by number: only that.
  std::string filter = "--gtest_filter=Worlds.SeededRange";
  // A filter the user passed wins over the one added for numbered runs.
  const bool filtered = std::any_of(rest.begin(), rest.end(), [](const char *a) {
    return std::strncmp(a, "--gtest_filter", 14) == 0;
  });
  // rest keeps a pointer into filter; this is sound because filter lives until main returns.
  if (gSettings.numbered && !filtered) rest.push_back(filter.data());
  // The count excludes the null pointer pushed next.
  int restCount = static_cast<int>(rest.size());
  // Like argv, the list ends with a null pointer: GoogleTest moves it along
  // when it takes its own flags out.
  rest.push_back(nullptr);
  ::testing::InitGoogleTest(&restCount, rest.data());
  return RUN_ALL_TESTS();
}
