// The two configuration readers on generated files, and a minimal reader of
// the same files (plain streams and ordered maps, no checks, no log) as the
// yardstick for cold start.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "config/bit_config.h"
#include "config/init_file.h"
#include "config/maps.h"

namespace {

// The files live in a directory of their own, which becomes the current one:
// the readers open their files there.
class FileDirectory {
 public:
  FileDirectory() {
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's path.
    char pattern[] = "/tmp/tarvo-bench-XXXXXX";
    // Changing into the directory lets the readers open bare file names. A failure to create or
    // enter it ends the benchmarks with an exception.
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) {
      throw std::runtime_error(std::string("cannot make the bench directory ") + pattern);
    }
    path_ = pattern;
  }
  ~FileDirectory() {
    // Only files written through Write are removed. The working directory is left first so the
    // directory itself can be removed.
    for (const std::string &file : files_) std::remove((path_ + "/" + file).c_str());
    if (chdir("/") == 0) rmdir(path_.c_str());
  }
  void Write(const std::string &name, const std::string &text) {
    // The temporary stream is flushed and closed at the end of this statement, before the name is
    // recorded.
    std::ofstream(path_ + "/" + name, std::ios::binary) << text;
    files_.push_back(name);
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

FileDirectory &Directory() {
  // Created on first use, which also makes it the current directory, and cleaned up at program
  // exit.
  static FileDirectory directory;
  return directory;
}

std::string InitFileName(int instanceNumber) {
  char name[32];
  std::snprintf(name, sizeof name, "ruzEV9%02d.INT", instanceNumber);
  return name;
}
std::string ConfigFileName(int instanceNumber) {
  char name[32];
  std::snprintf(name, sizeof name, "Config%02d.INT", instanceNumber);
  return name;
}

// An init file with this many stations.
std::string InitFileText(int stations) {
  // These first three lines do not match the minimal reader's station pattern, so it skips them.
  std::string text = "MK7022= 999\nPOLLING_TIME=60\nSECTOR_POLLING_TIME=20\n";
  const char *const types[] = {"ZWL", "ZWLSGPK", "ZW", "WLS"};
  for (int i = 0; i < stations; ++i) {
    char line[64];
    // Station i gets a three-digit address, panel 'C' for every third station, and the type lists
    // in turn. So i = 3 gives "STATION= 003:C WLS".
    std::snprintf(line, sizeof line, "STATION= %03d:%c %s\n", i, i % 3 == 0 ? 'C' : 'A',
                  types[i % 4]);
    text += line;
  }
  return text;
}

// A bit configuration of about this many lines: sections of a header and
// nine bit lines, every fifth one a C-section, with comments and blanks.
std::string ConfigFileText(int lines) {
  std::string text = "// generated for the benchmarks\n";
  int written = 1;
  char line[128];
  // The leading comment counts as one line and each section as ten. So lines = 1000 gives sections
  // 0 to 99, 1001 lines in all. The section limit keeps names at five digits.
  for (int section = 0; written < lines && section < 99999; ++section, written += 10) {
    const bool command = section % 5 == 4;
    std::snprintf(line, sizeof line, "[ Sec%05d %c ]\n", section, command ? 'C' : 'M');
    text += line;
    for (int bit = 0; bit < 9; ++bit) {
      // Section 3, bit 4 gives code 56, written as M0038 with M0039 as its pair.
      const int code = (section * 16 + bit * 2) & 0xFFFF;
      if (command) {
        std::snprintf(line, sizeof line, "Bit%d = Q%04X            // command %d\n", bit, code,
                      bit);
      } else {
        std::snprintf(line, sizeof line, "Bit%d = M%04X / M%04X    // alarm and restore\n", bit,
                      code, code + 1);
      }
      text += line;
    }
  }
  return text;
}

// Instance numbers of the generated files: 10 + the line count in thousands.
int FilesFor(int initStations, int configLines) {
  // Each pair of sizes is written once and keeps its number for later benchmarks.
  static std::map<std::pair<int, int>, int> made;
  const auto key = std::make_pair(initStations, configLines);
  const auto found = made.find(key);
  if (found != made.end()) return found->second;
  // Numbers run 10, 11, ... in the order the pairs are first asked for, independent of the sizes.
  const int number = 10 + static_cast<int>(made.size());
  Directory().Write(InitFileName(number), InitFileText(initStations));
  Directory().Write(ConfigFileName(number), ConfigFileText(configLines));
  made[key] = number;
  return number;
}

DriverRequest RequestFor(tarvo::DriverInstance *instance, int instanceNumber) {
  DriverRequest request{};
  request.instance = instance;
  request.opcode = REQ_COLD_START;
  request.instanceNumber = instanceNumber;
  return request;
}

void BM_ReadInitFile(benchmark::State &state) {
  const int number = FilesFor(static_cast<int>(state.range(0)), 10);
  // The same instance serves every iteration.
  auto instance = std::make_unique<tarvo::DriverInstance>();
  for (auto _ : state) {
    DriverRequest request = RequestFor(instance.get(), number);
    if (!tarvo::ReadInitFile(&request)) state.SkipWithError("init file not read");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadInitFile)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ReadConfigFile(benchmark::State &state) {
  const int number = FilesFor(10, static_cast<int>(state.range(0)));
  auto instance = std::make_unique<tarvo::DriverInstance>();
  for (auto _ : state) {
    DriverRequest request = RequestFor(instance.get(), number);
    if (!tarvo::ReadConfigFile(&request)) state.SkipWithError("bit configuration not read");
    // Freeing the maps outside the timed part lets each read start from empty maps without timing
    // the teardown.
    state.PauseTiming();
    tarvo::DestroyConfigMaps(instance.get());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadConfigFile)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// ---- the yardstick: a minimal reader of both files -------------------------------

struct MinimalEntry {
  uint32_t bits = 0;
  // Stays true unless the last code stored for the entry came after a slash.
  bool sets = true;
};
struct MinimalStation {
  char address[4];
  char panel;
  std::string types;
};
struct MinimalConfig {
  std::vector<MinimalStation> stations;
  std::map<std::string, std::map<std::string, MinimalEntry>> mSections;
  std::map<std::string, std::map<int, std::string>> cSections;
};

bool IsCodeStart(const std::string &line, std::size_t at) {
  // A code is one of the letters M, N, Q, R or U followed by four hex digits, so five characters
  // must remain from at.
  if (at + 5 > line.size()) return false;
  const char letter = line[at];
  if (letter != 'M' && letter != 'N' && letter != 'Q' && letter != 'R' && letter != 'U') {
    return false;
  }
  for (std::size_t i = at + 1; i < at + 5; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  return true;
}

void MinimalRead(int instanceNumber, MinimalConfig *config) {
  std::ifstream init(InitFileName(instanceNumber));
  std::string line;
  while (std::getline(init, line)) {
    // Zeroing the station leaves address[3] as the terminator, since %3c writes exactly three
    // characters without one.
    MinimalStation station{};
    char types[16] = {};
    // Lines that do not match all three fields, such as the POLLING_TIME lines, are skipped.
    if (std::sscanf(line.c_str(), "STATION= %3c:%c %15s", station.address, &station.panel, types) ==
        3) {
      station.types = types;
      config->stations.push_back(station);
    }
  }
  std::ifstream bits(ConfigFileName(instanceNumber));
  std::map<std::string, MinimalEntry> *mSection = nullptr;
  std::map<int, std::string> *cSection = nullptr;
  std::string cleaned;
  while (std::getline(bits, line)) {
    cleaned.clear();
    // Everything from "//" on and every space are dropped, so "[ Sec00004 C ]" becomes
    // "[Sec00004C]".
    for (std::size_t at = 0; at < line.size(); ++at) {
      if (line[at] == '/' && at + 1 < line.size() && line[at + 1] == '/') break;
      if (line[at] != ' ') cleaned.push_back(line[at]);
    }
    if (!cleaned.empty() && cleaned[0] == '[') {
      const std::size_t end = cleaned.find(']');
      // end < 2 skips "[]", which would leave an empty name for back() below.
      if (end == std::string::npos || end < 2) continue;
      const std::string name = cleaned.substr(1, end - 1);
      mSection = nullptr;
      // A header ending in neither M nor C leaves both pointers null, so its bit lines are
      // ignored.
      cSection = nullptr;
      if (name.back() == 'M') mSection = &config->mSections[name];
      if (name.back() == 'C') cSection = &config->cSections[name];
      continue;
    }
    if (cleaned.compare(0, 3, "Bit") != 0) continue;
    // atoi reads the digits after "Bit" and stops at the '='.
    const int bit = std::atoi(cleaned.c_str() + 3);
    bool slash = false;
    for (std::size_t at = 0; at < cleaned.size(); ++at) {
      // Codes after the slash are restores. "Bit3=M0038/M0039" sets bit 3 on both entries, with
      // sets true for M0038 and false for M0039.
      if (cleaned[at] == '/') slash = true;
      if (!IsCodeStart(cleaned, at)) continue;
      const std::string code = cleaned.substr(at, 5);
      // The bit < 32 check keeps the shift within the 32-bit mask.
      if (mSection != nullptr && bit < 32) {
        MinimalEntry &entry = (*mSection)[code];
        entry.bits |= uint32_t{1} << bit;
        entry.sets = !slash;
      } else if (cSection != nullptr) {
        // emplace keeps the first code seen for a bit.
        cSection->emplace(bit, code);
      }
      // Skipping the code's other four characters, together with the loop's own step, resumes the
      // scan right after the code.
      at += 4;
    }
  }
}

void BM_MinimalReader(benchmark::State &state) {
  const int number = FilesFor(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    MinimalConfig config;
    MinimalRead(number, &config);
    benchmark::DoNotOptimize(config);
    state.PauseTiming();
    // Clearing under paused timing keeps the destruction of the maps out of the measurement.
    config = MinimalConfig();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MinimalReader)->Args({1000, 10000})->Unit(benchmark::kMillisecond);

// What cold start spends on configuration: both readers on a fresh instance.
void BM_ColdStartReaders(benchmark::State &state) {
  const int number = FilesFor(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto instance = std::make_unique<tarvo::DriverInstance>();
  for (auto _ : state) {
    DriverRequest request = RequestFor(instance.get(), number);
    // The bit configuration is read only when the init file was.
    if (!tarvo::ReadInitFile(&request) || !tarvo::ReadConfigFile(&request)) {
      state.SkipWithError("configuration not read");
    }
    state.PauseTiming();
    tarvo::DestroyConfigMaps(instance.get());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdStartReaders)->Args({1000, 10000})->Unit(benchmark::kMillisecond);

}  // namespace
