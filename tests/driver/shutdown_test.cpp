// Shutdown of a running instance whose worker thread is blocked on the line:
// with no read time-out a read waits for as long as the line is quiet, so
// shutdown has to wake it, and an instance whose thread cannot be ended must
// not go on looking alive.
#include <string>

#include "config/maps.h"
#include "driver_fixture.h"
#include "platform/sim/sim.h"

namespace tarvo::testing {
namespace {

// The unsolicited thread's pause before it unregisters the client.
constexpr uint64_t kUnregisterPauseMs = 1000;

class ShutdownTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    WriteFile("ruzEV901.INT", "STATION= 002:A Z\n");
    WriteFile("Config01.INT", "[ZoneM]\nBit0 = M0001\n");
  }

  // A running instance without read time-out, whose line watch has read
  // the first bytes of a frame that the far end never finishes.
  void StartBlockedOnTheLine(const std::string &frameStart) {
    PortConfig config{};
    std::strncpy(config.portName, "COM1", sizeof config.portName - 1);
    config.enable = 1;
    config.readTimeout = 0;  // no read time-out: a read waits for its count
    config.lineParams = LineParams{2400, 7, 2, 2};
    started_ = true;
    ASSERT_EQ(Request(REQ_COLD_START, &config), RESULT_DONE);
    world_->RunFor(1500);  // past the unsolicited thread's start pause
    uint32_t written = 0;
    ASSERT_TRUE(platform::SerialWrite(Far(), frameStart.data(),
                                      static_cast<uint32_t>(frameStart.size()), &written));
    // The line watch now waits in that read; the line still counts as alive,
    // as its last byte came less than 5000 ms ago.
    world_->RunFor(3000);
  }

  int DeclareBitGate() {
    GateDefinition definition{};
    definition.addressString = "W0021A2FZoneM";
    definition.gateId = 5;
    return Request(REQ_DECLARE_GATE, &definition);
  }
};

// SOH alone leaves the read of the frame's kind waiting; SOH 'T' and part of
// a telegram leave the read of its body waiting while a reception is marked.
TEST_F(ShutdownTest, WakesAReadThatWaitsForAFrameWhichNeverEnds) {
  for (const std::string &frameStart : {std::string("\x01"), std::string("\x01T1\x02W002")}) {
    SCOPED_TRACE(frameStart.size());
    StartBlockedOnTheLine(frameStart);
    const uint8_t clientId = Instance()->clientId;
    const CommReading alive = ReadComm();
    ASSERT_EQ(alive.result, RESULT_DONE);
    ASSERT_EQ(alive.words[1], 1);

    const uint64_t requestedAt = world_->Now();
    EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
    EXPECT_LE(world_->Now() - requestedAt, kUnregisterPauseMs + 50);
    DriverInstance *instance = Instance();
    EXPECT_EQ(instance->unsolicitedThread, nullptr);
    EXPECT_EQ(instance->runtime, nullptr);
    EXPECT_EQ(instance->mSections, nullptr);
    EXPECT_FALSE(tovpro::ClientRegistered(clientId));
    EXPECT_TRUE(Openable("COM1"));
    // The instance no longer answers as if it ran.
    const CommReading refused = ReadComm();
    EXPECT_EQ(refused.result, RESULT_NOT_SUPPORTED);
    EXPECT_EQ(refused.words[1], 0xABCD);
    EXPECT_EQ(DeclareBitGate(), RESULT_NOT_SUPPORTED);
    started_ = false;
  }
}

// When the port refuses to close, nothing wakes the blocked read: shutdown
// gives up after its bounded wait and reports the failure. The instance then
// admits no gate request, yet frees nothing the blocked thread still uses; a
// later shutdown, once the port closes, finishes the job.
TEST_F(ShutdownTest, AThreadThatDoesNotEndLeavesTheInstanceRefusingButNotFreed) {
  StartBlockedOnTheLine("\x01");
  const uint8_t clientId = Instance()->clientId;
  sim::InjectFault("COM1", sim::Fault::Close);

  const uint64_t requestedAt = world_->Now();
  EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_FAILED);
  EXPECT_LE(world_->Now() - requestedAt, 10000u);
  DriverInstance *instance = Instance();
  EXPECT_NE(instance->unsolicitedThread, nullptr);
  EXPECT_NE(instance->runtime, nullptr);
  EXPECT_NE(instance->mSections, nullptr);
  EXPECT_NE(instance->port.load(), nullptr);
  const CommReading refused = ReadComm();
  EXPECT_EQ(refused.result, RESULT_NOT_SUPPORTED);
  EXPECT_EQ(refused.words[1], 0xABCD);
  EXPECT_EQ(instance->commOk.load(), 0);
  EXPECT_EQ(DeclareBitGate(), RESULT_NOT_SUPPORTED);
  // Nor is the block started again over its running thread.
  EXPECT_EQ(ColdStart(), RESULT_FAILED);
  EXPECT_EQ(instance->runtime->stopping.load(), 1);

  const uint64_t retriedAt = world_->Now();
  EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
  EXPECT_LE(world_->Now() - retriedAt, kUnregisterPauseMs + 50);
  EXPECT_EQ(instance->unsolicitedThread, nullptr);
  EXPECT_EQ(instance->runtime, nullptr);
  EXPECT_EQ(instance->mSections, nullptr);
  EXPECT_FALSE(tovpro::ClientRegistered(clientId));
  EXPECT_TRUE(Openable("COM1"));
  // Only now may it start again.
  ASSERT_EQ(ColdStart(), RESULT_DONE);
  EXPECT_EQ(DeclareBitGate(), RESULT_DONE);
}

}  // namespace
}  // namespace tarvo::testing
