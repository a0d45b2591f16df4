// The three resets that pick bit gates out of the map: a zone reset, the reset
// of a station's gates of one telegram type, and the reset of them all. With
// many stations, zones and sections declared in an order that the gate ids do
// not follow, each must put exactly its gates to 0, once each, in ascending id
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/maps.h"
#include "engine/threads.h"
#include "instance/instance.h"
#include "telegram/analysis.h"
#include "tovpro.h"

namespace {

constexpr uint8_t kClient = 9;
constexpr int kInstanceNumber = 2;

struct Declared {
  std::string address;
  uint32_t id;
};

class BitGateResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tovpro::Reset();
    tovpro::LogToCapture();
    instance_->clientId = kClient;
    instance_->instanceNumber = kInstanceNumber;
    for (const char *address : {"001", "010", "100", "002"}) {
      const int index = instance_->stationCount++;
      std::memcpy(instance_->stations[index].address, address, 4);
      std::memcpy(instance_->stationAddresses[index], address, 3);
      instance_->stations[index].panelType = 'C';
    }
    instance_->mSections = new tarvo::MSectionMap();
    instance_->cSections = new tarvo::CSectionMap();
    instance_->bitGates = new tarvo::BitGateMap();

    // Stations whose digits run into each other's ("001" and "010"), zones
    // that share a first letter, and sections of which only some contain
    // "ZoneM" ("Zone1M" does not).
    const char *const sections[] = {"ZoneM", "FaultZoneM", "AlarmM", "Zone1M"};
    std::vector<std::string> addresses;
    for (const char *letter : {"W", "Z"}) {
      for (const char *station : {"001", "010", "100"}) {
        for (const char *zoneA : {"A1", "B0", "B1", "00", "E2"}) {
          for (const char *zoneB : {"00", "0F", "FF"}) {
            for (const char *section : sections) {
              addresses.push_back(std::string(letter) + station + zoneA + zoneB + section);
            }
          }
        }
      }
    }
    std::mt19937 random(7);
    std::shuffle(addresses.begin(), addresses.end(), random);
    for (const std::string &address : addresses) {
      const uint32_t id = tovpro::DeclareGate(kInstanceNumber, address, 0, 5.0);
      instance_->bitGates->InsertIfAbsent(id, *tarvo::TextString::From(address));
      declared_.push_back({address, id});
    }
  }
  void TearDown() override {
    tarvo::DestroyConfigMaps(instance_.get());
    tovpro::Reset();
  }

  // The ids of the declared gates that match, ascending.
  template <typename Match>
  std::vector<uint32_t> Expected(Match match) const {
    std::vector<uint32_t> ids;
    for (const Declared &gate : declared_) {
      if (match(gate.address)) ids.push_back(gate.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The gates put since the last call; every put must be a 0.
  std::vector<uint32_t> NewPuts() {
    const auto all = tovpro::GateWrites();
    std::vector<uint32_t> ids;
    for (std::size_t i = seen_; i < all.size(); ++i) {
      EXPECT_EQ(all[i].value, 0.0);
      EXPECT_EQ(all[i].clientId, kClient);
      ids.push_back(all[i].gateId);
    }
    seen_ = all.size();
    return ids;
  }

  std::unique_ptr<tarvo::DriverInstance> instance_ = std::make_unique<tarvo::DriverInstance>();
  std::vector<Declared> declared_;
  std::size_t seen_ = 0;
};

TEST_F(BitGateResetTest, ZoneResetPutsTheZoneGatesOfTheTelegramInIdOrder) {
  for (const char *text : {"W001B000M0085", "W010B000M0085", "Z100A100M0085",
                           "W00100"
                           "00M0085",
                           "Z010E200M0085"}) {
    SCOPED_TRACE(text);
    const std::string zone(text, 6);
    const std::vector<uint32_t> expected = Expected([&](const std::string &address) {
      return address.compare(0, 6, zone) == 0 && address.find("ZoneM") != std::string::npos;
    });
    ASSERT_EQ(expected.size(), 6u);  // three sensor fields, two sections
    EXPECT_EQ(tarvo::ZoneReset(instance_.get(), text), 1);
    EXPECT_EQ(NewPuts(), expected);
  }
  // A station without gates, and a zone field no gate has: nothing is put.
  EXPECT_EQ(tarvo::ZoneReset(instance_.get(), "W002B000M0085"), 0);
  EXPECT_EQ(tarvo::ZoneReset(instance_.get(), "W001B800M0085"), 0);
  EXPECT_TRUE(NewPuts().empty());
}

TEST_F(BitGateResetTest, StationTypeResetPutsTheStationsGatesOfThatTypeInIdOrder) {
  const struct {
    int station;
    char letter;
  } cases[] = {{0, 'W'}, {1, 'W'}, {2, 'Z'}, {1, 'Z'}, {3, 'W'}, {0, 'L'}};
  for (const auto &c : cases) {
    const std::string key = c.letter + std::string(instance_->stations[c.station].address);
    SCOPED_TRACE(key);
    const std::vector<uint32_t> expected =
        Expected([&](const std::string &address) { return address.compare(0, 4, key) == 0; });
    tarvo::ResetStationTypeGates(instance_.get(), c.station, c.letter);
    EXPECT_EQ(NewPuts(), expected);
  }
}

TEST_F(BitGateResetTest, ResetOfAllGatesPutsEachOnceInIdOrder) {
  tarvo::ResetAllBitGates(instance_.get());
  EXPECT_EQ(NewPuts(), Expected([](const std::string &) { return true; }));
}

}  // namespace
