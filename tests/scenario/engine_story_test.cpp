// Stories of the comm engine under real timing: a gateway that answers at
// once and keeps the line alive every second, whatever the phase of the
// driver's own pauses. The line watch while a poll cycle is due, the reset
// of the bit gates when the line comes back, host writes while a station's
// reply is awaited, and host calls made while the host holds a lock of its own.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/seam_thread.h"
#include "engine/threads.h"
#include "scenario_fixture.h"

namespace tarvo::testing {
namespace {

using ::testing::ElementsAre;

constexpr uint64_t kPollingTimeMs = 30000;

class EngineStoryTest : public ScenarioFixture {
 protected:
  void StartDriver(const std::string &init, const std::string &config) {
    WriteFile("ruzEV901.INT", init);
    WriteFile("Config01.INT", config);
    ASSERT_EQ(ColdStart(), RESULT_DONE);
  }

  int32_t DeclareKind(const std::string &address, int gateType) {
    GateDefinition definition{};
    definition.addressString = address.c_str();
    definition.gateId = tovpro::DeclareGate(1, address, gateType);
    definition.gateType = gateType;
    EXPECT_EQ(Request(REQ_DECLARE_GATE, &definition), RESULT_DONE) << address;
    return definition.addressKind;
  }

  int WriteTime(int32_t kind, const char *text) {
    char value[14] = {};
    std::snprintf(value, sizeof value, "%s", text);
    GateAccess access{};
    access.addressString = "TIME";
    access.addressKind = kind;
    access.value = value;
    return Request(REQ_WRITE_GATE, &access);
  }

  // The line has no transmission time: a byte the gateway writes is there at once.
  uint64_t LastGatewayByte() {
    const std::vector<uint64_t> times = sim::WriteTimes(Far());
    return times.empty() ? 0 : times.back();
  }

  // Runs until the first step of a cycle has begun; returns when.
  uint64_t FirstStepAt() {
    EXPECT_TRUE(
        world_->RunUntil([&] { return Instance()->pollTimerArmed.load() == 0; }, 2 * 60000));
    return world_->Now();
  }

  // Bytes the driver wrote after fromMs.
  std::size_t DriverWritesAfter(uint64_t fromMs) {
    const std::vector<uint64_t> times = sim::WriteTimes(Instance()->port.load());
    return static_cast<std::size_t>(
        std::count_if(times.begin(), times.end(), [&](uint64_t t) { return t > fromMs; }));
  }

  std::vector<std::string> TextsFrom(uint64_t fromMs) const {
    std::vector<std::string> texts;
    for (const gateway::ReceivedText &r : gateway_->Received()) {
      if (r.timeMs >= fromMs) texts.push_back(r.text);
    }
    return texts;
  }

  std::vector<double> WritesTo(uint32_t gateId, std::size_t from) const {
    std::vector<double> values;
    const std::vector<tovpro::GateWrite> writes = tovpro::GateWrites();
    for (std::size_t i = from; i < writes.size(); ++i) {
      if (writes[i].gateId == gateId) values.push_back(writes[i].value);
    }
    return values;
  }

  bool CycleDone() { return Instance()->pollPending.load() == 0; }

  // Silences the gateway and runs until the driver has lost the line.
  void LoseTheLine() {
    gateway_->SetSilent(true);
    const uint64_t lastByte = LastGatewayByte();
    ASSERT_TRUE(world_->RunUntil([&] { return Instance()->commOk.load() == 0; }, 10000));
    EXPECT_EQ(world_->Now(), lastByte + kLineLostAfterMs);
  }

