#include "config/maps.h"

namespace tarvo {

uint32_t BitEntry::Mask() const {
  uint32_t mask = 0;
  for (int bit = 0; bit < kBitEntryBits; ++bit) {
    if (bits[bit] != 0) mask |= uint32_t{1} << bit;
  }
  return mask;
}

bool BitGateMap::InsertIfAbsent(uint32_t gateId, const TextString &address) {
  std::lock_guard<std::mutex> guard(mutex_);
  return gates_.try_emplace(gateId, address).second;
}

std::optional<TextString> BitGateMap::Find(uint32_t gateId) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = gates_.find(gateId);
  if (found == gates_.end()) return std::nullopt;
  return found->second;
}

std::size_t BitGateMap::Size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return gates_.size();
}

std::vector<BitGateMap::Entry> BitGateMap::Snapshot() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::vector<Entry>(gates_.begin(), gates_.end());
}

void DestroyConfigMaps(DriverInstance *instance) {
  if (instance == nullptr) return;
  delete instance->mSections;
  delete instance->cSections;
  delete instance->bitGates;
  instance->mSections = nullptr;
  instance->cSections = nullptr;
  instance->bitGates = nullptr;
}

}  // namespace tarvo
