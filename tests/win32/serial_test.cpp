// The serial device on Windows over a real line: run under tests/win32/pty_peer,
// which links the port to a pty and plays the far end on request. Without the
// peer every test here is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "link/serial_port.h"
#include "platform/platform.h"
#include "win32/peer.h"

namespace {

using namespace platform;
using tarvo::testing::Peer;
using tarvo::testing::PortName;

constexpr uint32_t kMaxDword = 0xFFFFFFFFu;
// Real time: lower bounds are firm, upper ones leave room for a loaded machine.
constexpr uint64_t kSlack = 700;

std::string Hex(const unsigned char *bytes, uint32_t count) {
  std::string out;
  char two[4];
  for (uint32_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    if (!out.empty()) out += ' ';
    out += two;
  }
  return out;
}

class SerialLine : public testing::Test {
 protected:
  void SetUp() override {
    if (PortName().empty()) GTEST_SKIP() << "needs tests/win32/pty_peer";
  }
  void TearDown() override {
    if (port_ != nullptr) SerialClose(port_);
    if (!PortName().empty()) Peer("drain");
  }

  // Opens the port raw at 9600 8N1 with the given time-outs.
  void OpenRaw(SerialTimeouts timeouts = {}) {
    port_ = SerialOpen(PortName().c_str());
    ASSERT_NE(port_, nullptr);
    SerialState state;
    ASSERT_TRUE(SerialGetState(port_, &state));
    state = SerialState{};
    state.baudRate = 9600;
    ASSERT_TRUE(SerialSetState(port_, state));
    ASSERT_TRUE(SerialSetTimeouts(port_, timeouts));
  }

  // Waits (bounded) until the port reports count bytes waiting.
  void AwaitWaiting(uint32_t count) {
    uint32_t waiting = 0;
    const uint64_t end = NowMs() + 2000;
    while (NowMs() < end) {
      ASSERT_TRUE(SerialClearError(port_, &waiting));
      if (waiting >= count) break;
      platform::Sleep(5);
    }
    ASSERT_EQ(waiting, count);
  }

