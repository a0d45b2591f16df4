// A whole installation on virtual time: the driver with all three threads,
// the host stand-in, and the gateway simulator on the far end of the line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "gateway.h"

namespace tarvo::testing {

class ScenarioFixture : public DriverFixture {
 protected:
  void TearDown() override {
    // The driver stops first, so the gateway sees no half sequence.
    if (started_) Request(REQ_SHUTDOWN, nullptr);
    started_ = false;
    if (gateway_ != nullptr) gateway_->Stop();
    gateway_.reset();
    DriverFixture::TearDown();
  }

  // A gateway as the stories meet it. Two things keep every story
  // deterministic: the gateway takes 100 ms before it answers a poll (as a
  // real one does; the driver purges its input before every send, so an ENQ
  // that arrived in the same instant would race that purge), and its
  // keep-alive period is not a divisor of the driver's whole-second timings,
  // so a keep-alive never lands in the same virtual instant as a send.
  static gateway::Config GatewayConfig() {
    gateway::Config config;
    config.replyDelayMs = 100;
    config.keepAliveMs = 1100;
    return config;
  }

  // Starts the gateway on the far end of the line.
  gateway::Gateway &StartGateway(gateway::Config config = GatewayConfig()) {
    gateway_ = std::make_unique<gateway::Gateway>(std::move(config), Far());
    EXPECT_TRUE(gateway_->Start());
    return *gateway_;
  }

  // Declares a gate to the host and to the driver, as a host does; returns the
  // host's gate id, or 0 when the driver refused the address.
  uint32_t DeclareGate(const std::string &address, int gateType = 0, int instanceNumber = 1) {
    uint32_t id = tovpro::DeclareGate(instanceNumber, address, gateType);
    GateDefinition definition{};
    definition.addressString = address.c_str();
    definition.gateId = id;
    definition.gateType = gateType;
    return Request(REQ_DECLARE_GATE, &definition, instanceNumber) == RESULT_DONE ? id : 0;
  }

  double Value(uint32_t gateId) {
    double value = -1;
    EXPECT_TRUE(tovpro::GateValue(gateId, &value));
    return value;
  }

  // The texts the gateway received from the driver, in order.
  std::vector<std::string> ReceivedTexts() const {
    std::vector<std::string> texts;
    for (const gateway::ReceivedText &r : gateway_->Received()) texts.push_back(r.text);
    return texts;
  }

  std::unique_ptr<gateway::Gateway> gateway_;
};

}  // namespace tarvo::testing
