// The host's port requests on a started instance: what each leaves in the
// block and on the line when the platform refuses a step.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/seam_thread.h"
#include "driver_fixture.h"
#include "platform/sim/sim.h"

namespace tarvo::testing {
namespace {

class PortRequestTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    world_->CreateLinePair("COM2", "GW2");
    WriteFile("ruzEV901.INT", "STATION= 002:A Z\n");
    ASSERT_EQ(ColdStart(), RESULT_DONE);
  }

  int Change(const char *name, LineParams params) {
    PortChange change{};
    std::strncpy(change.portName, name, sizeof change.portName - 1);
    change.lineParams = params;
    return Request(REQ_CHANGE_PORT, &change);
  }
};

TEST_F(PortRequestTest, CloseIsRefusedWhenThePlatformRefusesAndThenSucceeds) {
  platform::Handle port = Instance()->port.load();
  sim::InjectFault("COM1", sim::Fault::Close);
  EXPECT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_FAILED);
  EXPECT_EQ(Instance()->port.load(), port);
  EXPECT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
  EXPECT_EQ(Instance()->port.load(), nullptr);
  EXPECT_TRUE(Openable("COM1"));
  // With no port open, close and purge have nothing to do.
  EXPECT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
  EXPECT_EQ(Request(REQ_PURGE_INPUT, nullptr), RESULT_DONE);
  EXPECT_EQ(Instance()->portActive, 1);  // closing leaves it
}

TEST_F(PortRequestTest, OpenWhileOpenFailsOnAnExclusiveDeviceAndKeepsTheHandle) {
  platform::Handle port = Instance()->port.load();
  EXPECT_EQ(Request(REQ_OPEN_PORT, nullptr), RESULT_FAILED);
  EXPECT_EQ(Instance()->port.load(), port);
  ASSERT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
  EXPECT_EQ(Request(REQ_OPEN_PORT, nullptr), RESULT_DONE);
  EXPECT_NE(Instance()->port.load(), nullptr);
  // The reopened port keeps the 1000 ms that opening sets.
  platform::SerialTimeouts timeouts;
  ASSERT_TRUE(platform::SerialGetTimeouts(Instance()->port.load(), &timeouts));
  EXPECT_EQ(timeouts.readTotalConstant, 1000u);
}

TEST_F(PortRequestTest, ChangeToTheSameOpenNameStoresTheSettingsButKeepsTheOldHandle) {
  platform::Handle port = Instance()->port.load();
  EXPECT_EQ(Change("COM1", LineParams{9600, 8, 0, 0}), RESULT_FAILED);
  EXPECT_EQ(Instance()->port.load(), port);
  EXPECT_EQ(Instance()->portSettings.lineParams.baudRate, 9600);
  platform::SerialState state;
  ASSERT_TRUE(sim::LastState("COM1", &state));
  EXPECT_EQ(state.baudRate, 2400u);  // stored, not in effect
}

TEST_F(PortRequestTest, ChangeMovesToTheNewLineAndAppliesTheReadTimeout) {
  struct Case {
    LineParams params;
    uint32_t expectedBaud;
    int refusedCloses;  // of the old device
  };
  // The close before the open may fail; the replaced handle is closed once
  // more when the new port is in place, so it is not left behind unreachable.
  for (const Case &c : {Case{{0, 8, 0, 0}, 2400, 0}, Case{{19200, 8, 0, 0}, 19200, 1},
                        Case{{4800, 8, 0, 0}, 4800, 2}}) {
    SCOPED_TRACE(c.expectedBaud);
    const char *from = Instance()->portSettings.portName;
    const char *to = std::strcmp(from, "COM1") == 0 ? "COM2" : "COM1";
    const std::string old = from;
    if (c.refusedCloses > 0) sim::InjectFault(old, sim::Fault::Close, c.refusedCloses);
    ASSERT_EQ(Change(to, c.params), RESULT_DONE);
    EXPECT_STREQ(Instance()->portSettings.portName, to);
    EXPECT_EQ(Instance()->portSettings.lineParams.baudRate, c.expectedBaud);
    EXPECT_EQ(Instance()->portSettings.controlFlags, 8);
    platform::SerialState state;
    ASSERT_TRUE(sim::LastState(to, &state));
    EXPECT_EQ(state.baudRate, c.expectedBaud);
    platform::SerialTimeouts timeouts;
    ASSERT_TRUE(platform::SerialGetTimeouts(Instance()->port.load(), &timeouts));
    EXPECT_EQ(timeouts.readTotalConstant, 40u);  // readTimeout 4 from cold start
    // The old device stays busy only when both closes were refused.
    EXPECT_EQ(Openable(old.c_str()), c.refusedCloses < 2);
  }
}

