// Frames on the line, and what analysis makes of a received telegram: the
// state decodings and the M-section pass with few and with many sections.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_host.h"
#include "bench_support.h"
#include "link/iso1745.h"
#include "telegram/analysis.h"
#include "telegram/state_decoding.h"

namespace {

void BM_BuildTelegram(benchmark::State &state) {
  const char text[] = "W0011A2FN0057";
  for (auto _ : state) {
    tarvo::Telegram frame = tarvo::BuildTelegram(text);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_BuildTelegram);

// What the receive side checks of a frame: its block check character.
void BM_CheckTelegram(benchmark::State &state) {
  const tarvo::Telegram frame = tarvo::BuildTelegram("Z0010000M3C3D");
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame);
    const bool good = tarvo::ComputeBcc(frame) == frame[tarvo::kTelegramBccOffset];
    benchmark::DoNotOptimize(good);
  }
}
BENCHMARK(BM_CheckTelegram);

void BM_BuildPollText(benchmark::State &state) {
  for (auto _ : state) {
    tarvo::TextBuffer text = tarvo::BuildPollText('Z', "017", tarvo::kPollCodeFirst);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BuildPollText);

void BM_DecodeWState(benchmark::State &state) {
  const char *const texts[] = {"W0011A2FN0057", "W0011A2FM3C3D", "W0011A2FQ3656", "W0011A2FU0081"};
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvo::DecodeWState(texts[next++ & 3]));
  }
}
BENCHMARK(BM_DecodeWState);

void BM_DecodeZState(benchmark::State &state) {
  bench::Instance instance;
  for (int i = 0; i < 100; ++i) instance.AddStation(bench::StationAddress(i), 'C');
  // Codes that post no work to the comm thread.
  const char *const texts[] = {"Z0500000M3C3D", "Z0500000M633A", "Z0500000N3C46", "Z0990000Q3656"};
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvo::DecodeZState(instance.get(), texts[next++ & 3]));
  }
}
BENCHMARK(BM_DecodeZState);

// A sensor telegram whose code one M-section lists, with range(0) M-sections
// in the file: 1000 sensors, each with a bit gate in one section. The
// telegram's sensor has its gate in the section that lists the code, so each
// telegram reads and puts one gate.
void BM_AnalyseMSections(benchmark::State &state) {
  const int sections = static_cast<int>(state.range(0));
  bench::Instance instance;
  for (int i = 0; i < 10; ++i) instance.AddStation(bench::StationAddress(i), 'A');
  auto sectionName = [](int index) {
    char name[16];
    std::snprintf(name, sizeof name, "S%03dM", index);
    return std::string(name);
  };
  for (int s = 0; s < sections; ++s) instance.AddMSection(sectionName(s), {"M0001", "M0002"});
  auto prefix = [](int sensor) {
    char text[16];
    std::snprintf(text, sizeof text, "W%03d%04X", sensor % 10, sensor);
    return std::string(text);
  };
  constexpr int kSensors = 1000;
  for (int sensor = 0; sensor < kSensors; ++sensor) {
    instance.Declare(prefix(sensor) + sectionName(sensor % sections));
  }
  const std::string text = prefix(kSensors / 2 + 7) + "M0001";
  const std::size_t putsBefore = bench_host::Puts();
  for (auto _ : state) tarvo::Analyse(instance.get(), text.c_str());
  const double puts = static_cast<double>(bench_host::Puts() - putsBefore) /
                      static_cast<double>(state.iterations());
  state.counters["puts_per_telegram"] = puts;
  if (puts != 1) state.SkipWithError("the telegram's bit gate was not put once");
}
BENCHMARK(BM_AnalyseMSections)->Arg(1)->Arg(300);

// A telegram that names no gate and no listed code: the trace, the state
// decoding and the walks that find nothing.
void BM_AnalyseUnknownTelegram(benchmark::State &state) {
  bench::Instance instance;
  for (int i = 0; i < 10; ++i) instance.AddStation(bench::StationAddress(i), 'A');
  instance.AddMSection("ZoneM", {"M0001"});
  for (auto _ : state) tarvo::Analyse(instance.get(), "L0051234N9999");
}
BENCHMARK(BM_AnalyseUnknownTelegram);

}  // namespace
