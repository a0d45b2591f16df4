/*
 * Replaces the global allocation operators with ones that count the usable bytes of every live
 * block. It also builds a driver instance in the state a cold start leaves, resetting the host
 * first so gate ids begin at 1. Stations, M-sections and gates are added through the Instance
 * methods. Each gate is registered with the host before the driver's declare request, so the
 * driver's address lookup succeeds. The address helpers produce a fixed, shuffled gate layout.
 */
#include "bench_support.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "bench_host.h"
#include "config/maps.h"
#include "gates/gate_requests.h"

namespace {

std::atomic<std::size_t> heapBytes{0};

void *Allocate(std::size_t size) {
  // A zero-size request still gets a distinct non-null block.
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  // Counting the usable size rather than the requested one includes the allocator's rounding. It
  // also matches what Free later subtracts for the same block, keeping the counter balanced.
  heapBytes.fetch_add(malloc_usable_size(block), std::memory_order_relaxed);
  return block;
}

void Free(void *block) {
  if (block == nullptr) return;
  heapBytes.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

// Every allocation of the program, the driver's included, goes through these.
void *operator new(std::size_t size) {
  return Allocate(size);
}
void *operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void *block) noexcept {
  Free(block);
}
void operator delete[](void *block) noexcept {
  Free(block);
}
void operator delete(void *block, std::size_t) noexcept {
  Free(block);
}
void operator delete[](void *block, std::size_t) noexcept {
  Free(block);
}

namespace bench {

Instance::Instance() : block(std::make_unique<tarvo::DriverInstance>()) {
  bench_host::Reset();
  block->clientId = kClient;
  block->instanceNumber = kInstanceNumber;
  // Four bytes copy the terminator too.
  std::memcpy(block->gatewayAddress, "999", 4);
  block->mSections = new tarvo::MSectionMap();
  block->cSections = new tarvo::CSectionMap();
  block->bitGates = new tarvo::BitGateMap();
  // What a cold start makes beside the maps (no events, no threads).
  block->runtime = new tarvo::RuntimeState();
  tarvo::SetColdStartStage(block.get(), tarvo::kStageRunning);
}

Instance::~Instance() {
  tarvo::DestroyConfigMaps(block.get());
  delete block->runtime;
  block->runtime = nullptr;
}

int Instance::AddStation(const std::string &address, char panel) {
  const int index = block->stationCount++;
  tarvo::StationRecord &station = block->stations[index];
  // Copies four bytes from c_str, so the address needs at least three characters. The second copy
  // keeps three characters without a terminator.
  std::memcpy(station.address, address.c_str(), 4);
  std::memcpy(block->stationAddresses[index], address.data(), 3);
  station.panelType = panel;
  std::strcpy(station.telegramTypes, "ZWLSGPK");
  station.typeCount = 7;
  station.pollEnabled.store(1);
  return index;
}

void Instance::AddMSection(const std::string &name, const std::vector<std::string> &codes) {
  // operator[] creates the section and each code entry when absent, so a repeated name adds codes
  // to the same section.
  tarvo::CodeBitsMap &section = (*block->mSections)[*tarvo::TextString::From(name)];
  for (const std::string &code : codes) {
    tarvo::BitEntry &entry = section[*tarvo::TextString::From(code)];
    entry.bits[0] = 1;
    entry.setsBits = 1;
  }
}

int Instance::Declare(const std::string &address) {
  GateDefinition definition{};
  // The definition points into address's buffer, which lives only for this call.
  definition.addressString = address.c_str();
  definition.gateId = bench_host::AddGate(kInstanceNumber, address);
  definition.gateType = 5;
  DriverRequest request{};
  request.instance = block.get();
  request.opcode = REQ_DECLARE_GATE;
  request.instanceNumber = kInstanceNumber;
  request.params = &definition;
  return tarvo::DeclareGate(&request);
}

std::string StationAddress(int number) {
  // The two modulos bring any int into 0 to 999. For example, -1 becomes 999 and 1234 becomes 234.
  const int value = ((number % 1000) + 1000) % 1000;
  return {static_cast<char>('0' + value / 100), static_cast<char>('0' + value / 10 % 10),
          static_cast<char>('0' + value % 10)};
}

const std::vector<std::string> &ZoneFields() {
  static const std::vector<std::string> fields = {"A1", "00", "E2", "B0", "B1", "B2", "B3",
                                                  "B4", "B5", "B6", "B7", "B8", "D0", "D1",
                                                  "D2", "D3", "D4", "D5", "D6", "D7"};
  return fields;
}

std::vector<std::string> ZoneGateAddresses(std::size_t gateCount) {
  static const char *const kGates[][2] = {
      {"00", "ZoneM"}, {"01", "ZoneM"}, {"00", "AlarmM"}, {"01", "AlarmM"}, {"02", "FaultM"}};
  std::vector<std::string> addresses;
  addresses.reserve(gateCount);
  // Each station adds 20 zones times 5 gates, 100 addresses such as "W005B300ZoneM". For gateCount
  // 250, three stations make 300 addresses, and resize drops the last 50 before shuffling.
  for (std::size_t station = 0; addresses.size() < gateCount; ++station) {
    for (const std::string &zone : ZoneFields()) {
      for (const auto &gate : kGates) {
        addresses.push_back("W" + StationAddress(static_cast<int>(station)) + zone + gate[0] +
                            gate[1]);
      }
    }
  }
  addresses.resize(gateCount);
  // The fixed seed gives the same order, and so the same ids, on every run.
  std::mt19937 random(12345);
  std::shuffle(addresses.begin(), addresses.end(), random);
  return addresses;
}

std::size_t HeapBytes() {
  return heapBytes.load(std::memory_order_relaxed);
}

}  // namespace bench
