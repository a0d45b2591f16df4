// The whole driver on virtual time: a fresh working directory with the
// instance's files, the host stand-in capturing the log, a sim world with one
// serial line ("COM1" for the driver, "GW1" for the far end) and an instance
// block that, like the host's, starts out full of leftovers.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/work_dir.h"
#include "dizuvor9.h"
#include "instance/instance.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "tovpro.h"

namespace tarvo::testing {

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    workDir_ = std::make_unique<WorkDir>("tarvo-driver");
    tovpro::Reset();
    tovpro::LogToCapture();
    world_ = MakeWorld();
    world_->CreateLinePair("COM1", "GW1");
    memory_.reset(new unsigned char[sizeof(DriverInstance)]);
    std::memset(memory_.get(), 0xCD, sizeof(DriverInstance));
  }

  // The world a test runs in: seeded from TARVO_SIM_SEED unless a test
  // chooses its own schedule.
  virtual std::unique_ptr<sim::World> MakeWorld() { return std::make_unique<sim::World>(); }

  void TearDown() override {
    if (started_) Request(REQ_SHUTDOWN, nullptr);
    if (far_ != nullptr) platform::SerialClose(far_);
    world_.reset();  // ends whatever still runs before the block goes
    memory_.reset();
    tovpro::Reset();
    workDir_.reset();
  }

  DriverInstance *Instance() { return reinterpret_cast<DriverInstance *>(memory_.get()); }

  static void WriteFile(const std::string &name, const std::string &text) {
    WorkDir::WriteFile(name, text);
  }

  int Request(uint32_t opcode, void *params, int instanceNumber = 1) {
    DriverRequest request{};
    request.instance = Instance();
    request.opcode = opcode;
    request.instanceNumber = instanceNumber;
    request.params = params;
    return EzoMain(&request);
  }

  int ColdStart(const char *portName = "COM1", int enable = 1, int instanceNumber = 1) {
    PortConfig config{};
    std::strncpy(config.portName, portName, sizeof config.portName - 1);
    config.enable = enable;
    config.readTimeout = 4;
    config.lineParams = LineParams{2400, 7, 2, 2};
    started_ = true;
    return Request(REQ_COLD_START, &config, instanceNumber);
  }

  // The far end of the line, opened on first use.
  platform::Handle Far() {
    if (far_ == nullptr) far_ = platform::SerialOpen("GW1");
    return far_;
  }

  struct CommReading {
    int result;
    uint16_t words[2];
  };

  // The host's read of the "COMM" gate; the driver may touch only the second word.
  CommReading ReadComm() {
    uint16_t record[2] = {0xABCD, 0xABCD};
    GateAccess access{};
    access.addressString = "COMM";
    access.addressKind = KIND_COMM;
    access.value = record;
    const int result = Request(REQ_READ_GATE, &access);
    return {result, {record[0], record[1]}};
  }

  // Whether a device can be opened now: nothing else holds it.
  static bool Openable(const char *name) {
    platform::Handle port = platform::SerialOpen(name);
    if (port == nullptr) return false;
    platform::SerialClose(port);
    return true;
  }

  static std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    for (const tovpro::LogLine &line : tovpro::CapturedLog()) texts.push_back(line.text);
    return texts;
  }

  std::unique_ptr<WorkDir> workDir_;
  std::unique_ptr<sim::World> world_;
  std::unique_ptr<unsigned char[]> memory_;
  platform::Handle far_ = nullptr;
  bool started_ = false;
};

}  // namespace tarvo::testing
