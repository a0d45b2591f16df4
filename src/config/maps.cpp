/*
 * Backs the configuration maps. BitEntry folds its per-bit flags into a mask, and GateIdSet keeps
 * gate ids in an open-addressed array. BitGateMap pairs that set with an address-ordered set of
 * gates under one mutex, and the id set decides whether a declared address is the id's first.
 * DestroyConfigMaps frees an instance's three maps.
 */
#include "config/maps.h"

#include <algorithm>

namespace tarvo {

// Example: bits[0] and bits[3] nonzero give the mask 0x9.
uint32_t BitEntry::Mask() const {
  uint32_t mask = 0;
  for (int bit = 0; bit < kBitEntryBits; ++bit) {
    if (bits[bit] != 0) mask |= uint32_t{1} << bit;
  }
  return mask;
}

namespace {

constexpr std::size_t kFirstIdSlots = 16;

// Fibonacci hashing: the top bits of the product spread consecutive ids.
std::size_t HashId(uint32_t id, std::size_t slotCount) {
  const uint64_t mixed = uint64_t{id} * 0x9E3779B97F4A7C15ull;
  // The mask is a valid slot only because the slot count is a power of two: it starts at 16 and
  // only doubles.
  return static_cast<std::size_t>(mixed >> 32) & (slotCount - 1);
}

}  // namespace

std::size_t GateIdSet::SlotOf(uint32_t id) const {
  std::size_t slot = HashId(id, slots_.size());
  while (slots_[slot] != 0 && slots_[slot] != id) slot = (slot + 1) & (slots_.size() - 1);
  return slot;
}

bool GateIdSet::Contains(uint32_t id) const {
  if (id == 0) return hasZero_;
  // An empty array has no slot to probe, so this check comes first.
  return !slots_.empty() && slots_[SlotOf(id)] == id;
}

bool GateIdSet::Insert(uint32_t id) {
  if (id == 0) {
    if (hasZero_) return false;
    hasZero_ = true;
    ++size_;
    return true;
  }
  // At most three quarters full, so that every probe ends soon on a free slot.
  if ((size_ + 1) * 4 > slots_.size() * 3) {
    // The new zeroed array is swapped into slots_, and the old ids are placed again because their
    // slots depend on the size.
    std::vector<uint32_t> old(slots_.empty() ? kFirstIdSlots : slots_.size() * 2, 0);
    old.swap(slots_);
    for (uint32_t kept : old) {
      if (kept != 0) slots_[SlotOf(kept)] = kept;
    }
  }
  const std::size_t slot = SlotOf(id);
  if (slots_[slot] == id) return false;
  slots_[slot] = id;
  ++size_;
  return true;
}

void GateIdSet::AppendTo(std::vector<uint32_t> *ids) const {
  if (hasZero_) ids->push_back(0);
  for (uint32_t id : slots_) {
    if (id != 0) ids->push_back(id);
  }
}

bool BitGateMap::InsertIfAbsent(uint32_t gateId, const TextString &address) {
  std::lock_guard<std::mutex> guard(mutex_);
  const bool first = ids_.Insert(gateId);
  // The gate is added even for a repeated id, marked as not the first; the same address and id
  // pair added twice stays one gate.
  gates_.insert(Gate{std::string(address.view()), gateId, first});
  return first;
}

std::optional<TextString> BitGateMap::Find(uint32_t gateId) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!ids_.Contains(gateId)) return std::nullopt;
  for (const Gate &gate : gates_) {
    if (gate.id == gateId && gate.first) return TextString::From(gate.address);
  }
  return std::nullopt;
}

std::size_t BitGateMap::Size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return ids_.Size();
}

std::vector<BitGateMap::Entry> BitGateMap::Snapshot() const {
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    entries.reserve(ids_.Size());
    for (const Gate &gate : gates_) {
      // Every address came in as a TextString, so it fits one.
      if (gate.first) entries.emplace_back(gate.id, *TextString::From(gate.address));
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry &a, const Entry &b) { return a.first < b.first; });
  return entries;
}

std::vector<uint32_t> BitGateMap::Ids() const {
  std::vector<uint32_t> ids;
  {
    // The id set holds exactly the ids, in a flat array.
    std::lock_guard<std::mutex> guard(mutex_);
    ids.reserve(ids_.Size());
    ids_.AppendTo(&ids);
  }
  SortIds(&ids);
  return ids;
}

void BitGateMap::SortIds(std::vector<uint32_t> *ids) {
  std::sort(ids->begin(), ids->end());
}

void DestroyConfigMaps(DriverInstance *instance) {
  if (instance == nullptr) return;
  // Deleting a null pointer does nothing and the pointers are nulled afterwards, so a second call
  // is harmless.
  delete instance->mSections;
  delete instance->cSections;
  delete instance->bitGates;
  instance->mSections = nullptr;
  instance->cSections = nullptr;
  instance->bitGates = nullptr;
}

}  // namespace tarvo
