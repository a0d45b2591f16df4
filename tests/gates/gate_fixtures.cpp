/*
 * Builds the driver instance that every gate test starts from, and wraps the three gate requests.
 * SetUp resets the host capture, declares stations "001" and "250", and allocates the M-section,
 * C-section and bit-gate maps with a few entries, then sets commOk and the running cold-start
 * stage; TearDown destroys the maps again through DestroyConfigMaps. GateLineTest adds a simulated
 * line pair: the driver's port, the gateway's end, the ACK event and the lock, then a scripted
 * gateway and a thread that passes each arrival to ReceiveFrame.
 */
#include "gate_fixtures.h"

#include <cstring>
#include <optional>

#include "gates/gate_requests.h"
#include "link/iso1745.h"
#include "link/serial_port.h"

namespace gatestest {

namespace {

// The two ends of the simulated line pair: the driver opens kDriverEnd through OpenPort, the
// scripted gateway sits on kGatewayEnd.
constexpr char kDriverEnd[] = "COM1";
constexpr char kGatewayEnd[] = "GW1";
// How long the helper threads wait for input before they look at their stop flag.
constexpr uint32_t kIdleWaitMs = 250;

// A text that fails to convert marks the test failed and yields an empty TextString, so setup
// still runs to its end.
tarvo::TextString Text(const std::string &text) {
  std::optional<tarvo::TextString> value = tarvo::TextString::From(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(tarvo::TextString{});
}

// stationCount names the next free slot and is raised before the copies; three characters go to
// stationAddresses, four to stations[].address, so for "001" the terminating NUL is copied too.
void AddStation(tarvo::DriverInstance *instance, const char *address) {
  const int index = instance->stationCount++;
  std::memcpy(instance->stationAddresses[index], address, 3);
  std::memcpy(instance->stations[index].address, address, 4);
  instance->stations[index].panelType = 'A';
  std::strcpy(instance->stations[index].telegramTypes, "ZW");
  instance->stations[index].typeCount = 2;
}

}  // namespace

// For 191 and 'M' this gives 190 'L' and then 'M'; behind the 8-character prefix "W0011A2F" the
// address is 199 characters.
std::string LongSectionName(std::size_t length, char lastLetter) {
  return std::string(length - 1, 'L') + lastLetter;
}

void GateTest::SetUp() {
  tovpro::Reset();
  tovpro::LogToCapture();
  tarvo::DriverInstance *instance = instance_.get();
  instance->clientId = kClientId;
  instance->instanceNumber = kInstanceNumber;
  AddStation(instance, "001");
  AddStation(instance, "250");

  instance->mSections = new tarvo::MSectionMap;
  instance->cSections = new tarvo::CSectionMap;
  instance->bitGates = new tarvo::BitGateMap;
  tarvo::BitEntry entry;
  entry.bits[0] = 1;
  entry.setsBits = 1;
  for (const std::string name : {"ZoneM", "Zone1M"}) {
    (*instance->mSections)[Text(name)][Text("M0001")] = entry;
  }
  (*instance->mSections)[Text(LongSectionName(191, 'M'))];
  (*instance->mSections)[Text(LongSectionName(192, 'M'))];
  // The same code map serves CmdC and the long C-section: bits 1, 2 and 15 have codes, bit 3 has
  // none; GapC has codes for bits 0 and 2 only.
  tarvo::BitCodeMap commands;
  commands[1] = Text("Q0001");
  commands[2] = Text("Q0002");
  commands[15] = Text("Q000F");
  (*instance->cSections)[Text("CmdC")] = commands;
  (*instance->cSections)[Text("GapC")] = tarvo::BitCodeMap{{0, Text("U0010")}, {2, Text("U0012")}};
  (*instance->cSections)[Text(LongSectionName(192, 'C'))] = commands;

  instance->commOk.store(1);
  tarvo::SetColdStartStage(instance, tarvo::kStageRunning);
}

void GateTest::TearDown() {
  tarvo::DestroyConfigMaps(instance_.get());
  tovpro::Reset();
}

int GateTest::Declare(GateDefinition *definition) {
  DriverRequest request{instance_.get(), REQ_DECLARE_GATE, kInstanceNumber, 0, definition};
  return tarvo::DeclareGate(&request);
}

int GateTest::Read(GateAccess *access) {
  DriverRequest request{instance_.get(), REQ_READ_GATE, kInstanceNumber, 0, access};
  return tarvo::ReadGate(&request);
}

int GateTest::Write(GateAccess *access) {
  DriverRequest request{instance_.get(), REQ_WRITE_GATE, kInstanceNumber, 0, access};
  return tarvo::WriteGate(&request);
}

void GateLineTest::SetUp() {
  GateTest::SetUp();
  world_.CreateLinePair(kDriverEnd, kGatewayEnd);
  tarvo::PortSettings settings{};
  std::strcpy(settings.portName, kDriverEnd);
  settings.lineParams = LineParams{2400, 7, 2, 2};
  settings.controlFlags = 8;
  instance_->port = tarvo::OpenPort(settings);
  ASSERT_NE(instance_->port, nullptr);
  gatewayEnd_ = platform::SerialOpen(kGatewayEnd);
  ASSERT_NE(gatewayEnd_, nullptr);
  instance_->ackEvent = platform::CreateEvent(false, false);
  ASSERT_NE(instance_->ackEvent, nullptr);
  platform::LockInit(&instance_->lock);

  gateway_ = std::make_unique<ScriptedGateway>(gatewayEnd_);
  // Stands in for the unsolicited thread: every arrival goes to the receive side,
  // which hands each ACK to the waiting handshake.
  tarvo::DriverInstance *instance = instance_.get();
  // Each pass waits up to kIdleWaitMs; a negative result ends the thread, 1 means input is waiting
  // and goes to ReceiveFrame, anything else loops back to check the stop flag.
  receiver_ = std::make_unique<SeamThread>([instance](const std::atomic<bool> &stop) {
    while (!stop.load()) {
      const int waiting = platform::SerialWaitInput(instance->port, kIdleWaitMs);
      if (waiting < 0) return;
      if (waiting == 1) tarvo::ReceiveFrame(instance);
    }
  });
}

void GateLineTest::TearDown() {
  // The receive thread and the gateway are dropped before the base teardown destroys the maps and
  // resets the host.
  receiver_.reset();
  gateway_.reset();
  GateTest::TearDown();
}

}  // namespace gatestest
