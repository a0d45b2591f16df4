// The configuration maps of an instance: what the bit configuration file says
// (M-sections and C-sections) and the bit gates that the host declares.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "config/text_string.h"
#include "instance/instance.h"

namespace tarvo {

constexpr int kBitEntryBits = 32;

// What one message code of an M-section does to a bit gate.
struct BitEntry {
  uint32_t bits[kBitEntryBits] = {};  // 1 where the code concerns that bit
  uint32_t setsBits = 0;              // 1: the code sets its bits; 0: it clears them

  // The value bits of the gate that the code concerns.
  uint32_t Mask() const;
};

// Message code -> what it does; std::less<> lets callers look up a string_view.
using CodeBitsMap = std::map<TextString, BitEntry, std::less<>>;
// Bit number of a command gate -> message code to send.
using BitCodeMap = std::map<int32_t, TextString>;

// Section name -> its codes. Both are filled at cold start and only read afterwards.
struct MSectionMap : std::map<TextString, CodeBitsMap, std::less<>> {};
struct CSectionMap : std::map<TextString, BitCodeMap, std::less<>> {};

// Gate id -> address of every bit gate. Gates are declared on host threads
// while the worker threads walk the map, so every access goes through the
// mutex, and walkers get a copy so no callback runs under it.
struct BitGateMap {
  using Entry = std::pair<uint32_t, TextString>;

  // False when the id is already there; its first address then stays.
  bool InsertIfAbsent(uint32_t gateId, const TextString &address);
  std::optional<TextString> Find(uint32_t gateId) const;
  std::size_t Size() const;
  // The entries in ascending gate-id order, as they were at the time of the call.
  std::vector<Entry> Snapshot() const;
  // Calls visit(gateId, address) for each entry of a snapshot, in ascending gate-id order.
  template <typename Visit>
  void ForEach(Visit &&visit) const {
    for (const Entry &entry : Snapshot()) visit(entry.first, entry.second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, TextString> gates_;
};

// Deletes the three maps of the instance and nulls their pointers. The driver
// itself keeps its maps for the instance's life; tests and shutdown use this.
void DestroyConfigMaps(DriverInstance *instance);

}  // namespace tarvo
