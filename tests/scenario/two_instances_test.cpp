// Two driver instances side by side in one host: each with its own files,
// line, gateway, state block, host client and gates.
//
// The lines run at 2400 baud and the gateways keep their lines alive every
// 1300 ms, a period that divides none of the driver's timings: no keep-alive
// lands in the millisecond in which a pause of the driver ends, so the
// stories play the same way every time.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scenario_fixture.h"

namespace tarvo::testing {
namespace {

using ::testing::ElementsAreArray;

constexpr uint32_t kBaud = 2400;
constexpr uint32_t kKeepAliveMs = 1000;
constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kEnq = 0x05;

// What one installation is made of and what it is expected to show.
struct Side {
  int number;
  const char *port;
  const char *far;
  const char *initFile;
  const char *initText;
  const char *configFile;
  const char *configText;
  uint64_t pollingTimeMs;
  std::vector<std::string> pollTexts;
  const char *section;       // the M-section of its own bit configuration
  const char *otherSection;  // the other instance's, unknown here
  uint64_t stateAtMs;        // when its gateway reports sensor 123/1234
  const char *stateText;
  double sensorState;
  double bits;
};

const Side kSides[2] = {
    {1,
     "COM3",
     "GW3",
     "ruzEV901.INT",
     "MK7022= 017\nPOLLING_TIME=30\nSTATION= 002:A Z\nSTATION= 003:C W\n",
     "Config01.INT",
     "[One M]\nBit0 = M0081\n",
     30000,
     {"Z0020000R5355", "Z0020000R5352", "W0030000R5355", "W0030000R5352"},
     "OneM",
     "TwoM",
     5000,
     "W1231234M0081",
     5,
     1},
    {2,
     "COM4",
     "GW4",
     "ruzEV902.INT",
     "MK7022= 018\nPOLLING_TIME=40\nSTATION= 005:A Z\nSTATION= 006:C L\n",
     "Config02.INT",
     "[Two M]\nBit1 = M0001\n",
     40000,
     {"Z0050000R5355", "Z0050000R5352", "L0060000R5355", "L0060000R5352"},
     "TwoM",
     "OneM",
     7000,
     "W1231234M0001",
     4,
     2},
};

// The virtual times of the ENQs written through a port handle; every frame
// is written in one piece.
std::vector<uint64_t> EnqTimes(platform::Handle port) {
  const std::vector<uint8_t> bytes = sim::WrittenBytes(port);
  std::vector<uint64_t> times;
  std::size_t at = 0;
  for (uint64_t time : sim::WriteTimes(port)) {
    if (at >= bytes.size()) break;
    std::size_t size = 1;
    if (bytes[at] == kSoh && at + 1 < bytes.size()) size = bytes[at + 1] == 'T' ? 19 : 6;
    if (bytes[at] == kEnq) times.push_back(time);
    at += size;
  }
  return times;
}

// When the first byte the gateway wrote through its port reached the driver.
uint64_t FirstArrival(platform::Handle gatewayPort) {
  const std::vector<uint64_t> writes = sim::WriteTimes(gatewayPort);
  return writes.empty() ? 0 : writes.front() + (10 * 1000 + kBaud - 1) / kBaud;
}

std::vector<std::string> TextsFrom(const gateway::Gateway &gw, uint64_t fromMs) {
  std::vector<std::string> texts;
  for (const gateway::ReceivedText &r : gw.Received()) {
    if (r.timeMs >= fromMs) texts.push_back(r.text);
  }
  return texts;
}

class TwoInstancesTest : public ScenarioFixture {
 protected:
  void SetUp() override {
    ScenarioFixture::SetUp();
    secondBlock_.reset(new unsigned char[sizeof(DriverInstance)]);
    std::memset(secondBlock_.get(), 0xCD, sizeof(DriverInstance));
    for (const Side &side : kSides) {
      world_->CreateLinePair(side.port, side.far, kBaud);
      WriteFile(side.initFile, side.initText);
      WriteFile(side.configFile, side.configText);
    }
  }

  void TearDown() override {
    // The drivers stop before the gateways, so no gateway sees half a sequence.
    for (int i = 0; i < 2; ++i) {
      if (running_[i]) RequestOn(i, REQ_SHUTDOWN, nullptr);
      running_[i] = false;
    }
    for (std::unique_ptr<gateway::Gateway> &gw : gateways_) {
      if (gw != nullptr) gw->Stop();
      gw.reset();
    }
    ScenarioFixture::TearDown();
  }

  DriverInstance *Block(int i) {
    return i == 0 ? Instance() : reinterpret_cast<DriverInstance *>(secondBlock_.get());
  }

