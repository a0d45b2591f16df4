/*
 * Checks the serial-port layer of the link against the simulated world: how ComOpen and OpenPort
 * configure a line and release it again on failure, how DTR and RTS modes follow the control
 * flags, how the read time-out is set and reported, and how purge, read, write, send, break and
 * sleep use the platform. A fault from sim::InjectFault hits the next matching platform call only.
 * LastState, LastTimeouts and ReadLog show what the layer asked for. Time in the world is
 * simulated, so waits are checked as exact millisecond differences of world_.Now().
 */
#include "link/serial_port.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <numeric>
#include <ostream>

#include "link_support.h"

namespace {

using linktest::Bytes;
using linktest::BytesWaiting;
using linktest::Put;
using linktest::Take;
using linktest::TestThread;
using platform::Handle;

// Baud 2400, 7 data bits, stop-bit code 2, parity code 2: the same line LinkTest's SetUp opens.
constexpr LineParams kLine = {2400, 7, 2, 2};

// A world with one line pair; the driver end is opened by each test.
class ComOpenTest : public ::testing::Test {
 protected:
  // COM2 and its peer are kept apart from LinkTest's COM1 and GW1; nothing is opened here.
  void SetUp() override { world_.CreateLinePair("COM2", "PEER2"); }
  sim::World world_;
};

TEST_F(ComOpenTest, ConfiguresTheWholeLine) {
  // Stop-bit and parity codes differ so that a swap shows.
  const LineParams line = {9600, 8, 1, 3};
  Handle port = nullptr;
  // Control flags 8, as cold start passes them, leave DTR and RTS in mode 0 below.
  ASSERT_EQ(tarvo::ComOpen("COM2", &line, 8, &port), tarvo::kComOk);
  ASSERT_NE(port, nullptr);

  platform::SerialState state;
  ASSERT_TRUE(sim::LastState("COM2", &state));
  EXPECT_EQ(state.baudRate, 9600u);
  EXPECT_EQ(state.dataBits, 8);
  EXPECT_EQ(state.stopBits, 1);
  EXPECT_EQ(state.parity, 3);
  EXPECT_TRUE(state.binary);
  EXPECT_TRUE(state.parityCheck);
  EXPECT_FALSE(state.outxCtsFlow);
  EXPECT_FALSE(state.outxDsrFlow);
  EXPECT_FALSE(state.dsrSensitivity);
  EXPECT_FALSE(state.outX);
  EXPECT_FALSE(state.inX);
  EXPECT_FALSE(state.errorCharEnabled);
  EXPECT_FALSE(state.nullStrip);
  EXPECT_FALSE(state.abortOnError);
  // The error character is set to 0xFC even though errorCharEnabled stays off.
  EXPECT_EQ(state.errorChar, 0xFC);
  EXPECT_EQ(state.dtrControl, 0);
  EXPECT_EQ(state.rtsControl, 0);

  platform::SerialTimeouts timeouts;
  ASSERT_TRUE(sim::LastTimeouts("COM2", &timeouts));
  EXPECT_EQ(timeouts.readInterval, 0u);
  EXPECT_EQ(timeouts.readTotalMultiplier, 0u);
  // A fresh port reads with a 1000 ms total limit and nothing per byte or between bytes; writes
  // have no limit.
  EXPECT_EQ(timeouts.readTotalConstant, 1000u);
  EXPECT_EQ(timeouts.writeTotalMultiplier, 0u);
  EXPECT_EQ(timeouts.writeTotalConstant, 0u);
}

TEST_F(ComOpenTest, NullDeviceOpensWithoutConfiguration) {
  Handle port = nullptr;
  // The name "NUL" opens without any state or time-out call, so the world keeps no record of
  // either.
  ASSERT_EQ(tarvo::ComOpen("NUL", &kLine, 8, &port), tarvo::kComOk);
  EXPECT_NE(port, nullptr);
  platform::SerialState state;
  platform::SerialTimeouts timeouts;
  EXPECT_FALSE(sim::LastState("NUL", &state));
  EXPECT_FALSE(sim::LastTimeouts("NUL", &timeouts));
}

TEST_F(ComOpenTest, NullDeviceNameIsCaseSensitive) {
  // Only the upper-case name is special: "nul" is an ordinary line and is configured like COM2.
  world_.CreateLinePair("nul", "nul-peer");
  Handle port = nullptr;
  ASSERT_EQ(tarvo::ComOpen("nul", &kLine, 8, &port), tarvo::kComOk);
  platform::SerialState state;
  ASSERT_TRUE(sim::LastState("nul", &state));
  EXPECT_EQ(state.baudRate, 2400u);
  platform::SerialTimeouts timeouts;
  ASSERT_TRUE(sim::LastTimeouts("nul", &timeouts));
  EXPECT_EQ(timeouts.readTotalConstant, 1000u);
}

struct ControlCase {
  uint16_t flags;
  uint8_t dtr;
  uint8_t rts;
};

// Names a failing case by its flags alone.
void PrintTo(const ControlCase &c, std::ostream *os) {
  *os << "flags " << c.flags;
}

class ControlFlagsTest : public ComOpenTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlFlagsTest, SelectDtrAndRtsModes) {
  const ControlCase c = GetParam();
  Handle port = nullptr;
  ASSERT_EQ(tarvo::ComOpen("COM2", &kLine, c.flags, &port), tarvo::kComOk);
  platform::SerialState state;
  ASSERT_TRUE(sim::LastState("COM2", &state));
  EXPECT_EQ(state.dtrControl, c.dtr);
  EXPECT_EQ(state.rtsControl, c.rts);
}

