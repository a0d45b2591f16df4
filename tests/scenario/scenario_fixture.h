// A whole installation on virtual time: the driver with all three threads,
// the host stand-in, and the gateway simulator on the far end of the line.
#pragma once

#include <gmock/gmock.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "gateway.h"

namespace tarvo::testing {

// The driver's fixed timings, as the line shows them: the pause before each
// ENQ, and the silence after which the line counts as lost.
constexpr uint64_t kPauseBeforeEnqMs = 2000;
constexpr uint64_t kLineLostAfterMs = 5000;

// A send that opens a sequence first discards the input waiting; when a
// keep-alive landed in that instant, that is one read of 50 ms. So a time on
// the line may run late by that much for each sequence opened before it.
constexpr uint64_t kPurgeReadMs = 50;

// A virtual time no earlier than `expected` and no later than `sequences`
// purge reads after it.
MATCHER_P2(AtOrPurgesAfter, expected, sequences, "") {
  const uint64_t earliest = static_cast<uint64_t>(expected);
  const uint64_t latest = earliest + static_cast<uint64_t>(sequences) * kPurgeReadMs;
  *result_listener << "which is " << static_cast<int64_t>(arg - earliest) << " ms after "
                   << earliest;
  return arg >= earliest && arg <= latest;
}

class ScenarioFixture : public DriverFixture {
 protected:
  void TearDown() override {
    // A failed story is read from its line transcript.
    if (HasFailure() && gateway_ != nullptr) std::cerr << Transcript();
    // The driver stops first, so the gateway sees no half sequence.
    if (started_) Request(REQ_SHUTDOWN, nullptr);
    started_ = false;
    if (gateway_ != nullptr) gateway_->Stop();
    gateway_.reset();
    DriverFixture::TearDown();
  }

  // A gateway as the stories meet it: it answers at once and keeps the idle
  // line alive every second, in phase with the driver's whole-second pauses,
  // so its frames land in the very instant of the driver's sends. Stories
  // assert only what holds in every order of the threads of one instant.
  static gateway::Config GatewayConfig() {
    gateway::Config config;
    config.replyDelayMs = 0;
    config.keepAliveMs = 1000;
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

  // What crossed the line, as the gateway saw it, and the driver's log.
  std::string Transcript() const {
    std::string out;
    for (const gateway::ReceivedText &r : gateway_->Received()) {
      out += "  " + std::to_string(r.timeMs) + " driver sent " + r.text +
             (r.valid ? "" : " (invalid)") + "\n";
    }
    for (const gateway::SentTelegram &s : gateway_->Sent()) {
      out += "  " + std::to_string(s.startMs) + "-" + std::to_string(s.endMs) + " gateway sent " +
             s.text + ": " + gateway::OutcomeName(s.outcome) + ", " + std::to_string(s.repeats) +
             " repeats\n";
    }
    for (const std::string &line : LogTexts()) out += "  log: " + line + "\n";
    return out;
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
