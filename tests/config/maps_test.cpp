#include "config/maps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

TextString Text(const std::string &text) {
  return *TextString::From(text);
}

TEST(BitEntryTest, MaskCollectsBits) {
  BitEntry entry;
  EXPECT_EQ(entry.Mask(), 0u);
  entry.bits[0] = 1;
  entry.bits[5] = 1;
  entry.bits[31] = 1;
  EXPECT_EQ(entry.Mask(), 0x80000021u);
}

TEST(BitGateMapTest, FirstAddressOfAnIdStays) {
  BitGateMap gates;
  EXPECT_TRUE(gates.InsertIfAbsent(7, Text("W0011A2FZoneM")));
  EXPECT_FALSE(gates.InsertIfAbsent(7, Text("W0022A2FZoneM")));
  EXPECT_TRUE(gates.InsertIfAbsent(3, Text("W0011A2FZoneM")));
  ASSERT_TRUE(gates.Find(7).has_value());
  EXPECT_EQ(gates.Find(7)->view(), "W0011A2FZoneM");
  EXPECT_FALSE(gates.Find(4).has_value());
  EXPECT_EQ(gates.Size(), 2u);
}

TEST(BitGateMapTest, WalksInAscendingUnsignedIdOrder) {
  BitGateMap gates;
  for (uint32_t id : {0x80000000u, 5u, 0xFFFFFFFFu, 1u}) {
    gates.InsertIfAbsent(id, Text("G" + std::to_string(id)));
  }
  std::vector<uint32_t> ids;
  gates.ForEach([&](uint32_t id, const TextString &address) {
    EXPECT_EQ(address.view(), "G" + std::to_string(id));
    ids.push_back(id);
  });
  EXPECT_EQ(ids, (std::vector<uint32_t>{1u, 5u, 0x80000000u, 0xFFFFFFFFu}));
}

// Many ids in no order, 0 and the largest among them: each is kept once, found
// by its first address, and walked in ascending order.
TEST(BitGateMapTest, KeepsManyIdsInAnyOrder) {
  BitGateMap gates;
  std::vector<uint32_t> ids = {0u, 0xFFFFFFFFu, 1u, 0x80000000u};
  for (uint32_t i = 0; i < 5000; ++i) ids.push_back(i * 2654435761u);  // spread, a few repeat
  std::vector<uint32_t> unique;
  for (uint32_t id : ids) {
    const bool isNew = std::find(unique.begin(), unique.end(), id) == unique.end();
    EXPECT_EQ(gates.InsertIfAbsent(id, Text("W0011A2F" + std::to_string(id) + "M")), isNew);
    EXPECT_FALSE(gates.InsertIfAbsent(id, Text("W0011A2FOtherM")));
    if (isNew) unique.push_back(id);
  }
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(gates.Size(), unique.size());
  EXPECT_EQ(gates.Ids(), unique);
  for (uint32_t id : {0u, 0xFFFFFFFFu, 2654435761u}) {
    ASSERT_TRUE(gates.Find(id).has_value());
    EXPECT_EQ(gates.Find(id)->view(), "W0011A2F" + std::to_string(id) + "M");
  }
  EXPECT_FALSE(gates.Find(3).has_value());
}

// The gates behind an address prefix: the resets take the ids by the first
// address of each; the section names behind a sensor's prefix include every
// address declared with it, in byte order, each once.
TEST(BitGateMapTest, PicksGatesByAddressPrefix) {
  BitGateMap gates;
  gates.InsertIfAbsent(40, Text("W0011A2FZoneM"));
  gates.InsertIfAbsent(7, Text("W0011A2F\xe4M"));
  gates.InsertIfAbsent(12, Text("W0011A2FAlarmM"));
  gates.InsertIfAbsent(3, Text("W0011A2FZoneM"));   // another id, the same address
  gates.InsertIfAbsent(12, Text("W0011A2FBetaM"));  // the id again: not its address for resets
  gates.InsertIfAbsent(5, Text("W0011A2EZoneM"));
  gates.InsertIfAbsent(6, Text("W0011A2"));
  gates.InsertIfAbsent(8, Text("W001"));

  const auto all = [](std::string_view) { return true; };
  EXPECT_EQ(gates.IdsWithPrefix("W0011A2F", all), (std::vector<uint32_t>{3, 7, 12, 40}));
  EXPECT_EQ(gates.IdsWithPrefix("W0011A2", all), (std::vector<uint32_t>{3, 5, 6, 7, 12, 40}));
  EXPECT_EQ(gates.IdsWithPrefix(
                "W0011A2F", [](std::string_view address) { return address.ends_with("ZoneM"); }),
            (std::vector<uint32_t>{3, 40}));
  EXPECT_EQ(gates.IdsWithPrefix("W0011A2G", all), std::vector<uint32_t>{});
  EXPECT_EQ(gates.IdsWithPrefix("W001", all).size(), 7u);
}

// A walker's callback may reach the map again (a gate write that declares a
// gate, say) without deadlocking, because it runs on a copy.
TEST(BitGateMapTest, CallbackMayUseTheMap) {
  BitGateMap gates;
  gates.InsertIfAbsent(1, Text("a"));
  gates.InsertIfAbsent(2, Text("b"));
  int visited = 0;
  gates.ForEach([&](uint32_t id, const TextString &) {
    ++visited;
    gates.InsertIfAbsent(id + 10, Text("c"));
    EXPECT_TRUE(gates.Find(id).has_value());
  });
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(gates.Size(), 4u);
}

// Declarations on one thread while another walks: every walk sees a
// consistent, ascending prefix of what was declared.
TEST(BitGateMapTest, WalksWhileGatesAreDeclared) {
  BitGateMap gates;
  constexpr uint32_t kGates = 2000;
  std::atomic<bool> done{false};
  std::thread declarer([&] {
    for (uint32_t id = 1; id <= kGates; ++id) gates.InsertIfAbsent(id, Text(std::to_string(id)));
    done = true;
  });
  std::size_t lastSize = 0;
  bool finished = false;
  while (!finished) {
    finished = done.load();
    std::vector<BitGateMap::Entry> entries = gates.Snapshot();
    ASSERT_GE(entries.size(), lastSize);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ASSERT_EQ(entries[i].first, i + 1);
      ASSERT_EQ(entries[i].second.view(), std::to_string(i + 1));
    }
    lastSize = entries.size();
  }
  declarer.join();
  EXPECT_EQ(lastSize, kGates);
}

TEST(DestroyConfigMapsTest, FreesAndNullsAll) {
  DriverInstance *instance = new DriverInstance();
  instance->mSections = new MSectionMap();
  instance->cSections = new CSectionMap();
  instance->bitGates = new BitGateMap();
  (*instance->mSections)[Text("ZoneM")][Text("M0001")].bits[0] = 1;
  DestroyConfigMaps(instance);
  EXPECT_EQ(instance->mSections, nullptr);
  EXPECT_EQ(instance->cSections, nullptr);
  EXPECT_EQ(instance->bitGates, nullptr);
  DestroyConfigMaps(instance);  // a second call finds nothing to free
  delete instance;
}

}  // namespace
}  // namespace tarvo