// Read from the table: 0x0001 or 0x0100 selects DTR mode 1 and 0x8000 mode 2, with 0x8001 showing
// the first pair winning. 0x0002 or 0x0200 selects RTS mode 1, 0x1000 mode 2 and 0x2000 alone mode
// 3, with 0x3000 giving 2 and 0x3202 giving 1. Other bits, as in 0x4CFC, change nothing.
INSTANTIATE_TEST_SUITE_P(Table, ControlFlagsTest,
                         ::testing::Values(ControlCase{0x0008, 0,
                                                       0},  // what cold start always passes
                                           ControlCase{0x0000, 0, 0}, ControlCase{0x0001, 1, 0},
                                           ControlCase{0x0100, 1, 0}, ControlCase{0x8001, 1, 0},
                                           ControlCase{0x8000, 2, 0}, ControlCase{0x0002, 0, 1},
                                           ControlCase{0x0200, 0, 1}, ControlCase{0x1000, 0, 2},
                                           ControlCase{0x3000, 0, 2}, ControlCase{0x2000, 0, 3},
                                           ControlCase{0x3202, 0, 1}, ControlCase{0x8200, 2, 1},
                                           ControlCase{0x4CFC, 0, 0}, ControlCase{0xFFFF, 1, 1}),
                         [](const ::testing::TestParamInfo<ControlCase> &info) {
                           char name[16];
                           // Gives names such as Flags8001; the prefix and four hex digits fit the
                           // 16 bytes.
                           std::snprintf(name, sizeof name, "Flags%04X", info.param.flags);
                           return std::string(name);
                         });

struct OpenFailure {
  sim::Fault fault;
  int code;
};

void PrintTo(const OpenFailure &c, std::ostream *os) {
  *os << "code " << c.code;
}

class ComOpenFailureTest : public ComOpenTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(ComOpenFailureTest, ClosesTheDeviceAgain) {
  // The device is exclusive: while a handle is open, another open fails.
  Handle held = nullptr;
  ASSERT_EQ(tarvo::ComOpen("COM2", &kLine, 8, &held), tarvo::kComOk);
  Handle second = nullptr;
  EXPECT_EQ(tarvo::ComOpen("COM2", &kLine, 8, &second), tarvo::kComFailed);
  // Closing the held handle frees the device, so the final open below succeeds only if the failed
  // open let go of it too.
  ASSERT_EQ(tarvo::ComClose(held), tarvo::kComOk);

