// Small helpers for the telegram tests: an instance block with a few
// stations, and telegram texts that end exactly after their 13 characters.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "config/maps.h"
#include "instance/instance.h"
#include "link/iso1745.h"
#include "platform/platform.h"

namespace telegram_test {

struct InstanceDeleter {
  void operator()(tarvo::DriverInstance *instance) const {
    tarvo::DestroyConfigMaps(instance);
    delete instance;
  }
};
using InstancePtr = std::unique_ptr<tarvo::DriverInstance, InstanceDeleter>;

inline InstancePtr NewInstance() {
  return InstancePtr(new tarvo::DriverInstance());
}

// Declares a station as the init file would; returns its index.
inline int AddStation(tarvo::DriverInstance *instance, const char *address, char panelType) {
  const int index = instance->stationCount++;
  tarvo::StationRecord &station = instance->stations[index];
  std::memcpy(station.address, address, sizeof station.address);
  station.panelType = panelType;
  std::memcpy(station.telegramTypes, "ZW", 3);
  station.typeCount = 2;
  station.pollEnabled.store(1);
  std::memcpy(instance->stationAddresses[index], address, 3);
  return index;
}

// A heap copy of exactly the 13 text characters, with nothing behind them,
// so that a read past the text shows up under AddressSanitizer.
class Text {
 public:
  explicit Text(std::string_view text) : chars_(new char[tarvo::kTelegramTextLength]) {
    EXPECT_EQ(text.size(), tarvo::kTelegramTextLength) << text;
    std::memset(chars_.get(), '?', tarvo::kTelegramTextLength);
    std::memcpy(chars_.get(), text.data(), std::min(text.size(), tarvo::kTelegramTextLength));
  }
  operator const char *() const { return chars_.get(); }

 private:
  std::unique_ptr<char[]> chars_;
};

// Every message waiting in the calling thread's queue, oldest first.
inline std::vector<platform::ThreadMessage> DrainMessages() {
  std::vector<platform::ThreadMessage> messages;
  platform::ThreadMessage message{};
  while (platform::GetThreadMessageTimed(&message, 0) == 1) messages.push_back(message);
  return messages;
}

}  // namespace telegram_test
