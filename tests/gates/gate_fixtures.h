// A running driver instance for the gate requests: two declared stations, the
// bit configuration maps, a captured host log. GateLineTest adds a virtual
// serial line with a scripted gateway on its far end and a receive thread on
// the driver's end, so that command telegrams go through real handshakes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/scripted_gateway.h"
#include "common/seam_thread.h"
#include "config/maps.h"
#include "dizuvor9.h"
#include "instance/instance.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "tovpro.h"

namespace gatestest {

inline constexpr uint8_t kClientId = 7;
inline constexpr int kInstanceNumber = 3;

// Section names longer than usual, sized so that a bit address naming them is
// just within, or just beyond, what the bit-gate map can hold (199 characters).
std::string LongSectionName(std::size_t length, char lastLetter);

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // REQ_DECLARE_GATE on the fixture's instance.
  int Declare(GateDefinition *definition);
  int Read(GateAccess *access);
  int Write(GateAccess *access);

  static std::vector<tovpro::LogLine> Log() { return tovpro::CapturedLog(); }

  std::unique_ptr<tarvo::DriverInstance> instance_ = std::make_unique<tarvo::DriverInstance>();
};

using tarvo::testing::SeamThread;

// The host's value record: the driver's word is the one at byte offset 2.
struct ValueRecord {
  uint16_t words[4] = {0x1111, 0x2222, 0x3333, 0x4444};
};

inline GateAccess Access(const char *address, int32_t kind, void *value) {
  GateAccess access;
  std::memset(&access, 0, sizeof access);
  access.addressString = address;
  access.addressKind = kind;
  access.value = value;
  return access;
}

using tarvo::testing::ScriptedGateway;

class GateLineTest : public GateTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Everything the driver wrote on its end of the line.
  std::vector<uint8_t> Written() const { return sim::WrittenBytes(instance_->port); }

  // Declared after the base's instance, so the instance outlives every thread.
  sim::World world_;
  platform::Handle gatewayEnd_ = nullptr;
  std::unique_ptr<ScriptedGateway> gateway_;
  std::unique_ptr<SeamThread> receiver_;
};

}  // namespace gatestest
