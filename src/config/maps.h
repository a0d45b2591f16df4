// The configuration maps of an instance: what the bit configuration file says
// (M-sections and C-sections) and the bit gates that the host declares.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// The ids of a map, for the one question the bit-gate map asks of them at
// each declaration: is this id there yet? Open addressing over a flat array,
// a few bytes per id.
class GateIdSet {
 public:
  // False when the id was there already.
  bool Insert(uint32_t id);
  bool Contains(uint32_t id) const;
  std::size_t Size() const { return size_; }
  // Appends every id, in no particular order.
  void AppendTo(std::vector<uint32_t> *ids) const;

 private:
  std::size_t SlotOf(uint32_t id) const;

  // 0 marks a free slot; the id 0 itself is kept aside in hasZero_.
  std::vector<uint32_t> slots_;
  std::size_t size_ = 0;
  bool hasZero_ = false;
};

// Gate id -> address of every bit gate. Gates are declared on host threads
// while the worker threads read the map, so every access goes through the
// mutex; readers get copies (ids, names), so no host call runs under it.
//
// The gates are kept in address order: a zone, a station's type or a
// sensor is a range of addresses that share a prefix, so the resets and the
// M-section pass look only at their own gates. The order of ids, in which
// every reset puts its gates, is restored for the few gates picked.
struct BitGateMap {
  using Entry = std::pair<uint32_t, TextString>;

  // False when the id is already there; its first address then stays. A
  // later address of the id is remembered as declared (an M-section pass
  // asks the host for it), but the resets know the id by its first address.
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

  // Every gate id, ascending.
  std::vector<uint32_t> Ids() const;
  // The ids, ascending, of the gates whose (first) address starts with prefix
  // and for which pick(address) is true. pick runs under the mutex: it only
  // looks at the address.
  template <typename Pick>
  std::vector<uint32_t> IdsWithPrefix(std::string_view prefix, Pick &&pick) const {
    std::vector<uint32_t> ids;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto gate = gates_.lower_bound(TextString::Key(prefix));
           gate != gates_.end() && gate->address.starts_with(prefix); ++gate) {
        if (gate->first && pick(std::string_view(gate->address))) ids.push_back(gate->id);
      }
    }
    SortIds(&ids);
    return ids;
  }

 private:
  struct Gate {
    std::string address;
    uint32_t id = 0;
    bool first = true;  // the id's first address
  };
  // By address (bytes unsigned, a proper prefix first), then id; an address
  // alone finds the gates that have it. The first eight bytes decide most
  // comparisons, as one number.
  struct ByAddress {
    using is_transparent = void;
    static uint64_t Head(std::string_view text) { return TextString::Head(text); }
    // A difference of the heads is the order of the whole addresses.
    static bool Less(std::string_view a, uint64_t headA, std::string_view b, uint64_t headB) {
      if (headA != headB) return headA < headB;
      return a < b;
    }
    bool operator()(const Gate &a, const Gate &b) const {
      if (a.address != b.address) {
        return Less(a.address, Head(a.address), b.address, Head(b.address));
      }
      return a.id < b.id;
    }
    bool operator()(const Gate &a, const TextString::Key &b) const {
      return Less(a.address, Head(a.address), b.text, b.head);
    }
    bool operator()(const TextString::Key &a, const Gate &b) const {
      return Less(a.text, a.head, b.address, Head(b.address));
    }
  };
  static void SortIds(std::vector<uint32_t> *ids);

  mutable std::mutex mutex_;
  std::set<Gate, ByAddress> gates_;
  GateIdSet ids_;
};

// Deletes the three maps of the instance and nulls their pointers. The driver
// itself keeps its maps for the instance's life; tests and shutdown use this.
void DestroyConfigMaps(DriverInstance *instance);

}  // namespace tarvo