  Handle port_ = nullptr;
};

// ---- open ------------------------------------------------------------------------

TEST_F(SerialLine, OpenIsExclusiveAlsoAfterACloseAndReopen) {
  std::string lower = PortName();
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string names[] = {PortName(), lower, "\\\\.\\" + PortName()};
  for (int cycle = 0; cycle < 2; ++cycle) {
    Handle first = SerialOpen(PortName().c_str());
    ASSERT_NE(first, nullptr) << "cycle " << cycle;
    for (const std::string &name : names) {
      Handle second = SerialOpen(name.c_str());
      EXPECT_EQ(second, nullptr) << name << ", cycle " << cycle;
      if (second != nullptr) SerialClose(second);
    }
    ASSERT_TRUE(SerialClose(first));
    // The closed handle is refused everywhere.
    uint32_t waiting = 0;
    EXPECT_FALSE(SerialClose(first));
    EXPECT_FALSE(SerialClearError(first, &waiting));
    EXPECT_EQ(SerialWaitInput(first, 0), -1);
  }
}

TEST_F(SerialLine, OpenRefusesWhatIsNoDevice) {
  char folder[MAX_PATH];
  ASSERT_NE(GetTempPathA(sizeof folder, folder), 0u);
  char file[MAX_PATH];
  ASSERT_NE(GetTempFileNameA(folder, "trv", 0, file), 0u);
  EXPECT_EQ(SerialOpen(file), nullptr);
  DeleteFileA(file);
  EXPECT_EQ(SerialOpen("COM219"), nullptr);
  EXPECT_EQ(SerialOpen(""), nullptr);
}

// ---- line settings -------------------------------------------------------------------

struct LineCase {
  const char *name;
  LineParams params;
  // What the Linux side must see. A pty holds 8 bits without parity
  // whatever is asked, but keeps the speed, the stop bits and the parity kind.
  const char *termios;
};

class SerialLineSettings : public SerialLine, public testing::WithParamInterface<LineCase> {};

TEST_P(SerialLineSettings, ReachTheLineAndReadBack) {
  const LineCase &c = GetParam();
  // The driver's own open: the device control block as the gateway needs it.
  ASSERT_EQ(tarvo::ComOpen(PortName().c_str(), &c.params, 8, &port_), tarvo::kComOk);
  std::string seen = Peer("termios");
  EXPECT_NE(seen.find(c.termios), std::string::npos) << seen;
  // Raw both ways, no flow control.
  EXPECT_NE(seen.find("crtscts=0 ixon=0 ixoff=0 icrnl=0 istrip=0 opost=0 icanon=0 echo=0 isig=0"),
            std::string::npos)
      << seen;

  // Read back through the device: wine reads the line's state from the
  // pty, which keeps the speed and the stop bits but neither the character
  // size nor parity, and has no modem lines.
  SerialState state;
  ASSERT_TRUE(SerialGetState(port_, &state));
  EXPECT_EQ(state.baudRate, c.params.baudRate);
  EXPECT_EQ(state.stopBits, c.params.stopBits);
  EXPECT_FALSE(state.outX);
  EXPECT_FALSE(state.inX);
  EXPECT_FALSE(state.outxCtsFlow);
  SerialTimeouts timeouts;
  ASSERT_TRUE(SerialGetTimeouts(port_, &timeouts));
  EXPECT_EQ(timeouts.readTotalConstant, tarvo::kOpenReadTimeoutMs);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SerialLineSettings,
    testing::Values(
        LineCase{"At2400_7E2", {2400, 7, 2, 2}, "speed=2400 csize=8 parenb=0 parodd=0 cstopb=1"},
        LineCase{"At9600_8O1", {9600, 8, 0, 1}, "speed=9600 csize=8 parenb=0 parodd=1 cstopb=0"}),
    [](const testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

// ---- time-outs -------------------------------------------------------------------------

struct TimeoutCase {
  const char *name;
  SerialTimeouts timeouts;
  // The far end writes 3 bytes this long after the read began (0: before).
  uint32_t writeAfterMs;
  uint32_t count;
  uint32_t expectedCount;
  uint64_t atLeastMs;
  uint64_t atMostMs;
};

class SerialTimeoutCases : public SerialLine, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(SerialTimeoutCases, ReadReturnsWithWhatCameInTime) {
  const TimeoutCase &c = GetParam();
  OpenRaw(c.timeouts);
  if (c.writeAfterMs == 0) {
    ASSERT_EQ(Peer("write 61 62 63"), "ok");
    AwaitWaiting(3);
  } else {
    ASSERT_EQ(Peer("write-after " + std::to_string(c.writeAfterMs) + " 61 62 63"), "ok");
  }
  unsigned char buffer[16] = {};
  uint32_t got = 99;
  const uint64_t start = NowMs();
  EXPECT_TRUE(SerialRead(port_, buffer, c.count, &got));
  const uint64_t elapsed = NowMs() - start;
  EXPECT_EQ(got, c.expectedCount);
  EXPECT_EQ(Hex(buffer, got), std::string("61 62 63").substr(0, got == 0 ? 0 : 3 * got - 1));
  EXPECT_GE(elapsed, c.atLeastMs);
  EXPECT_LE(elapsed, c.atMostMs + kSlack);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SerialTimeoutCases,
    testing::Values(
        // The total time runs out with a part of the bytes.
        TimeoutCase{"TotalWithAPart", {0, 0, 300, 0, 0}, 0, 5, 3, 290, 300},
        TimeoutCase{"TotalPerByte", {0, 100, 0, 0, 0}, 0, 4, 3, 390, 400},
        // All there before the time is up: no waiting for the rest.
        TimeoutCase{"AllInTime", {0, 0, 3000, 0, 0}, 100, 3, 3, 80, 100},
        // Return at once with what is there.
        TimeoutCase{"WhatIsThere", {kMaxDword, 0, 0, 0, 0}, 0, 10, 3, 0, 0},
        TimeoutCase{"WhatIsThereWhenNothing", {kMaxDword, 0, 0, 0, 0}, 500, 10, 0, 0, 0},
        // Wait for the first byte, then return with what is there.
        TimeoutCase{"UntilFirstByte", {kMaxDword, kMaxDword, 2000, 0, 0}, 100, 10, 3, 80, 100},
        // A gap after the last byte ends the read.
        TimeoutCase{"IntervalAfterTheBytes", {50, 0, 3000, 0, 0}, 100, 10, 3, 140, 150}),
    [](const testing::TestParamInfo<TimeoutCase> &info) { return std::string(info.param.name); });

// ---- purge and write ---------------------------------------------------------------------

struct PurgeCase {
  const char *name;
  uint32_t bytes;
  // An input wait before the purge leaves one byte in the look-ahead.
  bool waitFirst;
};

class SerialPurgeCases : public SerialLine, public testing::WithParamInterface<PurgeCase> {};

TEST_P(SerialPurgeCases, ComPurgeEmptiesWhatWaits) {
  const PurgeCase &c = GetParam();
  OpenRaw({0, 0, 1000, 0, 0});
  ASSERT_EQ(tarvo::ComSetReadTimeout(port_, 30), 100u);
  ASSERT_EQ(Peer("fill " + std::to_string(c.bytes)), "ok");
  AwaitWaiting(c.bytes);
  if (c.waitFirst) {
    ASSERT_EQ(SerialWaitInput(port_, 1000), 1);
    AwaitWaiting(c.bytes);
  }
  EXPECT_EQ(tarvo::ComPurge(port_), 0);
  uint32_t waiting = 99;
  ASSERT_TRUE(SerialClearError(port_, &waiting));
  EXPECT_EQ(waiting, 0u);
  // The purge put the caller's read time-out back.
  SerialTimeouts timeouts;
  ASSERT_TRUE(SerialGetTimeouts(port_, &timeouts));
  EXPECT_EQ(timeouts.readTotalConstant, 300u);
  // Nothing is left to read, and the line still carries new bytes.
  ASSERT_TRUE(SerialSetTimeouts(port_, {kMaxDword, 0, 0, 0, 0}));
  unsigned char buffer[8];
  uint32_t got = 99;
  EXPECT_TRUE(SerialRead(port_, buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(Peer("write 7a"), "ok");
  AwaitWaiting(1);
  EXPECT_TRUE(SerialRead(port_, buffer, sizeof buffer, &got));
  EXPECT_EQ(Hex(buffer, got), "7a");
}

INSTANTIATE_TEST_SUITE_P(Amounts, SerialPurgeCases,
                         testing::Values(PurgeCase{"MoreThanTwoChunks", 1300, false},
                                         PurgeCase{"WithTheLookAhead", 5, true}),
                         [](const testing::TestParamInfo<PurgeCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(SerialLine, WriteSendsEveryByteUnchanged) {
  OpenRaw({0, 0, 1000, 0, 0});
  const unsigned char frame[] = {0x02, 0x31, 0x0D, 0x0A, 0x11, 0x13, 0x03, 0xFF, 0x00, 0x7F};
  uint32_t written = 0;
  ASSERT_EQ(tarvo::ComWrite(port_, frame, sizeof frame, &written), tarvo::kComOk);
  EXPECT_EQ(written, sizeof frame);
  EXPECT_EQ(Peer("read 10 1000"), "ok " + Hex(frame, sizeof frame));
}

// ---- the input wait ------------------------------------------------------------------------

TEST_F(SerialLine, InputWaitTimesOutWhenIdle) {
  OpenRaw({0, 0, 1000, 0, 0});
  const uint64_t start = NowMs();
  EXPECT_EQ(SerialWaitInput(port_, 150), 0);
  const uint64_t elapsed = NowMs() - start;
  EXPECT_GE(elapsed, 145u);
  EXPECT_LT(elapsed, 150u + kSlack);
  EXPECT_EQ(SerialWaitInput(port_, 0), 0);
}

TEST_F(SerialLine, InputWaitReportsABytePromptlyAndTakesNothingFromTheReader) {
  OpenRaw({0, 0, 1000, 0, 0});
  ASSERT_EQ(Peer("write-after 100 41 42 43"), "ok");
  const uint64_t start = NowMs();
  EXPECT_EQ(SerialWaitInput(port_, 5000), 1);
  EXPECT_LT(NowMs() - start, 100u + kSlack);
  // The wait's byte counts among those waiting and comes first.
  AwaitWaiting(3);
  EXPECT_EQ(SerialWaitInput(port_, 0), 1);
  unsigned char buffer[3];
  uint32_t got = 0;
  EXPECT_EQ(tarvo::ComRead(port_, buffer, 3, &got), tarvo::kComOk);
  EXPECT_EQ(Hex(buffer, got), "41 42 43");
  AwaitWaiting(0);
}

TEST_F(SerialLine, TimeoutsSetDuringAWaitHoldAfterIt) {
  OpenRaw({0, 0, 1000, 0, 0});
  std::atomic<int> result{-2};
  std::thread waiter([&] { result = SerialWaitInput(port_, 400); });
  platform::Sleep(100);
  // The wait's own time-outs never show.
  SerialTimeouts seen;
  ASSERT_TRUE(SerialGetTimeouts(port_, &seen));
  EXPECT_EQ(seen.readTotalConstant, 1000u);
  EXPECT_EQ(seen.readInterval, 0u);
  ASSERT_TRUE(SerialSetTimeouts(port_, {kMaxDword, 0, 0, 0, 0}));
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  ASSERT_TRUE(SerialGetTimeouts(port_, &seen));
  EXPECT_EQ(seen.readInterval, kMaxDword);
  // And the read goes by them: "what is there" returns at once.
  unsigned char buffer[4];
  uint32_t got = 99;
  const uint64_t start = NowMs();
  EXPECT_TRUE(SerialRead(port_, buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_LT(NowMs() - start, 100u);
}

TEST_F(SerialLine, AReadKeepsItsTimeOutWhileAnotherThreadWaitsForInput) {
  OpenRaw({0, 0, 100, 0, 0});
  std::atomic<int> waitResult{-2};
  std::thread waiter([&] { waitResult = SerialWaitInput(port_, 2500); });
  // The watcher is inside its wait, with nothing on the line.
  platform::Sleep(100);
  unsigned char buffer[4] = {};
  uint32_t got = 99;
  const uint64_t start = NowMs();
  EXPECT_TRUE(SerialRead(port_, buffer, sizeof buffer, &got));
  const uint64_t elapsed = NowMs() - start;
  EXPECT_EQ(got, 0u);
  // The read's own 100 ms, not the rest of the other thread's wait.
  EXPECT_LT(elapsed, 100u + kSlack);
  // A byte that comes now wakes the wait and is still there for the reader.
  ASSERT_EQ(Peer("write 55"), "ok");
  waiter.join();
  EXPECT_EQ(waitResult.load(), 1);
  EXPECT_EQ(tarvo::ComRead(port_, buffer, 1, &got), tarvo::kComOk);
  EXPECT_EQ(Hex(buffer, got), "55");
}

TEST_F(SerialLine, APurgeOnAnotherThreadNeverDuplicatesOrReordersWhatTheWatcherReads) {
  OpenRaw({0, 0, 1000, 0, 0});
  ASSERT_EQ(tarvo::ComSetReadTimeout(port_, 2), 1000u / 10);
  std::atomic<bool> stop{false};
  std::vector<unsigned char> seen;
  // The line watcher's steps: wait, count what waits, read it.
  std::thread watcher([&] {
    while (!stop) {
      if (SerialWaitInput(port_, 50) != 1) continue;
      uint32_t waiting = 0;
      if (!SerialClearError(port_, &waiting) || waiting == 0) continue;
      unsigned char buffer[64];
      uint32_t got = 0;
      SerialRead(port_, buffer, std::min<uint32_t>(waiting, sizeof buffer), &got);
      seen.insert(seen.end(), buffer, buffer + got);
    }
  });
  std::thread purger([&] {
    while (!stop) {
      tarvo::ComPurge(port_);
      platform::Sleep(3);
    }
  });
  // 00 01 02 ... in small pieces, so that both get some.
  for (int piece = 0; piece < 25; ++piece) {
    std::string request = "write";
    char two[4];
    for (int i = 0; i < 10; ++i) {
      std::snprintf(two, sizeof two, " %02x", piece * 10 + i);
      request += two;
    }
    ASSERT_EQ(Peer(request), "ok");
    platform::Sleep(7);
  }
  platform::Sleep(200);
  stop = true;
  watcher.join();
  purger.join();
  for (size_t i = 1; i < seen.size(); ++i) {
    ASSERT_LT(seen[i - 1], seen[i]) << "at " << i << ": " << Hex(seen.data(), seen.size());
  }
}

// ---- close and hang-up -------------------------------------------------------------------------

TEST_F(SerialLine, CloseWakesAReaderAndAWaiterAndFreesTheDevice) {
  OpenRaw({0, 0, 0, 0, 0});  // Reads without any time-out.
  std::atomic<int> readResult{-2};
  std::atomic<int> waitResult{-2};
  std::atomic<uint64_t> readEnded{0}, waitEnded{0};
  std::thread reader([&] {
    unsigned char buffer[8];
    uint32_t got = 0;
    readResult = SerialRead(port_, buffer, sizeof buffer, &got) ? 1 : 0;
    readEnded = NowMs();
  });
  std::thread waiter([&] {
    waitResult = SerialWaitInput(port_, kInfinite);
    waitEnded = NowMs();
  });
  platform::Sleep(200);
  const uint64_t closing = NowMs();
  ASSERT_TRUE(SerialClose(port_));
  reader.join();
  waiter.join();
  EXPECT_EQ(readResult.load(), 0);
  EXPECT_EQ(waitResult.load(), -1);
  EXPECT_LT(readEnded.load() - closing, 500u);
  EXPECT_LT(waitEnded.load() - closing, 500u);
  // The system handle really went: the device opens again.
  port_ = SerialOpen(PortName().c_str());
  EXPECT_NE(port_, nullptr);
}

TEST_F(SerialLine, AHungUpLineFailsTheWaitWithoutSpinningAndAReopenedOneWorks) {
  OpenRaw({0, 0, 1000, 0, 0});
  ASSERT_EQ(Peer("hangup"), "ok");
  const uint64_t start = NowMs();
  EXPECT_EQ(SerialWaitInput(port_, 300), -1);
  // Waited out, not answered at once: a caller looping on it does not spin.
  EXPECT_GE(NowMs() - start, 290u);
  unsigned char buffer[4];
  uint32_t got = 99;
  EXPECT_EQ(tarvo::ComRead(port_, buffer, 4, &got), tarvo::kComIoFailed);

  ASSERT_EQ(Peer("reopen"), "ok");
  ASSERT_TRUE(SerialClose(port_));
  OpenRaw({0, 0, 1000, 0, 0});
  ASSERT_EQ(Peer("write 31 32"), "ok");
  EXPECT_EQ(tarvo::ComRead(port_, buffer, 2, &got), tarvo::kComOk);
  EXPECT_EQ(Hex(buffer, got), "31 32");
}

// The far end reads nothing, so a write larger than the line's buffers
// stalls. Peer("drain") frees the line should the write stay stuck, so a
// failing test ends instead of hanging.
class StalledWrite : public SerialLine {
 protected:
  struct Outcome {
    std::atomic<int> result{-2};
    std::atomic<uint32_t> written{0};
    std::atomic<uint64_t> endedAt{0};
  };

  void StartWriter(Outcome *outcome) {
    writer_ = std::thread([this, outcome] {
      uint32_t written = 0;
      outcome->result =
          SerialWrite(port_, big_.data(), static_cast<uint32_t>(big_.size()), &written) ? 1 : 0;
      outcome->written = written;
      outcome->endedAt = NowMs();
    });
  }

  // Waits up to ms for the outcome; past that, drains the line until the
  // write ends and reports false.
  bool EndsWithin(Outcome *outcome, uint64_t ms) {
    const uint64_t end = NowMs() + ms;
    while (outcome->result.load() == -2 && NowMs() < end) platform::Sleep(10);
    const bool inTime = outcome->result.load() != -2;
    for (int i = 0; i < 200 && outcome->result.load() == -2; ++i) Peer("drain");
    if (writer_.joinable()) writer_.join();
    return inTime;
  }

  void TearDown() override {
    if (writer_.joinable()) {
      for (int i = 0; i < 200; ++i) Peer("drain");
      writer_.join();
    }
    SerialLine::TearDown();
  }

  std::vector<unsigned char> big_ = std::vector<unsigned char>(256 * 1024, 0x55);
  std::thread writer_;
};

TEST_F(StalledWrite, EndsWithWhatWentOutWhenItsTimeOutPasses) {
  OpenRaw({0, 0, 1000, 0, 300});
  Outcome outcome;
  const uint64_t start = NowMs();
  StartWriter(&outcome);
  ASSERT_TRUE(EndsWithin(&outcome, 300 + kSlack));
  EXPECT_EQ(outcome.result.load(), 1);
  EXPECT_LT(outcome.written.load(), big_.size());
  EXPECT_GE(outcome.endedAt.load() - start, 290u);
}

TEST_F(StalledWrite, KeepsItsTimeOutWhileAnotherThreadWaitsForInput) {
  OpenRaw({0, 0, 1000, 0, 300});
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) SerialWaitInput(port_, 50);
  });
  platform::Sleep(50);
  Outcome outcome;
  const uint64_t start = NowMs();
  StartWriter(&outcome);
  const bool inTime = EndsWithin(&outcome, 300 + kSlack);
  stop = true;
  watcher.join();
  EXPECT_TRUE(inTime) << "the write ignored its time-out";
  EXPECT_GE(outcome.endedAt.load() - start, 290u);
}

TEST_F(StalledWrite, WithoutATimeOutGoesOutWholeOnceTheLineTakesIt) {
  OpenRaw({0, 0, 1000, 0, 0});
  Outcome outcome;
  StartWriter(&outcome);
  platform::Sleep(300);
  ASSERT_EQ(outcome.result.load(), -2) << "the write was expected to stall";
  // The far end takes what comes until the write is over: every byte once.
  size_t taken = 0;
  const uint64_t end = NowMs() + 10000;
  while (outcome.result.load() == -2 && NowMs() < end) {
    taken += std::stoul(Peer("drain").substr(3));
    platform::Sleep(5);
  }
  ASSERT_TRUE(EndsWithin(&outcome, 0));
  taken += std::stoul(Peer("drain").substr(3));
  EXPECT_EQ(outcome.result.load(), 1);
  EXPECT_EQ(outcome.written.load(), big_.size());
  EXPECT_EQ(taken, big_.size());
}

TEST_F(StalledWrite, CloseEndsIt) {
  OpenRaw({0, 0, 1000, 0, 0});  // Writes without any time-out.
  Outcome outcome;
  StartWriter(&outcome);
  platform::Sleep(300);
  ASSERT_EQ(outcome.result.load(), -2) << "the write was expected to stall";
  std::atomic<int> closed{-2};
  const uint64_t closing = NowMs();
  std::thread closer([&] { closed = SerialClose(port_) ? 1 : 0; });
  const bool inTime = EndsWithin(&outcome, 500);
  closer.join();
  port_ = nullptr;
  EXPECT_TRUE(inTime) << "the close left the write stuck";
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(outcome.result.load(), 0);
  EXPECT_LT(outcome.endedAt.load() - closing, 500u);
}

// ---- the null device -------------------------------------------------------------------------

TEST(SerialNull, IsSharedReadsNothingSwallowsWritesAndIsNeverConfigured) {
  Handle null = nullptr;
  LineParams params{9600, 8, 0, 0};
  ASSERT_EQ(tarvo::ComOpen("NUL", &params, 8, &null), tarvo::kComOk);
  Handle again = SerialOpen("NUL");
  EXPECT_NE(again, nullptr);
  SerialClose(again);

  SerialState state;
  EXPECT_FALSE(SerialGetState(null, &state));
  EXPECT_FALSE(SerialSetState(null, state));
  uint32_t count = 99;
  EXPECT_TRUE(SerialClearError(null, &count));
  EXPECT_EQ(count, 0u);
  const unsigned char bytes[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(SerialWrite(null, bytes, 5, &count));
  EXPECT_EQ(count, 5u);
  unsigned char buffer[5];
  EXPECT_TRUE(SerialRead(null, buffer, 5, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(SerialWaitInput(null, 50), 0);

  std::atomic<int> waitResult{-2};
  std::thread waiter([&] { waitResult = SerialWaitInput(null, kInfinite); });
  platform::Sleep(100);
  EXPECT_EQ(tarvo::ComClose(null), tarvo::kComOk);
  waiter.join();
  EXPECT_EQ(waitResult.load(), -1);
}

}  // namespace