  // Lets the gateway speak again and runs until the driver sees it; returns when.
  uint64_t BringTheLineBack() {
    gateway_->SetSilent(false);
    EXPECT_TRUE(world_->RunUntil([&] { return Instance()->commOk.load() == 1; }, 5000));
    return world_->Now();
  }
};

// Where the line comes to life: its first bytes after cold start, or its
// return after a silence that lost it.
struct ActivityCase {
  const char *name;
  bool afterLoss;
};

const ActivityCase kActivityCases[] = {{"FirstBytesAfterColdStart", false},
                                       {"ReturnAfterALoss", true}};

std::string ActivityCaseName(const ::testing::TestParamInfo<ActivityCase> &info) {
  return info.param.name;
}

constexpr char kOneStation[] =
    "MK7022= 017\n"
    "POLLING_TIME=30\n"
    "STATION= 002:A Z\n";
constexpr char kZoneAndFault[] =
    "[ZoneM]\n"
    "Bit0 = M0001\n"
    "[FaultM]\n"
    "Bit2 = M0002\n";

// ---- the M-section pass and the gates the host holds ------------------------------

// The pass asks the host for a section's gate and remembers the ones it does
// not hold. A gate the host declares later, even one the driver refuses (the
// host holds it all the same), takes the next telegram's bits.
class LateSectionGateTest : public EngineStoryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LateSectionGateTest, TakesTheNextTelegramsBits) {
  const bool accepted = GetParam();
  StartDriver(kOneStation, kZoneAndFault);
  const uint32_t zone = DeclareGate("Z0020000ZoneM");
  ASSERT_NE(zone, 0u);
  StartGateway(GatewayConfig());
  // M0002 stands in FaultM only, whose gate the host does not hold yet.
  ASSERT_TRUE(gateway_->QueueTelegram("Z0020000M0002"));
  ASSERT_TRUE(gateway_->QueueTelegram("Z0020000M0002"));
  ASSERT_TRUE(world_->RunUntil([&] { return gateway_->Sent().size() == 2; }, 10000));

  const uint32_t fault = tovpro::DeclareGate(1, "Z0020000FaultM", 0);
  GateDefinition definition{};
  definition.addressString = "Z0020000FaultM";
  definition.gateId = fault;
  definition.gateType = accepted ? 0 : 99;  // 99: no gate type the driver takes
  ASSERT_EQ(Request(REQ_DECLARE_GATE, &definition), accepted ? RESULT_DONE : RESULT_NOT_SUPPORTED);
  ASSERT_TRUE(gateway_->QueueTelegram("Z0020000M0002"));
  ASSERT_TRUE(world_->RunUntil([&] { return gateway_->Sent().size() == 3; }, 10000));
  EXPECT_EQ(gateway_->Sent().back().outcome, gateway::SendOutcome::Delivered);
  EXPECT_EQ(Value(fault), 4);
  EXPECT_EQ(Value(zone), 0);
}

INSTANTIATE_TEST_SUITE_P(Declaration, LateSectionGateTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Accepted" : "Refused");
                         });

// ---- the line watch while a cycle is due ----------------------------------------

class PollingPauseTest : public EngineStoryTest,
                         public ::testing::WithParamInterface<ActivityCase> {};

TEST_P(PollingPauseTest, LineThatDiesWhileTheCycleIsDueIsLostAfterFiveSeconds) {
  StartDriver(kOneStation, kZoneAndFault);
  StartGateway(GatewayConfig());
  if (GetParam().afterLoss) {
    // A first cycle, then a silence that the idle line watch sees.
    ASSERT_TRUE(world_->RunUntil([&] { return CycleDone(); }, 120000));
    world_->RunFor(2500);
    LoseTheLine();
    BringTheLineBack();
  } else {
    ASSERT_TRUE(world_->RunUntil([&] { return !sim::WriteTimes(Far()).empty(); }, 5000));
  }
  // The line is alive and a cycle is due pollingTime from now.
  const uint64_t activeAt = world_->Now();
  ASSERT_EQ(Instance()->pollTimerArmed.load(), 1);
  ASSERT_EQ(Instance()->pollPending.load(), 1);

  // The line dies within that time: it is lost 5000 ms after its last byte,
  // and the host reads "COMM" as down.
  world_->RunFor(2500);
  LoseTheLine();
  if (HasFatalFailure()) return;
  const uint64_t lostAt = world_->Now();
  const CommReading lost = ReadComm();
  EXPECT_EQ(lost.result, RESULT_FAILED);
  EXPECT_EQ(lost.words[1], 0);

  // No cycle starts over the dead line, however long it stays silent.
  world_->RunFor(activeAt + 2 * kPollingTimeMs - world_->Now());
  EXPECT_EQ(DriverWritesAfter(lostAt), 0u);
  EXPECT_EQ(Instance()->commOk.load(), 0);
  EXPECT_EQ(Instance()->pollTimerArmed.load(), 1);

  // The cycle starts pollingTime after the line's return.
  const uint64_t lineBack = BringTheLineBack();
  const CommReading back = ReadComm();
  EXPECT_EQ(back.result, RESULT_DONE);
  EXPECT_EQ(back.words[1], 1);
  EXPECT_EQ(FirstStepAt(), lineBack + kPollingTimeMs);
  ASSERT_TRUE(world_->RunUntil([&] { return CycleDone(); }, 120000));
  EXPECT_THAT(TextsFrom(lineBack), ElementsAre("Z0020000R5355", "Z0020000R5352"));
}

