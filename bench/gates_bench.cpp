// Gate declaration, the bit-gate map's memory, and the two resets that pick
// gates out of it: a zone reset ("M0085") and the reset of a station's gates
// of one telegram type (each step of a sector poll).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench_host.h"
#include "bench_support.h"
#include "config/maps.h"
#include "engine/threads.h"
#include "telegram/analysis.h"

namespace {

constexpr int kStations = 1000;

// 1000 CZ10 stations, the three sections of the zone layout, and gateCount
// declared bit gates.
struct ZoneInstallation {
  explicit ZoneInstallation(std::size_t gateCount) {
    for (int i = 0; i < kStations; ++i) instance.AddStation(bench::StationAddress(i), 'C');
    instance.AddMSection("ZoneM", {"M0085", "M0001"});
    instance.AddMSection("AlarmM", {"M0085", "M0002"});
    instance.AddMSection("FaultM", {"M0003"});
    for (const std::string &address : bench::ZoneGateAddresses(gateCount)) {
      if (instance.Declare(address) != 0) declareFailures += 1;
    }
  }
  bench::Instance instance;
  int declareFailures = 0;
};

void BM_DeclareBitGates(benchmark::State &state) {
  const auto gateCount = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> addresses = bench::ZoneGateAddresses(gateCount);
  for (auto _ : state) {
    state.PauseTiming();
    auto instance = std::make_unique<bench::Instance>();
    instance->AddMSection("ZoneM", {"M0085"});
    instance->AddMSection("AlarmM", {"M0002"});
    instance->AddMSection("FaultM", {"M0003"});
    state.ResumeTiming();
    for (const std::string &address : addresses)
      benchmark::DoNotOptimize(instance->Declare(address));
    state.PauseTiming();
    instance.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gateCount));
}
BENCHMARK(BM_DeclareBitGates)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Heap bytes per bit gate in the driver's map, against a plain ordered map
// from address to id holding the same gates ("ratio" is driver / plain).
void BM_BitGateMemory(benchmark::State &state) {
  const auto gateCount = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> addresses = bench::ZoneGateAddresses(gateCount);
  double driverBytes = 0;
  double plainBytes = 0;
  for (auto _ : state) {
    {
      const std::size_t before = bench::HeapBytes();
      tarvo::BitGateMap gates;
      uint32_t id = 1;
      for (const std::string &address : addresses) {
        gates.InsertIfAbsent(id++, *tarvo::TextString::From(address));
      }
      driverBytes = static_cast<double>(bench::HeapBytes() - before);
    }
    {
      const std::size_t before = bench::HeapBytes();
      std::map<std::string, uint32_t> plain;
      uint32_t id = 1;
      for (const std::string &address : addresses) plain.emplace(address, id++);
      plainBytes = static_cast<double>(bench::HeapBytes() - before);
    }
  }
  state.counters["bytes_per_gate"] = driverBytes / static_cast<double>(gateCount);
  state.counters["plain_bytes_per_gate"] = plainBytes / static_cast<double>(gateCount);
  state.counters["ratio"] = driverBytes / plainBytes;
}
BENCHMARK(BM_BitGateMemory)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Station 005 has gates in every size, and the same place in the station
// table: the telegram finds its station at the same cost.
constexpr int kResetStation = 5;

// One zone reset telegram: two gates put to 0.
void BM_ZoneReset(benchmark::State &state) {
  ZoneInstallation installation(static_cast<std::size_t>(state.range(0)));
  const std::string text = "W" + bench::StationAddress(kResetStation) + "B300M0085";
  const std::size_t putsBefore = bench_host::Puts();
  int64_t resets = 0;  // telegrams that reset a gate
  for (auto _ : state) resets += tarvo::ZoneReset(installation.instance.get(), text.c_str());
  state.counters["puts_per_reset"] = static_cast<double>(bench_host::Puts() - putsBefore) /
                                     static_cast<double>(state.iterations());
  if (resets != static_cast<int64_t>(state.iterations()) || installation.declareFailures != 0) {
    state.SkipWithError("no zone gate was reset");
  }
}
BENCHMARK(BM_ZoneReset)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The reset before one sector-poll step: the station's 100 W gates put to 0.
void BM_StationTypeReset(benchmark::State &state) {
  ZoneInstallation installation(static_cast<std::size_t>(state.range(0)));
  const int station = kResetStation;
  const std::size_t putsBefore = bench_host::Puts();
  for (auto _ : state) tarvo::ResetStationTypeGates(installation.instance.get(), station, 'W');
  const double puts = static_cast<double>(bench_host::Puts() - putsBefore) /
                      static_cast<double>(state.iterations());
  state.counters["puts_per_reset"] = puts;
  if (puts != 100) state.SkipWithError("the station's gates were not all reset");
}
BENCHMARK(BM_StationTypeReset)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The reset of every bit gate after a lost line: grows with the map, as it must.
void BM_ResetAllBitGates(benchmark::State &state) {
  ZoneInstallation installation(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) tarvo::ResetAllBitGates(installation.instance.get());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ResetAllBitGates)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