  sim::InjectFault("COM2", GetParam().fault);
  // A non-null start value shows that a failed open writes nullptr back.
  Handle port = reinterpret_cast<Handle>(1);
  // The code returned names the step that failed: 4 for reading the state, 1 for setting time-outs
  // and 5 for setting the state, per the table below.
  EXPECT_EQ(tarvo::ComOpen("COM2", &kLine, 8, &port), GetParam().code);
  EXPECT_EQ(port, nullptr);

  Handle again = nullptr;
  EXPECT_EQ(tarvo::ComOpen("COM2", &kLine, 8, &again), tarvo::kComOk);
  EXPECT_NE(again, nullptr);
}

TEST_P(ComOpenFailureTest, OpenPortGivesNoHandle) {
  sim::InjectFault("COM2", GetParam().fault);
  tarvo::PortSettings settings{};
  std::strcpy(settings.portName, "COM2");
  settings.lineParams = kLine;
  settings.controlFlags = 8;
  // The fault is used up by the first OpenPort, so the second opens normally, which also shows the
  // first left the device free.
  EXPECT_EQ(tarvo::OpenPort(settings), nullptr);
  EXPECT_NE(tarvo::OpenPort(settings), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, ComOpenFailureTest,
                         ::testing::Values(OpenFailure{sim::Fault::GetState, 4},
                                           OpenFailure{sim::Fault::SetTimeouts, 1},
                                           OpenFailure{sim::Fault::SetState, 5}));

TEST_F(ComOpenTest, DeviceThatCannotBeOpened) {
  world_.CreateUnopenableDevice("COM7");
  // A device that exists but refuses to open and a name with no device at all fail the same way.
  for (const char *name : {"COM7", "COM8"}) {
    Handle port = reinterpret_cast<Handle>(1);
    EXPECT_EQ(tarvo::ComOpen(name, &kLine, 8, &port), tarvo::kComFailed) << name;
    EXPECT_EQ(port, nullptr) << name;
    tarvo::PortSettings settings{};
    std::strcpy(settings.portName, name);
    settings.lineParams = kLine;
    EXPECT_EQ(tarvo::OpenPort(settings), nullptr) << name;
  }
}

TEST_F(ComOpenTest, OpenPortAppliesTheStoredSettings) {
  tarvo::PortSettings settings{};
  std::strcpy(settings.portName, "COM2");
  settings.lineParams = {4800, 7, 0, 1};
  // 0x8002 selects DTR mode 2 and RTS mode 1, as in the ControlFlagsTest table.
  settings.controlFlags = 0x8002;
  Handle port = tarvo::OpenPort(settings);
  ASSERT_NE(port, nullptr);
  platform::SerialState state;
  ASSERT_TRUE(sim::LastState("COM2", &state));
  EXPECT_EQ(state.baudRate, 4800u);
  EXPECT_EQ(state.dataBits, 7);
  EXPECT_EQ(state.stopBits, 0);
  EXPECT_EQ(state.parity, 1);
  EXPECT_EQ(state.dtrControl, 2);
  EXPECT_EQ(state.rtsControl, 1);
}

TEST_F(ComOpenTest, OpenPortNeverReadsANameBeyondItsTwelveBytes) {
  // A device whose name is the 12 bytes alone: were the name read on into the
  // line parameters, baud rate 0 would terminate it right there and open it.
  world_.CreateLinePair("COM123456789", "PEER12");
  tarvo::PortSettings settings{};
  // memcpy leaves no terminator in the 12-byte name.
  std::memcpy(settings.portName, "COM123456789", 12);
  settings.lineParams = {0, 7, 2, 2};
  settings.controlFlags = 8;
  EXPECT_EQ(tarvo::OpenPort(settings), nullptr);

  // Eleven characters and the zero are a proper name.
  world_.CreateLinePair("COM12345678", "PEER11");
  std::strcpy(settings.portName, "COM12345678");
  EXPECT_NE(tarvo::OpenPort(settings), nullptr);
}

TEST_F(ComOpenTest, CloseReportsRefusal) {
  Handle port = nullptr;
  ASSERT_EQ(tarvo::ComOpen("COM2", &kLine, 8, &port), tarvo::kComOk);
  sim::InjectFault("COM2", sim::Fault::Close);
  // A refused close reports kComIoFailed but leaves the handle in place, so the second close
  // succeeds.
  EXPECT_EQ(tarvo::ComClose(port), tarvo::kComIoFailed);
  EXPECT_EQ(tarvo::ComClose(port), tarvo::kComOk);
}

// A driver end opened through OpenPort and the peer end, with the peer's reads bounded.
class PortTest : public linktest::LinkTest {
 protected:
  Handle port() const { return instance_->port.load(); }
  // The total read limit the driver end was last given, in milliseconds.
  uint32_t ReadTimeoutMs() {
    platform::SerialTimeouts timeouts;
    EXPECT_TRUE(sim::LastTimeouts(linktest::kDriverEnd, &timeouts));
    return timeouts.readTotalConstant;
  }
};

TEST_F(PortTest, SetReadTimeoutReturnsThePreviousValue) {
  // No platform call is made when nothing changes: a pending refusal stays unused.
  sim::InjectFault(linktest::kDriverEnd, sim::Fault::SetTimeouts);
  // The argument and the result are in tens of milliseconds: the port's 1000 ms reads back as 100.
  EXPECT_EQ(tarvo::ComSetReadTimeout(port(), 100), 100u);
  EXPECT_EQ(ReadTimeoutMs(), 1000u);
  // Now the refusal meets a real change.
  EXPECT_EQ(tarvo::ComSetReadTimeout(port(), 4), 0u);
  EXPECT_EQ(ReadTimeoutMs(), 1000u);

  // Returns 100, the limit before this call, since the refused 4 never took effect; 4 now becomes
  // 40 ms.
  EXPECT_EQ(tarvo::ComSetReadTimeout(port(), 4), 100u);
  EXPECT_EQ(ReadTimeoutMs(), 40u);
  platform::SerialTimeouts timeouts;
  ASSERT_TRUE(sim::LastTimeouts(linktest::kDriverEnd, &timeouts));
  EXPECT_EQ(timeouts.readInterval, 0u);
  EXPECT_EQ(timeouts.readTotalMultiplier, 0u);
  // 0 is accepted and reports the 4 it replaces; a null port gives 0.
  EXPECT_EQ(tarvo::ComSetReadTimeout(port(), 0), 4u);
  EXPECT_EQ(tarvo::ComSetReadTimeout(nullptr, 4), 0u);
}

TEST_F(PortTest, SetReadTimeoutSaturatesInsteadOfWrapping) {
  // 429496730 x 10 would wrap to 4 ms.
  tarvo::ComSetReadTimeout(port(), 429496730u);
  EXPECT_EQ(ReadTimeoutMs(), 0xFFFFFFFFu);
  // 429496729 x 10 = 4294967290 still fits and is used as it is.
  tarvo::ComSetReadTimeout(port(), 429496729u);
  EXPECT_EQ(ReadTimeoutMs(), 4294967290u);
}

TEST_F(PortTest, PurgeWithNothingWaitingReadsNothing) {
  // With no byte waiting, the purge makes no read at all and returns 0.
  EXPECT_EQ(tarvo::ComPurge(port()), 0);
  EXPECT_TRUE(sim::ReadLog(port()).empty());
}

TEST_F(PortTest, PurgeReadsInChunksAndRestoresTheReadTimeout) {
  tarvo::ComSetReadTimeout(port(), 4);
  // 1300 bytes are read in 512-byte requests that get 512, 512, then 276, and the short read ends
  // the purge.
  Put(gateway_, std::vector<uint8_t>(1300, 0x55));
  EXPECT_EQ(tarvo::ComPurge(port()), 0);

  const auto reads = sim::ReadLog(port());
  ASSERT_EQ(reads.size(), 3u);
  const uint32_t got[] = {512, 512, 276};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reads[i].asked, 512u) << i;
    EXPECT_EQ(reads[i].got, got[i]) << i;
  }
  EXPECT_EQ(BytesWaiting(port()), 0u);
  EXPECT_EQ(ReadTimeoutMs(), 40u);
}