TEST_F(EngineStoryTest, FlappingLineIsLostEachTimeItFallsSilent) {
  StartDriver(kOneStation, kZoneAndFault);
  StartGateway(GatewayConfig());
  // Up for 2.5 s, then silent for 6 s, four times over: every silence is a
  // loss, although each return arms a cycle that is due only after pollingTime.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    world_->RunFor(2500);
    EXPECT_EQ(Instance()->commOk.load(), 1);
    LoseTheLine();
    if (HasFatalFailure()) return;
    world_->RunFor(1000);
    BringTheLineBack();
  }
  EXPECT_TRUE(gateway_->Received().empty());
  // Once the line stays, the cycle follows pollingTime after its last return.
  const uint64_t lineBack = world_->Now();
  EXPECT_EQ(FirstStepAt(), lineBack + kPollingTimeMs);
  ASSERT_TRUE(world_->RunUntil([&] { return CycleDone(); }, 120000));
  EXPECT_THAT(TextsFrom(lineBack), ElementsAre("Z0020000R5355", "Z0020000R5352"));
}

INSTANTIATE_TEST_SUITE_P(Activity, PollingPauseTest, ::testing::ValuesIn(kActivityCases),
                         ActivityCaseName);

// While the line is up and a cycle start is timed (or no start is armed),
// the line watch no longer tells the polling thread of every frame: it leaves
// the bytes' time for the polling thread to find at its deadline. A gateway
// whose keep-alive comes every 5000 ms puts its bytes in the very instant
// that deadline runs out, again and again: the polling thread may mark the
// line lost and start to want each frame while the line watch takes the
// bytes. Whichever of the two sees the other first, the line
// is alive again at once, never only at the next deadline 5000 ms later.
// Several schedules, each passing the turn at half of all seam calls.
class KeepAliveAtTheDeadlineTest : public EngineStoryTest,
                                   public ::testing::WithParamInterface<uint64_t> {
 protected:
  std::unique_ptr<sim::World> MakeWorld() override {
    return std::make_unique<sim::World>(
        sim::WorldOptions{.seed = GetParam(), .preemptPercent = 50});
  }
};

