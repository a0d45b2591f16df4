/*
 * Builds one random soak run from a seed: a few stations with distinct addresses and sensors, the
 * files that describe them, initial states and a timeline of alarms and line faults. All draws
 * come from one generator in a fixed order, so the same seed gives the same world, and moving or
 * adding a draw changes every value after it. Long gateway silences are placed first in slots of
 * their own; short silences drawn later are kept only if they stay clear of every silence placed
 * so far. Timeline entries are gathered with their start times, sorted, and written as "<ms>
 * <event>" lines after the installation lines.
 */
#include "world.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

namespace soak {
namespace {

// Zero-pads to width, so Digits(7, 3) gives "007"; the buffer holds any int.
std::string Digits(int value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*d", width, value);
  return text;
}

struct Station {
  std::string address;
  char panel = 'A';
  // Kept sorted and distinct because they are copied from a std::set.
  std::vector<std::string> sensors;  // four-digit fields
};

// A silence of the gateway: nothing written from `startMs` for `lengthMs`.
struct Silence {
  long long startMs;
  long long lengthMs;
};

// Two silences count as overlapping when they are less than 1 s apart. For example, a silence at
// 10000 ms lasting 2000 ms blocks a new one starting at 12500 ms, since 12500 < 13000.
bool Overlaps(const std::vector<Silence> &silences, long long startMs, long long lengthMs) {
  for (const Silence &s : silences) {
    // A second silence inside the first would end the first one early.
    if (startMs < s.startMs + s.lengthMs + 1000 && s.startMs < startMs + lengthMs + 1000) {
      return true;
    }
  }
  return false;
}

}  // namespace

World MakeWorld(uint64_t seed, long durationSeconds) {
  std::mt19937_64 random(seed);
  // Both bounds are inclusive; each call draws from the shared generator.
  auto between = [&random](long long low, long long high) {
    return std::uniform_int_distribution<long long>(low, high)(random);
  };
  World world;

  // The gateway's own address lies apart from the stations'.
  const std::string gatewayAddress = Digits(static_cast<int>(between(900, 999)), 3);
  std::vector<Station> stations(static_cast<std::size_t>(between(2, 4)));
  std::set<std::string> taken;
  for (Station &station : stations) {
    do {
      // Drawn again until unused; 1..899 never meets the gateway's 900..999.
      station.address = Digits(static_cast<int>(between(1, 899)), 3);
    } while (!taken.insert(station.address).second);
    station.panel = between(0, 1) == 0 ? 'A' : 'C';
    std::set<std::string> fields;
    const long long count = between(1, 4);
    // A set drops repeated draws, so the loop runs until count distinct fields exist; with 999
    // candidates and at most 4 needed, it ends.
    while (static_cast<long long>(fields.size()) < count) {
      fields.insert(Digits(static_cast<int>(between(1, 999)), 4));
    }
    station.sensors.assign(fields.begin(), fields.end());
    world.sensors += static_cast<int>(count);
  }
  world.stations = static_cast<int>(stations.size());

  // The shortest periods the driver takes: polls come often.
  world.initFile = "MK7022= " + gatewayAddress + "\nPOLLING_TIME=30\nSECTOR_POLLING_TIME=15\n";
  for (const Station &station : stations) {
    world.initFile += "STATION= " + station.address + ":" + station.panel +
                      (station.panel == 'A' ? " ZW\n" : " ZWL\n");
  }
  world.configFile =
      "// No message bits here: the soak watches the state gates.\n"
      "[ Zone M ]\n"
      "Bit0 = M0001 / M0002\n";

  static const char *const kStates[] = {"normal", "alarm", "fault"};
  world.gatesFile = "COMM\n";
  world.scenario = "# ezosoak, seed " + std::to_string(seed) + "\n";
  for (const Station &station : stations) {
    world.gatesFile += station.address + "\n";
    world.scenario +=
        "station " + station.address + " " + station.panel + " " + kStates[between(0, 2)] + "\n";
    for (const std::string &sensor : station.sensors) {
      world.gatesFile += station.address + sensor + "\n";
      world.scenario +=
          "sensor " + station.address + " " + sensor + " " + kStates[between(0, 2)] + "\n";
    }
  }

  // Events stop at endMs; for 60 s that is 52000 ms.
  const long long endMs = durationSeconds * 1000LL - kQuietTailMs;
  std::vector<Silence> silences;
  // Long silences: one in every two minutes, at least one when the run
  // leaves room for it, each in a slot of its own and 2 s inside it.
  const long long firstMs = 5000;
  const long long shortestMs = kLineWatchMs + 2000;
  const long long count = std::max<long long>(1, durationSeconds / 120);
  // For 300 s: endMs 292000, count 2, slot 143500. Each silence lasts 7000..12000 ms and starts
  // within its slot, early enough to end at least 2 s before the slot ends. For 15 s, slot 2000 is
  // below 9000, so there are none.
  const long long slot = (endMs - firstMs) / count;
  if (slot >= shortestMs + 2000) {
    for (long long i = 0; i < count; ++i) {
      const long long length = between(shortestMs, std::min<long long>(12000, slot - 2000));
      const long long start = firstMs + i * slot + between(0, slot - length - 2000);
      silences.push_back(Silence{start, length});
    }
  }
  world.longSilences = static_cast<int>(silences.size());

  // Gaps between events average 2 s and are then clamped to 0.2..10 s.
  std::exponential_distribution<double> pause(1.0 / 2000.0);
  std::vector<std::pair<long long, std::string>> timeline;
  for (const Silence &s : silences) {
    timeline.emplace_back(s.startMs, "silence " + std::to_string(s.lengthMs));
    ++world.faults;
  }
  for (long long at = 3000; at < endMs;
       at += std::clamp<long long>(static_cast<long long>(pause(random)), 200, 10000)) {
    // Out of 100: 0..64 gives a sensor event, 65..79 a station event, and 80..99 a line fault
    // split five ways.
    const long long kind = between(0, 99);
    const Station &station =
        stations[static_cast<std::size_t>(between(0, static_cast<long long>(stations.size()) - 1))];
    static const char *const kEvents[] = {"restore", "alarm", "fault"};
    std::string line;
    if (kind < 65) {
      const std::string &sensor = station.sensors[static_cast<std::size_t>(
          between(0, static_cast<long long>(station.sensors.size()) - 1))];
      line = std::string(kEvents[between(0, 2)]) + " " + station.address + " " + sensor;
      ++world.events;
    } else if (kind < 80) {
      line = std::string(kEvents[between(0, 2)]) + " " + station.address;
      ++world.events;
    } else {
      const long long fault = between(0, 4);
      if (fault == 0) {
        std::string hex;
        for (long long n = between(1, 6); n > 0; --n) {
          char two[4];
          // Each noise byte is 0x00..0x7F, written as two hex digits.
          std::snprintf(two, sizeof two, "%02X", static_cast<unsigned>(between(0, 0x7F)));
          hex += two;
        }
        line = "noise " + hex;
      } else if (fault == 1) {
        line = "nak " + std::to_string(between(1, 2));
      } else if (fault == 2) {
        line = "bad-check 1";
      } else if (fault == 3) {
        line = "lose-ack 1";
      } else {
        // A short silence: the line stays up through it.
        const long long length = between(500, 3000);
        // A dropped short silence emits nothing, but the loop increment still advances the time.
        if (Overlaps(silences, at, length)) continue;
        silences.push_back(Silence{at, length});
        line = "silence " + std::to_string(length);
      }
      ++world.faults;
    }
    timeline.emplace_back(at, line);
  }
  // Stable, so at equal times long silences, added first, stay ahead of drawn events.
  std::stable_sort(timeline.begin(), timeline.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  for (const auto &[at, line] : timeline) {
    world.scenario += std::to_string(at) + " " + line + "\n";
  }
  return world;
}

}  // namespace soak
