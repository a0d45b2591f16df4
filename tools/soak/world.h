// ezosoak's world: a random installation, its configuration files and a
// timeline of alarms and line faults, all drawn from one seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct World {
  // The files of the run, by name in the run's directory.
  std::string initFile;    // ruzEV901.INT
  std::string configFile;  // Config01.INT
  std::string gatesFile;   // gates01.txt
  std::string scenario;    // soak.scenario: the installation and the timeline
  // What was drawn, for the report.
  int stations = 0;
  int sensors = 0;
  int events = 0;
  int faults = 0;
  int longSilences = 0;  // each longer than the driver's line watch
};

// The line watch: without a byte from the line for this long, COMM goes down.
constexpr int kLineWatchMs = 5000;

// Events from 3 s after the start until this long before the end, so that
// the telegrams of the timeline have ended, repeats and all, before the run.
constexpr int kQuietTailMs = 8000;

World MakeWorld(uint64_t seed, long durationSeconds);

}  // namespace soak