TEST_P(KeepAliveAtTheDeadlineTest, LeavesTheLineDownNoLongerThanAnInstant) {
  StartDriver(kOneStation, kZoneAndFault);
  gateway::Config config = GatewayConfig();
  config.keepAliveMs = kLineLostAfterMs;
  StartGateway(config);
  world_->RunFor(2000);
  // Looked at every 10 ms for 20 keep-alives: down in two looks in a row
  // would be a loss left standing.
  int downLooks = 0;
  uint64_t downAt = 0;
  for (int look = 0; look < 10000; ++look) {
    world_->RunFor(10);
    if (Instance()->commOk.load() == 1) {
      downLooks = 0;
      continue;
    }
    if (downLooks++ == 0) downAt = world_->Now();
    ASSERT_LT(downLooks, 2) << "the line counts as lost since " << downAt
                            << " although the gateway's keep-alive came then";
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, KeepAliveAtTheDeadlineTest, ::testing::Range<uint64_t>(1, 9));

// ---- the reset of the bit gates -------------------------------------------------

class GateResetTest : public EngineStoryTest, public ::testing::WithParamInterface<ActivityCase> {};

TEST_P(GateResetTest, HappensWhenTheLineComesToLifeAndSparesWhatArrivesAfter) {
  StartDriver(kOneStation, kZoneAndFault);
  const uint32_t zone = DeclareGate("Z0020000ZoneM");
  const uint32_t fault = DeclareGate("Z0020000FaultM");
  ASSERT_NE(zone, 0u);
  ASSERT_NE(fault, 0u);
  ASSERT_LT(zone, fault);
  StartGateway(GatewayConfig());

  std::size_t writesBefore = 0;
  if (GetParam().afterLoss) {
    ASSERT_TRUE(world_->RunUntil([&] { return CycleDone(); }, 120000));
    // An alarm of the old line, then a silence; the alarm shows while the line is lost.
    ASSERT_TRUE(gateway_->QueueTelegram("Z0020000M0001"));
    ASSERT_TRUE(world_->RunUntil([&] { return Value(zone) == 1; }, 10000));
    world_->RunFor(2500);
    LoseTheLine();
    if (HasFatalFailure()) return;
    world_->RunFor(10000);
    EXPECT_EQ(Value(zone), 1);
    EXPECT_EQ(Instance()->gateResetPending.load(), 1);
    // The first thing the gateway sends when it speaks again is a new alarm.
    ASSERT_TRUE(gateway_->QueueTelegram("Z0020000M0002"));
    writesBefore = tovpro::GateWrites().size();
    const std::size_t sent = gateway_->Sent().size();
    BringTheLineBack();
    ASSERT_TRUE(world_->RunUntil([&] { return gateway_->Sent().size() > sent; }, 10000));
  } else {
    // A value the host kept from before the driver started; the first bytes
    // come 1 s after the start, a new alarm 5 s after it.
    ASSERT_TRUE(tovpro::SetGateValue(zone, 1));
    writesBefore = tovpro::GateWrites().size();
    world_->RunFor(5000);
    ASSERT_TRUE(gateway_->QueueTelegram("Z0020000M0002"));
    ASSERT_TRUE(world_->RunUntil([&] { return !gateway_->Sent().empty(); }, 10000));
  }
  EXPECT_EQ(gateway_->Sent().back().outcome, gateway::SendOutcome::Delivered);
  // Every bit gate was reset once, in gate-id order, before the new alarm set its bit.
  EXPECT_THAT(WritesTo(zone, writesBefore), ElementsAre(0));
  EXPECT_THAT(WritesTo(fault, writesBefore), ElementsAre(0, 4));
  const std::vector<tovpro::GateWrite> writes = tovpro::GateWrites();
  ASSERT_EQ(writes.size(), writesBefore + 3);
  EXPECT_EQ(writes[writesBefore].gateId, zone);
  EXPECT_EQ(writes[writesBefore + 1].gateId, fault);
  // No second reset waits (the mark may still show bytes the polling thread
  // has not looked at: the line was up and nothing needed them at once).
  EXPECT_NE(Instance()->gateResetPending.load(), tarvo::kGateResetPending);

  // The cycle's steps reset nothing: the alarm still shows after the cycle.
  const uint64_t from = world_->Now();
  ASSERT_TRUE(world_->RunUntil([&] { return CycleDone(); }, 120000));
  EXPECT_THAT(TextsFrom(from), ElementsAre("Z0020000R5355", "Z0020000R5352"));
  EXPECT_EQ(Value(zone), 0);
  EXPECT_EQ(Value(fault), 4);
  EXPECT_EQ(tovpro::GateWrites().size(), writesBefore + 3);
}

INSTANTIATE_TEST_SUITE_P(Activity, GateResetTest, ::testing::ValuesIn(kActivityCases),
                         ActivityCaseName);

// A telegram whose second part comes more than 5000 ms after its first (a
// host read time-out longer than that lets the driver wait for it): the line
// counts as lost while the telegram is being read. The reset armed by that
// loss must come before the telegram's analysis, never after it: the gateway
// holds the alarm for delivered, so the host must show it.
struct StraddleCase {
  const char *name;
  uint32_t readTimeout;  // 10 ms units
  uint32_t gapMs;        // between the telegram's two parts
};

class TelegramAcrossALossTest : public EngineStoryTest,
                                public ::testing::WithParamInterface<StraddleCase> {};

TEST_P(TelegramAcrossALossTest, ItsAlarmIsNotWipedByTheResetOfThatLoss) {
  const StraddleCase &c = GetParam();
  WriteFile("ruzEV901.INT",
            "MK7022= 017\n"
            "POLLING_TIME=1000\n"
            "STATION= 002:A Z\n");
  WriteFile("Config01.INT", kZoneAndFault);
  PortConfig config{};
  std::strncpy(config.portName, "COM1", sizeof config.portName - 1);
  config.enable = 1;
  config.readTimeout = c.readTimeout;
  config.lineParams = LineParams{2400, 7, 2, 2};
  started_ = true;
  ASSERT_EQ(Request(REQ_COLD_START, &config), RESULT_DONE);
  const uint32_t zone = DeclareGate("Z0020000ZoneM");
  ASSERT_NE(zone, 0u);
  StartGateway(GatewayConfig());
  world_->RunFor(1500);
  ASSERT_EQ(Instance()->gateResetPending.load(), 0);  // the cold-start reset is done

  gateway_->SplitNextFrame(c.gapMs, 9);
  ASSERT_TRUE(gateway_->QueueTelegram("Z0020000M0001"));
  ASSERT_TRUE(world_->RunUntil([&] { return !gateway_->Sent().empty(); }, 30000));
  world_->RunFor(3000);
  EXPECT_EQ(gateway_->Sent()[0].outcome, gateway::SendOutcome::Delivered);
  EXPECT_EQ(Value(zone), 1);
  // The line is back and counts as alive.
  EXPECT_EQ(Instance()->commOk.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, TelegramAcrossALossTest,
                         ::testing::Values(StraddleCase{"SixSecondReadTimeout", 600, 5500},
                                           StraddleCase{"EightSecondReadTimeout", 800, 6000}),
                         [](const ::testing::TestParamInfo<StraddleCase> &info) {
                           return std::string(info.param.name);
                         });

// ---- host writes while a station's reply is awaited -----------------------------

// When the host writes "TIME", relative to the poll of a station that never
// answers, and how long the write may take: the rest of the handshake on the
// line, then its own exchange.
struct WriteCase {
  const char *name;
  std::size_t afterTexts;  // poll texts the gateway has received when the write starts
  uint64_t laterMs;        // and how long after the last of them
  uint64_t tookMs;
};

class WriteDuringPollTest : public EngineStoryTest,
                            public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteDuringPollTest, WaitsOnlyForTheHandshakeOnTheLine) {
  const WriteCase &c = GetParam();
  StartDriver(
      "MK7022= 017\n"
      "POLLING_TIME=30\n"
      "SECTOR_POLLING_TIME=60\n"
      "STATION= 002:A Z\n",
      kZoneAndFault);
  const int32_t timeKind = DeclareKind("TIME", 7);
  ASSERT_EQ(timeKind, KIND_TIME);
  gateway::Config config = GatewayConfig();
  config.replyCodes["002"] = "";  // the station never answers its poll
  StartGateway(config);

  ASSERT_TRUE(
      world_->RunUntil([&] { return gateway_->Received().size() == c.afterTexts; }, 120000));
  world_->RunFor(c.laterMs);

  std::atomic<bool> done{false};
  int result = -1;
  uint64_t doneAt = 0;
  const uint64_t startedAt = world_->Now();
  SeamThread writer([&](const std::atomic<bool> &) {
    result = WriteTime(timeKind, "T202612121600");
    doneAt = platform::NowMs();
    done.store(true);
  });
  ASSERT_TRUE(world_->RunUntil([&] { return done.load(); }, 120000));
  EXPECT_EQ(result, RESULT_DONE);
  EXPECT_GE(doneAt - startedAt, c.tookMs);
  EXPECT_LE(doneAt - startedAt, c.tookMs + 2 * kPurgeReadMs);

  // The write went between the poll's handshake and the end of its reply
  // wait, which runs its whole time all the same.
  ASSERT_TRUE(world_->RunUntil([&] { return CycleDone(); }, 120000));
  const std::vector<gateway::ReceivedText> received = gateway_->Received();
  EXPECT_THAT(TextsFrom(0), ElementsAre("Z0020000R5355", "Z0020000R5352", "T202612121600"));
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(world_->Now(), received[1].timeMs + 60000);
  for (const gateway::ReceivedText &r : gateway_->Received()) EXPECT_TRUE(r.valid) << r.text;
}

const WriteCase kWriteCases[] = {
    // The second exchange of the poll is 2000 ms away and ends at once.
    {"DuringTheHandshake", 1, 0, kPauseBeforeEnqMs + kPauseBeforeEnqMs},
    {"DuringTheReplyWait", 2, 5000, kPauseBeforeEnqMs},
};

INSTANTIATE_TEST_SUITE_P(Phases, WriteDuringPollTest, ::testing::ValuesIn(kWriteCases),
                         [](const ::testing::TestParamInfo<WriteCase> &info) {
                           return std::string(info.param.name);
                         });

// ---- host calls and the host's own lock -----------------------------------------

// A host that takes a lock of its own in every gate put, and holds it while
// one of its threads writes "TIME". Were the driver to put a gate while its
// own lock is held, the two would wait for each other for ever; here the
// host gives up after kHostLockWaitMs and counts the put as a deadlock.
constexpr uint32_t kHostLockWaitMs = 30000;

TEST_F(EngineStoryTest, GatePutsOfASectorPollNeverWaitOnTheHostWhileHoldingTheLine) {
  StartDriver(kOneStation, kZoneAndFault);
  const uint32_t first = DeclareGate("Z0020000ZoneM");
  const uint32_t second = DeclareGate("Z0021111ZoneM");
  const int32_t timeKind = DeclareKind("TIME", 7);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  StartGateway(GatewayConfig());
  ASSERT_TRUE(world_->RunUntil([&] { return CycleDone(); }, 120000));
  // The station leaves the cycle (and is sent its R0086 request).
  ASSERT_TRUE(gateway_->QueueTelegram("Z0020000M4446"));
  ASSERT_TRUE(world_->RunUntil(
      [&] {
        std::vector<std::string> texts = TextsFrom(0);
        return !texts.empty() && texts.back() == "Z0020000R0086";
      },
      20000));

  // Auto-reset events: the host's lock (free), and the hand-overs to its writer.
  const platform::Handle hostLock = platform::CreateEvent(false, true);
  const platform::Handle writerGo = platform::CreateEvent(false, false);
  const platform::Handle writerHolds = platform::CreateEvent(false, false);
  std::atomic<int> puts{0};
  std::atomic<int> deadlocks{0};
  tovpro::SetPutGateHook([&](uint32_t gateId, double) {
    if (gateId != first && gateId != second) return;
    if (platform::WaitEvent(hostLock, kHostLockWaitMs) != platform::kWaitSignaled) {
      deadlocks.fetch_add(1);
      return;
    }
    platform::SetEvent(hostLock);
    // After the first put, a host thread takes the host's lock to write "TIME".
    if (puts.fetch_add(1) == 0) {
      platform::SetEvent(writerGo);
      platform::WaitEvent(writerHolds, kHostLockWaitMs);
    }
  });
  std::atomic<bool> written{false};
  int result = -1;
  uint64_t tookMs = 0;
  SeamThread writer([&](const std::atomic<bool> &stop) {
    while (!stop.load() && platform::WaitEvent(writerGo, 1000) != platform::kWaitSignaled) {
    }
    if (stop.load() || platform::WaitEvent(hostLock, kHostLockWaitMs) != platform::kWaitSignaled) {
      return;
    }
    platform::SetEvent(writerHolds);
    const uint64_t start = platform::NowMs();
    result = WriteTime(timeKind, "T202612121600");
    tookMs = platform::NowMs() - start;
    platform::SetEvent(hostLock);
    written.store(true);
  });

  // Back in the cycle: the sector poll resets the station's Z gates first.
  ASSERT_TRUE(gateway_->QueueTelegram("Z0020000M443C"));
  ASSERT_TRUE(world_->RunUntil([&] { return written.load(); }, 60000));
  ASSERT_TRUE(world_->RunUntil([&] { return puts.load() + deadlocks.load() == 2; }, 60000));
  EXPECT_EQ(deadlocks.load(), 0);
  EXPECT_EQ(puts.load(), 2);
  EXPECT_EQ(result, RESULT_DONE);
  EXPECT_GE(tookMs, kPauseBeforeEnqMs);
  EXPECT_LE(tookMs, kPauseBeforeEnqMs + kPurgeReadMs);
  // The sector poll goes on after the write.
  ASSERT_TRUE(world_->RunUntil(
      [&] {
        return Instance()->stations[0].sectorTypeIndex.load() == 0 && TextsFrom(0).size() >= 6;
      },
      60000));
  std::vector<std::string> texts = TextsFrom(0);
  EXPECT_THAT(std::vector<std::string>(texts.end() - 3, texts.end()),
              ElementsAre("T202612121600", "Z0020000R5355", "Z0020000R5352"));
  tovpro::SetPutGateHook(nullptr);
  writer.Stop();
  platform::CloseEvent(hostLock);
  platform::CloseEvent(writerGo);
  platform::CloseEvent(writerHolds);
}

}  // namespace
}  // namespace tarvo::testing
