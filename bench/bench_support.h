// What the benchmarks share: a running instance on the lean host, the gate
// layouts they declare, and a count of the bytes the heap holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "instance/instance.h"

namespace bench {

inline constexpr uint8_t kClient = 1;
inline constexpr int kInstanceNumber = 1;

// An instance as cold start leaves it, without port or threads: the stations,
// empty maps, and a stage at which gate requests are admitted.
struct Instance {
  Instance();
  ~Instance();
  Instance(const Instance &) = delete;
  Instance &operator=(const Instance &) = delete;

  tarvo::DriverInstance *get() { return block.get(); }
  // Adds a station with types "ZWLSGPK"; returns its index.
  int AddStation(const std::string &address, char panel);
  // Adds an M-section with these codes, each setting bit 0.
  void AddMSection(const std::string &name, const std::vector<std::string> &codes);
  // Declares the gate through REQ_DECLARE_GATE after making it known to the
  // host; returns the request's result.
  int Declare(const std::string &address);

  std::unique_ptr<tarvo::DriverInstance> block;
};

// Three-digit station address of a number (0 to 999).
std::string StationAddress(int number);

// Bit-gate addresses of an installation of gateCount gates (a multiple of
// 100): stations 000, 001, ... with 100 gates each, five in each of twenty
// zones, each zone with two "ZoneM" gates. Shuffled with a fixed seed, so gate
// ids do not follow the addresses.
std::vector<std::string> ZoneGateAddresses(std::size_t gateCount);
// The twenty zone fields (positions 4-5) that a zone reset accepts.
const std::vector<std::string> &ZoneFields();

// Bytes held on the heap through operator new right now (usable sizes).
std::size_t HeapBytes();

}  // namespace bench
