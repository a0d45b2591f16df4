// Stories of the serial line: the gateway falling silent and coming back,
// port requests while the driver polls, and shutdown in the middle of a
// sequence.
//
// The lines here run at the installation's 2400 baud, so every byte takes its
// time on the wire. On a line without transmission time a frame and the
// gateway's next frame would land in the same instant, and the purge that
// precedes each of the driver's sends would race the reader for them.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "scenario_fixture.h"

namespace tarvo::testing {
namespace {

using ::testing::ElementsAre;

constexpr uint32_t kBaud = 2400;
constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kEnq = 0x05;

// The gateway's keep-alive period, in phase with the driver's whole-second
// pauses: keep-alives land in the very instants of the driver's sends.
constexpr uint32_t kKeepAliveMs = 1000;

constexpr uint64_t kPollingTimeMs = 30000;

// Time until the last of n bytes written at once on an idle wire has arrived:
// 10 bits a byte, rounded up to the next whole millisecond.
constexpr uint64_t WireMs(uint64_t n) {
  return (n * 10 * 1000 + kBaud - 1) / kBaud;
}

// One write on a line end. Both the driver and the gateway write every frame
// (a control character, a LinkReset, a telegram) in one piece.
struct WrittenFrame {
  uint64_t timeMs;
  std::vector<uint8_t> bytes;
};

std::vector<WrittenFrame> FramesWritten(platform::Handle port) {
  const std::vector<uint8_t> bytes = sim::WrittenBytes(port);
  std::vector<WrittenFrame> frames;
  std::size_t at = 0;
  for (uint64_t time : sim::WriteTimes(port)) {
    if (at >= bytes.size()) break;
    std::size_t size = 1;
    if (bytes[at] == kSoh && at + 1 < bytes.size()) size = bytes[at + 1] == 'T' ? 19 : 6;
    size = std::min(size, bytes.size() - at);
    frames.push_back(
        {time, std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + size))});
    at += size;
  }
  return frames;
}

std::vector<uint64_t> EnqTimesFrom(platform::Handle port, uint64_t fromMs) {
  std::vector<uint64_t> times;
  for (const WrittenFrame &frame : FramesWritten(port)) {
    if (frame.timeMs >= fromMs && frame.bytes == std::vector<uint8_t>{kEnq}) {
      times.push_back(frame.timeMs);
    }
  }
  return times;
}

// When the last byte the gateway has written so far reached the driver; the
// gateway's last write must have found the wire idle.
uint64_t LastArrivalFrom(platform::Handle gatewayPort) {
  const std::vector<WrittenFrame> frames = FramesWritten(gatewayPort);
  if (frames.empty()) return 0;
  return frames.back().timeMs + WireMs(frames.back().bytes.size());
}

std::vector<std::string> TextsFrom(const std::vector<gateway::ReceivedText> &received,
                                   uint64_t fromMs) {
  std::vector<std::string> texts;
  for (const gateway::ReceivedText &r : received) {
    if (r.timeMs >= fromMs) texts.push_back(r.text);
  }
  return texts;
}