TEST_F(PortTest, PurgeAfterAZeroReadTimeoutLeavesFiftyMilliseconds) {
  // The stored 0 is not put back after the purge, and the 5 noise bytes are discarded all the
  // same.
  tarvo::ComSetReadTimeout(port(), 0);
  Put(gateway_, Bytes("noise"));
  EXPECT_EQ(tarvo::ComPurge(port()), 0);
  EXPECT_EQ(ReadTimeoutMs(), 50u);
  EXPECT_EQ(BytesWaiting(port()), 0u);
}

TEST_F(PortTest, PurgeReportsItsLastPlatformCall) {
  // A failed error query still leads to a discard read, whose success counts.
  sim::InjectFault(linktest::kDriverEnd, sim::Fault::ClearError);
  // The ClearError failure is not the result: the discard read after it succeeds, and that success
  // is what the purge returns.
  EXPECT_EQ(tarvo::ComPurge(port()), 0);
  EXPECT_EQ(sim::ReadLog(port()).size(), 1u);

  sim::InjectFault(linktest::kDriverEnd, sim::Fault::ClearError);
  sim::InjectFault(linktest::kDriverEnd, sim::Fault::Read);
  // With both calls refused, the failed read is the last platform call, so 1 comes back.
  EXPECT_EQ(tarvo::ComPurge(port()), 1);
  EXPECT_EQ(ReadTimeoutMs(), 1000u);
}