// A request on another host thread that comes in the very moment a close
// request has closed the device, before the close has cleared the port: the
// handle it opens must not be dropped while open. Whichever goes first, the
// port ends up holding what was opened last, and a last close frees both
// devices.
TEST_F(PortRequestTest, ARequestThatMeetsACloseUnderWayLosesNoHandle) {
  enum class Op { Open, ChangeToCom2 };
  for (const Op op : {Op::Open, Op::ChangeToCom2}) {
    SCOPED_TRACE(op == Op::Open ? "open" : "change");
    std::atomic<bool> done{false};
    std::atomic<int> result{-1};
    std::unique_ptr<SeamThread> other;
    sim::AfterClose("COM1", [&] {
      other = std::make_unique<SeamThread>([&](const std::atomic<bool> &) {
        result.store(op == Op::Open ? Request(REQ_OPEN_PORT, nullptr)
                                    : Change("COM2", LineParams{0, 0, 0, 0}));
        done.store(true);
      });
      // Until the other request is over or waits its turn for the port. The
      // pause passes the turn (a world with a seed runs one thread at a time).
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!done.load() && Instance()->portRequestLock.load() != 2 &&
             std::chrono::steady_clock::now() < limit) {
        platform::Sleep(1);
      }
    });
    EXPECT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
    other.reset();
    EXPECT_EQ(result.load(), RESULT_DONE);
    EXPECT_NE(Instance()->port.load(), nullptr) << "the handle opened last was dropped";
    ASSERT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
    EXPECT_TRUE(Openable("COM1"));
    EXPECT_TRUE(Openable("COM2"));
    ASSERT_EQ(Change("COM1", LineParams{0, 0, 0, 0}), RESULT_DONE);
  }
}

// Two host threads making port requests at the same time: whatever the
// interleaving, no handle is dropped while open and none is left behind. The
// requests never wait on the line, so each pair runs in one virtual instant,
// truly at once.
TEST_F(PortRequestTest, RequestsFromTwoHostThreadsAtOnceLeaveNoHandleBehind) {
  constexpr int kRounds = 2000;
  enum class Op { Close, Open, Change };
  const auto run = [this](Op op, int round) {
    switch (op) {
      case Op::Close:
        EXPECT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
        break;
      case Op::Open:
        Request(REQ_OPEN_PORT, nullptr);
        break;
      case Op::Change:
        Change(round % 2 == 0 ? "COM2" : "COM1", LineParams{0, 0, 0, 0});
        break;
    }
  };
  struct Case {
    const char *what;
    Op first;
    Op second;
  };
  for (const Case &c :
       {Case{"close and open", Op::Close, Op::Open},
        Case{"close and change", Op::Close, Op::Change},
        Case{"open and change", Op::Open, Op::Change}, Case{"two opens", Op::Open, Op::Open}}) {
    SCOPED_TRACE(c.what);
    {
      std::vector<std::unique_ptr<SeamThread>> hosts;
      for (const Op op : {c.first, c.second}) {
        hosts.push_back(std::make_unique<SeamThread>([&run, op](const std::atomic<bool> &) {
          for (int round = 0; round < kRounds; ++round) run(op, round);
        }));
      }
    }
    // Whatever the port holds is a handle that works, and once it is closed
    // both devices are free again.
    const platform::Handle port = Instance()->port.load();
    if (port != nullptr) {
      platform::SerialTimeouts timeouts;
      EXPECT_TRUE(platform::SerialGetTimeouts(port, &timeouts));
    }
    ASSERT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
    EXPECT_TRUE(Openable("COM1"));
    EXPECT_TRUE(Openable("COM2"));
    ASSERT_EQ(Request(REQ_OPEN_PORT, nullptr), RESULT_DONE);
  }
}

}  // namespace
}  // namespace tarvo::testing