  int RequestOn(int i, uint32_t opcode, void *params) {
    DriverRequest request{};
    request.instance = Block(i);
    request.opcode = opcode;
    request.instanceNumber = kSides[i].number;
    request.params = params;
    return EzoMain(&request);
  }

  // Cold start of one side, its gates declared as the host does, its gateway started.
  void StartSide(int i) {
    const Side &side = kSides[i];
    PortConfig config{};
    std::strncpy(config.portName, side.port, sizeof config.portName - 1);
    config.enable = 1;
    config.readTimeout = 4;
    config.lineParams = LineParams{2400, 7, 2, 2};
    ASSERT_EQ(RequestOn(i, REQ_COLD_START, &config), RESULT_DONE);
    running_[i] = true;

    sensor_[i] = Declare(i, "1231234");
    bit_[i] = Declare(i, std::string("W1231234") + side.section);
    ASSERT_NE(sensor_[i], 0u);
    ASSERT_NE(bit_[i], 0u);
    // The other instance's section is not in this instance's file.
    EXPECT_EQ(Declare(i, std::string("W1231234") + side.otherSection), 0u);

    gateway::Config gw;
    gw.keepAliveMs = kKeepAliveMs;
    gw.scenario.push_back({side.stateAtMs, side.stateText});
    gateways_[i] = std::make_unique<gateway::Gateway>(std::move(gw), side.far);
    ASSERT_TRUE(gateways_[i]->Start());
  }

  // Returns the host's gate id, or 0 when the driver refused the address.
  uint32_t Declare(int i, const std::string &address) {
    const uint32_t id = tovpro::DeclareGate(kSides[i].number, address, 0);
    owner_[id] = i;
    GateDefinition definition{};
    definition.addressString = address.c_str();
    definition.gateId = id;
    definition.gateType = 0;
    return RequestOn(i, REQ_DECLARE_GATE, &definition) == RESULT_DONE ? id : 0;
  }

  bool CycleDone(int i) { return Block(i)->pollPending.load() == 0; }

  std::unique_ptr<unsigned char[]> secondBlock_;
  std::unique_ptr<gateway::Gateway> gateways_[2];
  bool running_[2] = {false, false};
  uint32_t sensor_[2] = {0, 0};
  uint32_t bit_[2] = {0, 0};
  std::map<uint32_t, int> owner_;  // gate id to the side that declared it
};

TEST_F(TwoInstancesTest, EachPollsItsOwnLineAndWritesOnlyItsOwnGates) {
  StartSide(0);
  StartSide(1);
  const uint64_t startedAt = world_->Now();
  // Both gateways report sensor 123/1234 before the first poll.
  ASSERT_TRUE(world_->RunUntil(
      [&] { return gateways_[0]->Sent().size() == 1 && gateways_[1]->Sent().size() == 1; }, 20000));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(kSides[i].number);
    // The same address names a different gate in each instance.
    EXPECT_EQ(Value(sensor_[i]), kSides[i].sensorState);
    EXPECT_EQ(Value(bit_[i]), kSides[i].bits);
  }

  ASSERT_TRUE(world_->RunUntil([&] { return CycleDone(0) && CycleDone(1); }, 120000));

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(kSides[i].number);
    const Side &side = kSides[i];
    DriverInstance *block = Block(i);
    EXPECT_EQ(block->instanceNumber, side.number);
    EXPECT_EQ(tovpro::ClientName(block->clientId),
              std::string("RuzEV9 No_0") + std::to_string(side.number));
    EXPECT_THAT(TextsFrom(*gateways_[i], startedAt), ElementsAreArray(side.pollTexts));
    // Each cycle starts its own pollingTime after its own line's first bytes.
    std::vector<uint64_t> enqs = EnqTimes(block->port.load());
    ASSERT_FALSE(enqs.empty());
    EXPECT_EQ(enqs.front(),
              FirstArrival(gateways_[i]->Port()) + side.pollingTimeMs + kPauseBeforeEnqMs);
    for (const gateway::SentTelegram &sent : gateways_[i]->Sent()) {
      EXPECT_EQ(sent.outcome, gateway::SendOutcome::Delivered) << sent.text;
    }
    // Each instance reset its own bit gates at its line's first bytes, before
    // the reports came, and its cycle resets nothing: every bit still shows.
    EXPECT_EQ(Value(sensor_[i]), side.sensorState);
    EXPECT_EQ(Value(bit_[i]), side.bits);
  }
  EXPECT_NE(Block(0)->clientId, Block(1)->clientId);
  EXPECT_NE(sensor_[0], sensor_[1]);