TEST_F(PortTest, ReadCollectsBytesThatArriveInParts) {
  Put(gateway_, Bytes("ABCDEFGH"));
  TestThread late([this](const std::atomic<bool> &) {
    // In simulated time, so the second part arrives exactly 1500 ms after the start.
    platform::Sleep(1500);
    Put(gateway_, Bytes("IJKLMNOPQ"));
  });
  const uint64_t start = world_.Now();
  char buffer[17] = {};
  // 99 shows that count is overwritten with the total gathered.
  uint32_t count = 99;
  // ComRead keeps reading, asking each time only for what is still missing, until the count is
  // met.
  EXPECT_EQ(tarvo::ComRead(port(), buffer, 17, &count), tarvo::kComOk);
  EXPECT_EQ(count, 17u);
  EXPECT_EQ(std::string(buffer, 17), "ABCDEFGHIJKLMNOPQ");
  // The first read runs out its 1000 ms with 8 bytes; the second gets the rest at 1500 ms.
  EXPECT_EQ(world_.Now() - start, 1500u);
  const auto reads = sim::ReadLog(port());
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].asked, 17u);
  EXPECT_EQ(reads[0].got, 8u);
  EXPECT_EQ(reads[1].asked, 9u);
  EXPECT_EQ(reads[1].got, 9u);
}

TEST_F(PortTest, ReadStopsWhenAReadBringsNothing) {
  Put(gateway_, Bytes("ABCDEFGH"));
  const uint64_t start = world_.Now();
  char buffer[17] = {};
  uint32_t count = 99;
  // The first read gets 8 bytes after its 1000 ms; the second brings nothing after another 1000
  // ms, which ends ComRead with kComIoFailed and count 8.
  EXPECT_EQ(tarvo::ComRead(port(), buffer, 17, &count), tarvo::kComIoFailed);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(std::string(buffer, 8), "ABCDEFGH");
  EXPECT_EQ(world_.Now() - start, 2000u);

  Put(gateway_, Bytes("ABCDEFGH"));
  // ReceiveBytes gives 0 when fewer than the 17 bytes asked arrive and 1 when all of them do.
  EXPECT_EQ(tarvo::ReceiveBytes(instance_.get(), buffer, 17), 0);
  Put(gateway_, Bytes("ABCDEFGHIJKLMNOPQ"));
  EXPECT_EQ(tarvo::ReceiveBytes(instance_.get(), buffer, 17), 1);
}