std::size_t CountOf(const std::vector<std::string> &lines, const std::string &line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class LineStoryTest : public ScenarioFixture {
 protected:
  void SetUp() override {
    ScenarioFixture::SetUp();
    world_->CreateLinePair("COM3", "GW3", kBaud);
    world_->CreateLinePair("COM4", "GW4", kBaud);
    WriteFile("ruzEV901.INT",
              "MK7022= 017\n"
              "POLLING_TIME=30\n"
              "STATION= 002:A Z\n"
              "STATION= 003:C W\n");
    WriteFile("Config01.INT",
              "[Zone M]\n"
              "Bit0 = M0001\n"
              "[Cmd C]\n"
              "Bit0 = Q0001\n");
  }

  void TearDown() override {
    // The driver stops before either gateway, so neither sees half a sequence.
    if (started_) Request(REQ_SHUTDOWN, nullptr);
    started_ = false;
    if (second_ != nullptr) second_->Stop();
    second_.reset();
    ScenarioFixture::TearDown();
  }

  static gateway::Config LineConfig() {
    gateway::Config config;
    config.keepAliveMs = kKeepAliveMs;
    return config;
  }

  gateway::Gateway &StartGatewayOn(const std::string &device,
                                   gateway::Config config = LineConfig()) {
    gateway_ = std::make_unique<gateway::Gateway>(std::move(config), device);
    EXPECT_TRUE(gateway_->Start());
    return *gateway_;
  }

  int ChangePort(const char *name, LineParams params) {
    PortChange change{};
    std::strncpy(change.portName, name, sizeof change.portName - 1);
    change.lineParams = params;
    return Request(REQ_CHANGE_PORT, &change);
  }

  bool CycleDone() { return Instance()->pollPending.load() == 0; }

  std::unique_ptr<gateway::Gateway> second_;
  std::atomic<bool> silencedOnce_{false};
};

TEST_F(LineStoryTest, SilenceLosesTheLineAndItsReturnStartsAFreshCycle) {
  ASSERT_EQ(ColdStart("COM3"), RESULT_DONE);
  StartGatewayOn("GW3");
  const uint32_t zoneZ = DeclareGate("Z0020000ZoneM");
  const uint32_t zoneW = DeclareGate("W0031234ZoneM");
  const uint32_t command = DeclareGate("Z0020000CmdC");
  const uint32_t sensor = DeclareGate("0031234");
  ASSERT_NE(zoneZ, 0u);
  ASSERT_NE(zoneW, 0u);
  ASSERT_NE(command, 0u);
  ASSERT_NE(sensor, 0u);
  ASSERT_LT(zoneZ, zoneW);

  ASSERT_TRUE(world_->RunUntil([&] { return CycleDone(); }, 120000));
  // Left idle, the line carries only the gateway's keep-alives.
  world_->RunFor(3000);
  CommReading alive = ReadComm();
  EXPECT_EQ(alive.result, RESULT_DONE);
  EXPECT_EQ(alive.words[0], 0xABCD);
  EXPECT_EQ(alive.words[1], 1);

  ASSERT_TRUE(tovpro::SetGateValue(zoneZ, 5));
  ASSERT_TRUE(tovpro::SetGateValue(zoneW, 9));
  ASSERT_TRUE(tovpro::SetGateValue(command, 3));
  ASSERT_TRUE(tovpro::SetGateValue(sensor, 7));
  const std::size_t writesBefore = tovpro::GateWrites().size();

  gateway_->SetSilent(true);
  const uint64_t silentAt = world_->Now();
  const uint64_t lastByte = LastArrivalFrom(gateway_->Port());
  ASSERT_LE(lastByte, silentAt);

  ASSERT_TRUE(world_->RunUntil([&] { return Instance()->commOk.load() == 0; }, 10000));
  EXPECT_EQ(world_->Now(), lastByte + kLineLostAfterMs);

  tovpro::ClearCapturedLog();
  CommReading lost = ReadComm();
  EXPECT_EQ(lost.result, RESULT_FAILED);
  EXPECT_EQ(lost.words[0], 0xABCD);
  EXPECT_EQ(lost.words[1], 0);
  EXPECT_THAT(LogTexts(), ElementsAre("RUZEV9>Communication Error !! "));
  // Every such read reports it again.
  EXPECT_EQ(ReadComm().result, RESULT_FAILED);
  EXPECT_EQ(CountOf(LogTexts(), "RUZEV9>Communication Error !! "), 2u);

  // A lost line arms the reset; the gates keep their values until the line comes back.
  world_->RunFor(20000);
  EXPECT_EQ(Value(zoneZ), 5);
  EXPECT_EQ(Value(zoneW), 9);
  EXPECT_EQ(tovpro::GateWrites().size(), writesBefore);
  EXPECT_TRUE(EnqTimesFrom(Instance()->port.load(), silentAt).empty());
  EXPECT_EQ(Instance()->pollPending.load(), 1);
  EXPECT_EQ(Instance()->pollTimerArmed.load(), 1);
  EXPECT_EQ(Instance()->gateResetPending.load(), 1);

  const std::size_t receivedBefore = gateway_->Received().size();
  const uint64_t resumedAt = world_->Now();
  gateway_->SetSilent(false);
  ASSERT_TRUE(world_->RunUntil([&] { return Instance()->commOk.load() == 1; }, 5000));
  const uint64_t lineBack = world_->Now();
  // The first byte of the gateway's first frame after the silence brings it back.
  const std::vector<WrittenFrame> gatewayFrames = FramesWritten(gateway_->Port());
  auto firstAfter = std::find_if(gatewayFrames.begin(), gatewayFrames.end(),
                                 [&](const WrittenFrame &f) { return f.timeMs >= resumedAt; });
  ASSERT_NE(firstAfter, gatewayFrames.end());
  EXPECT_EQ(lineBack, firstAfter->timeMs + WireMs(1));
  EXPECT_EQ(ReadComm().result, RESULT_DONE);

  // The bytes that bring it back reset the bit gates, before anything they
  // carry is analysed: only the bit gates, in ascending gate-id order.
  EXPECT_EQ(Value(zoneZ), 0);
  EXPECT_EQ(Value(zoneW), 0);
  std::vector<tovpro::GateWrite> writes = tovpro::GateWrites();
  ASSERT_EQ(writes.size(), writesBefore + 2);
  EXPECT_EQ(writes[writesBefore].gateId, zoneZ);
  EXPECT_EQ(writes[writesBefore].value, 0.0);
  EXPECT_EQ(writes[writesBefore + 1].gateId, zoneW);
  EXPECT_EQ(writes[writesBefore + 1].value, 0.0);
  EXPECT_EQ(Value(command), 3);
  EXPECT_EQ(Value(sensor), 7);
  EXPECT_EQ(Instance()->gateResetPending.load(), 0);

  ASSERT_TRUE(world_->RunUntil([&] { return CycleDone(); }, 120000));
  // The cycle's steps reset nothing more.
  EXPECT_EQ(tovpro::GateWrites().size(), writesBefore + 2);
  EXPECT_EQ(gateway_->Received().size(), receivedBefore + 4);
  EXPECT_THAT(TextsFrom(gateway_->Received(), resumedAt),
              ElementsAre("Z0020000R5355", "Z0020000R5352", "W0030000R5355", "W0030000R5352"));
  std::vector<uint64_t> enqs = EnqTimesFrom(Instance()->port.load(), lineBack);
  ASSERT_FALSE(enqs.empty());
  EXPECT_THAT(enqs[0], AtOrPurgesAfter(lineBack + kPollingTimeMs + kPauseBeforeEnqMs, 1));
  for (const gateway::SentTelegram &sent : gateway_->Sent()) {
    EXPECT_EQ(sent.outcome, gateway::SendOutcome::Delivered) << sent.text;
  }
}

TEST_F(LineStoryTest, StepsPostedWhileTheLineIsLostWaitForItsReturn) {
  WriteFile("ruzEV901.INT",
            "MK7022= 017\n"
            "POLLING_TIME=30\n"
            "STATION= 002:A ZL\n"
            "STATION= 003:C W\n");
  ASSERT_EQ(ColdStart("COM3"), RESULT_DONE);
  gateway::Config config = LineConfig();
  // The gateway falls silent the moment the first L poll of 002 reaches it:
  // that telegram is never acknowledged.
  config.onReceived = [this](const gateway::ReceivedText &r) {
    if (r.text == "L0020000R5355" && !silencedOnce_.exchange(true)) gateway_->SetSilent(true);
  };
  gateway::Gateway *gw = &StartGatewayOn("GW3", std::move(config));
  const uint32_t zoneL = DeclareGate("L0021234ZoneM");
  ASSERT_NE(zoneL, 0u);

  // The first bytes have reset the gates, as cold start left pending.
  ASSERT_TRUE(world_->RunUntil([&] { return Instance()->linkBusy.load() == 1; }, 60000));
  ASSERT_TRUE(tovpro::SetGateValue(zoneL, 6));

  ASSERT_TRUE(world_->RunUntil([&] { return Instance()->commOk.load() == 0; }, 120000));
  const uint64_t lostAt = world_->Now();
  EXPECT_EQ(lostAt, LastArrivalFrom(gw->Port()) + kLineLostAfterMs);
  // Station 002 keeps its place in the cycle but starts again from its first type.
  EXPECT_EQ(Instance()->pollIndex, 0);
  EXPECT_EQ(Instance()->stations[0].pollTypeIndex.load(), 0);

  // The step that was under way gives up on its missing ACK and posts the next
  // one, which stays queued: nothing goes on the line for the rest of the silence.
  world_->RunFor(60000);
  const platform::Handle port = Instance()->port.load();
  std::vector<uint64_t> enqs = EnqTimesFrom(port, lostAt);
  ASSERT_EQ(enqs.size(), 1u);
  EXPECT_LT(enqs[0], lostAt + kPauseBeforeEnqMs);
  for (const WrittenFrame &frame : FramesWritten(port)) {
    EXPECT_LE(frame.timeMs, enqs[0]) << "driver wrote during the silence";
  }
  EXPECT_EQ(Value(zoneL), 6);

  const uint64_t resumedAt = world_->Now();
  gw->SetSilent(false);
  ASSERT_TRUE(world_->RunUntil([&] { return Instance()->commOk.load() == 1; }, 5000));
  const uint64_t lineBack = world_->Now();
  // The bytes that bring the line back reset the gates the lost line asked
  // for; the queued step runs at once, before pollingTime has passed, and
  // polls 002 from Z again.
  EXPECT_EQ(Value(zoneL), 0);
  ASSERT_TRUE(world_->RunUntil([&] { return CycleDone(); }, 120000));
  EXPECT_LT(world_->Now(), lineBack + kPollingTimeMs);
  EXPECT_THAT(EnqTimesFrom(port, lineBack).front(),
              AtOrPurgesAfter(lineBack + kPauseBeforeEnqMs, 1));
  EXPECT_THAT(TextsFrom(gw->Received(), resumedAt),
              ElementsAre("Z0020000R5355", "Z0020000R5352", "L0020000R5355", "L0020000R5352",
                          "W0030000R5355", "W0030000R5352"));

  // The polling thread's own step, pollingTime after the return, finds the
  // cycle done and sends nothing.
  const std::size_t polled = gw->Received().size();
  world_->RunFor(kPollingTimeMs + 30000);
  EXPECT_EQ(gw->Received().size(), polled);
  EXPECT_EQ(Instance()->pollPending.load(), 0);
}

TEST_F(LineStoryTest, CloseAndReopenWhilePollingResumesTheCycle) {
  ASSERT_EQ(ColdStart("COM3"), RESULT_DONE);
  StartGatewayOn("GW3");
  ASSERT_TRUE(world_->RunUntil([&] { return Instance()->linkBusy.load() == 1; }, 60000));
  world_->RunFor(2500);  // in the middle of the first Z poll of 002
  ASSERT_FALSE(gateway_->Received().empty());

  EXPECT_EQ(Request(REQ_PURGE_INPUT, nullptr), RESULT_DONE);
  const platform::Handle first = Instance()->port.load();
  ASSERT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
  const uint64_t closedAt = world_->Now();
  EXPECT_EQ(Instance()->port.load(), nullptr);
  EXPECT_EQ(Instance()->portActive, 1);
  // With no port open these requests have nothing to do.
  EXPECT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
  EXPECT_EQ(Request(REQ_PURGE_INPUT, nullptr), RESULT_DONE);

  // The sequence under way fails, and without a port the line is soon lost.
  ASSERT_TRUE(world_->RunUntil([&] { return Instance()->commOk.load() == 0; }, 10000));
  world_->RunFor(10000);
  const std::size_t receivedWhileClosed = gateway_->Received().size();
  for (const WrittenFrame &frame : FramesWritten(first)) EXPECT_LE(frame.timeMs, closedAt);

  ASSERT_EQ(Request(REQ_OPEN_PORT, nullptr), RESULT_DONE);
  const platform::Handle reopened = Instance()->port.load();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(Instance()->portActive, 1);
  // The reopened port keeps the read time-out of the open, not the host's.
  platform::SerialTimeouts timeouts;
  ASSERT_TRUE(sim::LastTimeouts("COM3", &timeouts));
  EXPECT_EQ(timeouts.readTotalConstant, 1000u);

  const uint64_t reopenedAt = world_->Now();
  ASSERT_TRUE(world_->RunUntil([&] { return Instance()->commOk.load() == 1; }, 5000));
  ASSERT_TRUE(world_->RunUntil([&] { return CycleDone(); }, 120000));
  EXPECT_EQ(gateway_->Received().size(), receivedWhileClosed + 4);
  // The cut poll of 002 is repeated whole; then 003 follows.
  EXPECT_THAT(TextsFrom(gateway_->Received(), reopenedAt),
              ElementsAre("Z0020000R5355", "Z0020000R5352", "W0030000R5355", "W0030000R5352"));
  EXPECT_FALSE(EnqTimesFrom(reopened, reopenedAt).empty());
  EXPECT_EQ(Instance()->commOk.load(), 1);
}

TEST_F(LineStoryTest, ChangePortWhilePollingMovesTheTrafficToTheNewLine) {
  ASSERT_EQ(ColdStart("COM3"), RESULT_DONE);
  StartGatewayOn("GW3");
  second_ = std::make_unique<gateway::Gateway>(LineConfig(), "GW4");
  ASSERT_TRUE(second_->Start());
  const uint32_t sensor = DeclareGate("0041234");
  ASSERT_NE(sensor, 0u);

  // The second exchange of 002's Z poll reaches the first gateway; its ACK is on the wire.
  ASSERT_TRUE(world_->RunUntil(
      [&] {
        std::vector<gateway::ReceivedText> r = gateway_->Received();
        return !r.empty() && r.back().text == "Z0020000R5352";
      },
      60000));
  const platform::Handle first = Instance()->port.load();
  const std::size_t firstReceived = gateway_->Received().size();
  const uint64_t changedAt = world_->Now();

  // A zero baud rate changes only the name.
  ASSERT_EQ(ChangePort("COM4", LineParams{0, 8, 0, 0}), RESULT_DONE);
  const platform::Handle second = Instance()->port.load();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_STREQ(Instance()->portSettings.portName, "COM4");
  EXPECT_EQ(Instance()->portSettings.lineParams.baudRate, 2400);
  EXPECT_EQ(Instance()->portSettings.lineParams.dataBits, 7);
  EXPECT_EQ(Instance()->portSettings.lineParams.stopBits, 2);
  EXPECT_EQ(Instance()->portSettings.lineParams.parity, 2);
  platform::SerialState state;
  ASSERT_TRUE(sim::LastState("COM4", &state));
  EXPECT_EQ(state.baudRate, 2400u);
  EXPECT_EQ(state.dataBits, 7);
  EXPECT_EQ(state.stopBits, 2);
  EXPECT_EQ(state.parity, 2);
  platform::SerialTimeouts timeouts;
  ASSERT_TRUE(sim::LastTimeouts("COM4", &timeouts));
  EXPECT_EQ(timeouts.readTotalConstant, 40u);
  // The old device is free again.
  platform::Handle probe = platform::SerialOpen("COM3");
  EXPECT_NE(probe, nullptr);
  if (probe != nullptr) platform::SerialClose(probe);

  // The poll whose last ACK was lost with the old line is repeated whole on the new one.
  ASSERT_TRUE(world_->RunUntil([&] { return CycleDone(); }, 120000));
  EXPECT_THAT(TextsFrom(second_->Received(), changedAt),
              ElementsAre("Z0020000R5355", "Z0020000R5352", "W0030000R5355", "W0030000R5352"));
  EXPECT_EQ(gateway_->Received().size(), firstReceived);
  for (const WrittenFrame &frame : FramesWritten(first)) EXPECT_LE(frame.timeMs, changedAt);
  EXPECT_EQ(Instance()->commOk.load(), 1);

  // The same name again while it is open: the second open fails, the stored
  // parameters change, and the open handle stays and keeps working.
  ASSERT_EQ(ChangePort("COM4", LineParams{9600, 8, 0, 1}), RESULT_FAILED);
  EXPECT_EQ(Instance()->port.load(), second);
  EXPECT_EQ(Instance()->portSettings.lineParams.baudRate, 9600);
  EXPECT_EQ(Instance()->portSettings.lineParams.dataBits, 8);
  EXPECT_EQ(Instance()->portSettings.lineParams.stopBits, 0);
  EXPECT_EQ(Instance()->portSettings.lineParams.parity, 1);
  ASSERT_TRUE(sim::LastState("COM4", &state));
  EXPECT_EQ(state.baudRate, 2400u);

  const std::size_t sentBefore = second_->Sent().size();
  ASSERT_TRUE(second_->QueueTelegram("W0041234M0057"));
  ASSERT_TRUE(world_->RunUntil([&] { return second_->Sent().size() > sentBefore; }, 20000));
  const gateway::SentTelegram sent = second_->Sent().back();
  EXPECT_EQ(sent.text, "W0041234M0057");
  EXPECT_EQ(sent.outcome, gateway::SendOutcome::Delivered);
  EXPECT_EQ(Value(sensor), 6);
  world_->RunFor(10000);
  EXPECT_EQ(Instance()->commOk.load(), 1);
}

enum class ShutdownPhase { PollingPause, AckWait, ReplyWait };

struct ShutdownCase {
  const char *name;
  ShutdownPhase phase;
};

class ShutdownStoryTest : public LineStoryTest,
                          public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownStoryTest, EndsPromptlyAndCleanly) {
  const ShutdownPhase phase = GetParam().phase;
  ASSERT_EQ(ColdStart("COM3"), RESULT_DONE);
  gateway::Config config = LineConfig();
  // Station 002 never answers its poll, so the driver waits out the reply time.
  if (phase == ShutdownPhase::ReplyWait) config.replyCodes["002"] = "";
  StartGatewayOn("GW3", std::move(config));
  const uint8_t clientId = Instance()->clientId;
  ASSERT_TRUE(tovpro::ClientRegistered(clientId));

  switch (phase) {
    case ShutdownPhase::PollingPause:
      // The first bytes have come; the polling thread waits pollingTime.
      world_->RunFor(5000);
      ASSERT_EQ(Instance()->pollTimerArmed.load(), 1);
      break;
    case ShutdownPhase::AckWait:
      ASSERT_TRUE(world_->RunUntil([&] { return Instance()->linkBusy.load() == 1; }, 60000));
      gateway_->DropAcks(1000);
      world_->RunFor(kPauseBeforeEnqMs + 1000);  // the ENQ went out 1000 ms ago
      break;
    case ShutdownPhase::ReplyWait:
      ASSERT_TRUE(world_->RunUntil([&] { return Instance()->linkBusy.load() == 1; }, 60000));
      ASSERT_TRUE(world_->RunUntil([&] { return Instance()->linkBusy.load() == 0; }, 20000));
      world_->RunFor(3000);  // of the 15 s reply wait
      break;
  }
  const platform::Handle port = Instance()->port.load();
  const std::vector<WrittenFrame> before = FramesWritten(port);
  if (phase == ShutdownPhase::AckWait) {
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back().bytes, std::vector<uint8_t>{kEnq});
    // Its purge may have spent a read on a keep-alive first.
    EXPECT_THAT(before.back().timeMs, AtOrPurgesAfter(world_->Now() - 1000, 1));
  }

  const uint64_t requestedAt = world_->Now();
  ASSERT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
  // The unsolicited thread's pause before unregistering, plus at most one of its
  // 50 ms input waits; no ACK wait, reply wait or pollingTime is waited out.
  const uint64_t took = world_->Now() - requestedAt;
  EXPECT_GE(took, 1000u);
  EXPECT_LE(took, 1050u);

  DriverInstance *instance = Instance();
  EXPECT_EQ(instance->unsolicitedThread, nullptr);
  EXPECT_EQ(instance->commThread, nullptr);
  EXPECT_EQ(instance->pollingThread, nullptr);
  EXPECT_EQ(instance->commEvent, nullptr);
  EXPECT_EQ(instance->ackEvent, nullptr);
  EXPECT_EQ(instance->port.load(), nullptr);
  EXPECT_FALSE(tovpro::ClientRegistered(clientId));
  std::vector<std::string> log = LogTexts();
  EXPECT_EQ(CountOf(log, "RuzEV9> : UNSOL_Thread ShutDown !"), 1u);
  EXPECT_EQ(log.back(), "RuzEV9> : UNSOL_Thread ShutDown !");
  // A sequence cut short sends nothing more: at most a LinkReset that answers
  // a keep-alive arriving before the line watch stops.
  const std::vector<WrittenFrame> after = FramesWritten(port);
  for (std::size_t i = before.size(); i < after.size(); ++i) {
    ASSERT_EQ(after[i].bytes.size(), 6u) << "frame sent during shutdown";
    EXPECT_EQ(after[i].bytes[1], 'L');
  }
  platform::Handle probe = platform::SerialOpen("COM3");
  EXPECT_NE(probe, nullptr) << "the port is still open";
  if (probe != nullptr) platform::SerialClose(probe);

  // A second shutdown finds nothing left to stop.
  const uint64_t secondAt = world_->Now();
  EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
  EXPECT_EQ(world_->Now(), secondAt);
  EXPECT_EQ(LogTexts().size(), log.size());
  // Gate requests are refused once the instance is down.
  EXPECT_EQ(ReadComm().result, RESULT_NOT_SUPPORTED);
}

INSTANTIATE_TEST_SUITE_P(Phases, ShutdownStoryTest,
                         ::testing::Values(ShutdownCase{"PollingPause",
                                                        ShutdownPhase::PollingPause},
                                           ShutdownCase{"AckWait", ShutdownPhase::AckWait},
                                           ShutdownCase{"ReplyWait", ShutdownPhase::ReplyWait}),
                         [](const ::testing::TestParamInfo<ShutdownCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tarvo::testing