  // Every put came from the client of the instance that declared the gate.
  const std::vector<tovpro::GateWrite> writes = tovpro::GateWrites();
  ASSERT_FALSE(writes.empty());
  for (const tovpro::GateWrite &write : writes) {
    ASSERT_EQ(owner_.count(write.gateId), 1u) << write.gateId;
    EXPECT_EQ(write.clientId, Block(owner_[write.gateId])->clientId) << write.gateId;
  }
}

struct ShutdownCase {
  const char *name;
  int stopped;
};

class OneShutDownTest : public TwoInstancesTest,
                        public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(OneShutDownTest, LeavesTheOtherRunning) {
  const int stopped = GetParam().stopped;
  const int kept = 1 - stopped;
  StartSide(0);
  StartSide(1);
  ASSERT_TRUE(world_->RunUntil([&] { return CycleDone(0) && CycleDone(1); }, 120000));
  const uint8_t stoppedClient = Block(stopped)->clientId;
  const uint8_t keptClient = Block(kept)->clientId;
  tovpro::ClearCapturedLog();

  ASSERT_EQ(RequestOn(stopped, REQ_SHUTDOWN, nullptr), RESULT_DONE);
  running_[stopped] = false;
  EXPECT_FALSE(tovpro::ClientRegistered(stoppedClient));
  EXPECT_TRUE(tovpro::ClientRegistered(keptClient));
  EXPECT_THAT(LogTexts(), ElementsAreArray({"RuzEV9> : UNSOL_Thread ShutDown !"}));
  EXPECT_EQ(Block(stopped)->port.load(), nullptr);
  EXPECT_NE(Block(kept)->port.load(), nullptr);
  EXPECT_NE(Block(kept)->commThread, nullptr);

  // The stopped instance's gateway now calls in vain; the kept one is answered.
  const std::size_t stoppedReceived = gateways_[stopped]->Received().size();
  const double stoppedSensor = Value(sensor_[stopped]);
  ASSERT_TRUE(gateways_[stopped]->QueueTelegram("W1231234M0057"));
  ASSERT_TRUE(gateways_[kept]->QueueTelegram("W1231234M0057"));
  const std::size_t keptSent = gateways_[kept]->Sent().size();
  const std::size_t stoppedSent = gateways_[stopped]->Sent().size();
  ASSERT_TRUE(world_->RunUntil(
      [&] {
        return gateways_[kept]->Sent().size() > keptSent &&
               gateways_[stopped]->Sent().size() > stoppedSent;
      },
      20000));
  EXPECT_EQ(gateways_[kept]->Sent().back().outcome, gateway::SendOutcome::Delivered);
  EXPECT_EQ(gateways_[stopped]->Sent().back().outcome, gateway::SendOutcome::NoAckToEnq);
  EXPECT_EQ(Value(sensor_[kept]), 6);
  EXPECT_EQ(Value(sensor_[stopped]), stoppedSensor);

  // The kept instance still watches its line and polls again after a silence.
  gateways_[kept]->SetSilent(true);
  ASSERT_TRUE(world_->RunUntil([&] { return Block(kept)->commOk.load() == 0; }, 10000));
  world_->RunFor(5000);
  const uint64_t resumedAt = world_->Now();
  gateways_[kept]->SetSilent(false);
  ASSERT_TRUE(world_->RunUntil([&] { return Block(kept)->commOk.load() == 1; }, 5000));
  const uint64_t lineBack = world_->Now();
  ASSERT_TRUE(world_->RunUntil([&] { return CycleDone(kept); }, 120000));
  EXPECT_THAT(TextsFrom(*gateways_[kept], resumedAt), ElementsAreArray(kSides[kept].pollTexts));
  std::vector<uint64_t> enqs = EnqTimes(Block(kept)->port.load());
  auto firstAfter =
      std::find_if(enqs.begin(), enqs.end(), [&](uint64_t t) { return t >= lineBack; });
  ASSERT_NE(firstAfter, enqs.end());
  EXPECT_THAT(*firstAfter,
              AtOrPurgesAfter(lineBack + kSides[kept].pollingTimeMs + kPauseBeforeEnqMs, 1));
  EXPECT_EQ(gateways_[stopped]->Received().size(), stoppedReceived);
}

INSTANTIATE_TEST_SUITE_P(Instances, OneShutDownTest,
                         ::testing::Values(ShutdownCase{"FirstStops", 0},
                                           ShutdownCase{"SecondStops", 1}),
                         [](const ::testing::TestParamInfo<ShutdownCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tarvo::testing