TEST_F(PortTest, ReadAndWriteReportPlatformFailures) {
  Put(gateway_, Bytes("A"));
  sim::InjectFault(linktest::kDriverEnd, sim::Fault::Read);
  char byte = 0;
  // A null count pointer is accepted.
  EXPECT_EQ(tarvo::ComRead(port(), &byte, 1, nullptr), tarvo::kComIoFailed);

  sim::InjectFault(linktest::kDriverEnd, sim::Fault::Write);
  uint32_t written = 99;
  // A refused write leaves written as it was.
  EXPECT_EQ(tarvo::ComWrite(port(), "X", 1, &written), tarvo::kComIoFailed);
  EXPECT_EQ(written, 99u);
  sim::InjectFault(linktest::kDriverEnd, sim::Fault::Write);
  // SendBytes reports a refused write as 0, and nothing reaches the gateway.
  EXPECT_EQ(tarvo::SendBytes(instance_.get(), "X", 1), 0);
  EXPECT_EQ(BytesWaiting(gateway_), 0u);

  EXPECT_EQ(tarvo::ComWrite(port(), "XYZ", 3, nullptr), tarvo::kComOk);
  EXPECT_EQ(Take(gateway_, 3), Bytes("XYZ"));
}

TEST_F(PortTest, SendDiscardsWaitingInputFirstAndTheOtherTransferKeepsIt) {
  struct Case {
    const char *what;
    int (*send)(tarvo::DriverInstance *, const void *, uint32_t);
    uint32_t leftWaiting;
  };
  // SendBytes first discards the 5 stale bytes with one read; SendBytesKeepingInput makes no read
  // and leaves them waiting.
  const Case cases[] = {{"SendBytes", tarvo::SendBytes, 0},
                        {"SendBytesKeepingInput", tarvo::SendBytesKeepingInput, 5}};
  std::vector<uint8_t> frame(19);
  // Frame bytes run from 1 to 19.
  std::iota(frame.begin(), frame.end(), 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Put(gateway_, Bytes("stale"));
    const std::size_t readsBefore = sim::ReadLog(port()).size();
    EXPECT_EQ(c.send(instance_.get(), frame.data(), 19), 1);
    EXPECT_EQ(BytesWaiting(port()), c.leftWaiting);
    EXPECT_EQ(Take(gateway_, 19), frame);
    const auto reads = sim::ReadLog(port());
    // Counts only the reads made by this case's send.
    ASSERT_EQ(reads.size() - readsBefore, c.leftWaiting == 0 ? 1u : 0u);
    if (c.leftWaiting == 0) {
      EXPECT_EQ(reads.back().got, 5u);
    }
    // Clears what is left so the next case starts from an empty line.
    tarvo::ComPurge(port());
  }
  sim::InjectFault(linktest::kDriverEnd, sim::Fault::Write);
  // SendBytesKeepingInput also gives 0 for a refused write.
  EXPECT_EQ(tarvo::SendBytesKeepingInput(instance_.get(), "X", 1), 0);
}

TEST_F(PortTest, BreakAndSleepPauseForTheirDuration) {
  const uint64_t start = world_.Now();
  // ComBreak takes its duration before the port and returns 0. Both calls advance simulated time
  // by exactly their duration, 250 then 750 ms, for 1000 ms in all.
  EXPECT_EQ(tarvo::ComBreak(250, port()), 0);
  EXPECT_EQ(world_.Now() - start, 250u);
  EXPECT_EQ(tarvo::ComSleep(750), 0);
  EXPECT_EQ(world_.Now() - start, 1000u);
}

}  // namespace
