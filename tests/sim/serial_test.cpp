// In-memory serial lines: opening, time-outs, delivery times, faults.
#include <array>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace {

using platform::Handle;
using platform::SerialTimeouts;

// All-ones value, used below as readInterval. With both totals zero, a read returns whatever is
// waiting at once. With the multiplier also all-ones and a constant, a read waits up to the
// constant for a first byte and then returns what it has.
constexpr uint32_t kMax = 0xFFFFFFFFu;

// Each test gets a line pair with both ends open. a_ is COM1 and b_ is GW1, so bytes written on a_
// are read on b_. The world comes from SimTest.
class SerialTest : public SimTest {
 protected:
  void SetUp() override {
    world_.CreateLinePair("COM1", "GW1");
    a_ = platform::SerialOpen("COM1");
    b_ = platform::SerialOpen("GW1");
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
  }
  // Fails the test unless the whole text is taken in one call.
  void Write(Handle port, const std::string &text) {
    uint32_t written = 0;
    ASSERT_TRUE(
        platform::SerialWrite(port, text.data(), static_cast<uint32_t>(text.size()), &written));
    ASSERT_EQ(written, text.size());
  }
  // Sets only the three read fields of a default SerialTimeouts, so every other field is left at
  // its default.
  static void SetReadTimeouts(Handle port, uint32_t interval, uint32_t multiplier,
                              uint32_t constant) {
    SerialTimeouts t;
    t.readInterval = interval;
    t.readTotalMultiplier = multiplier;
    t.readTotalConstant = constant;
    ASSERT_TRUE(platform::SerialSetTimeouts(port, t));
  }
  Handle a_ = nullptr;
  Handle b_ = nullptr;
};

// One read on b_, issued from the test thread at virtual time 7. expectElapsed is counted from 7,
// not from 0, so a wait that ended at 7 by accident would not pass.
struct ReadTimeoutCase {
  const char *name;
  uint32_t interval, multiplier, constant;
  std::string waiting;  // already on the line when the read starts
  uint32_t asked;
  uint32_t expectGot;
  uint64_t expectElapsed;
};

class ReadTimeoutTest : public SerialTest, public ::testing::WithParamInterface<ReadTimeoutCase> {};

// The table's EnoughWaitingReturnsAtOnce case, with an elapsed time of 0, shows that bytes written
// on a line made without a baud rate are readable at the instant they are written.
TEST_P(ReadTimeoutTest, ReturnsWhatArrivedWhenTheTimeOutSays) {
  const ReadTimeoutCase &c = GetParam();
  SetReadTimeouts(b_, c.interval, c.multiplier, c.constant);
  world_.RunFor(7);
  if (!c.waiting.empty()) Write(a_, c.waiting);
  std::array<char, 64> buf{};
  uint32_t got = 99;
  EXPECT_TRUE(platform::SerialRead(b_, buf.data(), c.asked, &got));
  EXPECT_EQ(got, c.expectGot);
  EXPECT_EQ(world_.Now() - 7, c.expectElapsed);
  // Whatever was returned must be the first got bytes that were waiting, in order.
  EXPECT_EQ(std::string(buf.data(), got), c.waiting.substr(0, got));
  ASSERT_EQ(sim::ReadLog(b_).size(), 1u);
  EXPECT_EQ(sim::ReadLog(b_)[0].asked, c.asked);
  EXPECT_EQ(sim::ReadLog(b_)[0].got, c.expectGot);
}

// Total limit = constant + multiplier × asked. In MultiplierCountsAskedBytes that is 40 + 10 × 3 =
// 70: two bytes are waiting, the third never comes, and the read ends at 70 with 2. In
// FirstByteWaitWithInput, bytes are already there, so the read returns 2 of the 4 asked at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTimeoutTest,
    ::testing::Values(ReadTimeoutCase{"SilentLineTotal40", 0, 0, 40, "", 5, 0, 40},
                      ReadTimeoutCase{"MultiplierCountsAskedBytes", 0, 10, 40, "ab", 3, 2, 70},
                      ReadTimeoutCase{"EnoughWaitingReturnsAtOnce", 0, 0, 40, "hello", 3, 3, 0},
                      ReadTimeoutCase{"ImmediateTakesWhatIsThere", kMax, 0, 0, "xyz", 10, 3, 0},
                      ReadTimeoutCase{"ImmediateOnSilence", kMax, 0, 0, "", 10, 0, 0},
                      ReadTimeoutCase{"FirstByteWaitOnSilence", kMax, kMax, 100, "", 4, 0, 100},
                      ReadTimeoutCase{"FirstByteWaitWithInput", kMax, kMax, 100, "ab", 4, 2, 0},
                      ReadTimeoutCase{"ZeroCount", 0, 0, 0, "", 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The reader blocks on a seam thread. The test thread moves time to 300 and writes, and RunFor(1)
// lets the reader finish. at == 300 shows the wake happened at the write's instant, not a step
// later.
TEST_F(SerialTest, AWrittenByteWakesTheReaderAtTheSameInstant) {
  SetReadTimeouts(b_, 0, 0, 1000);
  char byte = 0;
  uint32_t got = 0;
  uint64_t at = 0;
  Spawn([&] {
    platform::SerialRead(b_, &byte, 1, &got);
    at = platform::NowMs();
  });
  world_.RunFor(300);
  Write(a_, "\x05");
  world_.RunFor(1);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(byte, '\x05');
  EXPECT_EQ(at, 300u);
}

// With no time-outs, 3 of the 6 bytes sit unused through 5000 ms. The second write supplies the
// last three, so the read ends at 100 + 5000. The surplus 'g' stays queued, as the waiting count
// of 1 shows.
TEST_F(SerialTest, WithoutTimeOutsAReadWaitsForEveryByte) {
  std::array<char, 8> buf{};
  uint32_t got = 0;
  uint64_t at = 0;
  Spawn([&] {
    platform::SerialRead(b_, buf.data(), 6, &got);
    at = platform::NowMs();
  });
  world_.RunFor(100);
  Write(a_, "abc");
  world_.RunFor(5000);
  EXPECT_EQ(got, 0u);  // still waiting: no time-out set
  Write(a_, "defg");
  world_.RunFor(1);
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(std::string(buf.data(), 6), "abcdef");
  EXPECT_EQ(at, 5100u);
  uint32_t waiting = 0;
  EXPECT_TRUE(platform::SerialClearError(b_, &waiting));
  EXPECT_EQ(waiting, 1u);
}

// x arrives at 5 and y at 20. No byte follows within the 20 ms interval after y, so the read ends
// at 40 with both bytes.
TEST_F(SerialTest, IntervalTimeOutEndsAReadAfterAGap) {
  SetReadTimeouts(b_, 20, 0, 0);
  std::array<char, 8> buf{};
  uint32_t got = 0;
  uint64_t at = 0;
  Spawn([&] {
    platform::SerialRead(b_, buf.data(), 8, &got);
    at = platform::NowMs();
  });
  world_.RunFor(5);
  Write(a_, "x");
  world_.RunFor(15);
  Write(a_, "y");
  world_.RunFor(100);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(at, 40u);
}

TEST_F(SerialTest, InputWaitReturnsOnArrivalOrAfterTheTimeOut) {
  // Called on the test thread with nothing written: it waits the full time-out and reports 0.
  EXPECT_EQ(platform::SerialWaitInput(b_, 5000), 0);
  EXPECT_EQ(world_.Now(), 5000u);
  int result = -2;
  uint64_t at = 0;
  Spawn([&] {
    result = platform::SerialWaitInput(b_, 5000);
    at = platform::NowMs();
  });
  // The spawned waiter starts at 5000, so the write at 5000 + 1234 = 6234 wakes it with 1.
  world_.RunFor(1234);
  Write(a_, "\x02");
  world_.RunFor(1);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(at, 6234u);
  // Input already waiting: no wait at all.
  EXPECT_EQ(platform::SerialWaitInput(b_, 5000), 1);
  EXPECT_EQ(world_.Now(), 6235u);
}

// A line made with a baud rate delays each byte by its transmission time.
struct BaudCase {
  uint32_t baud;
  std::vector<uint32_t> writes;  // sizes of back-to-back writes at time 0
  uint64_t lastArrives;          // virtual ms at which the last byte is readable
};

// Each read below runs on the test thread with no time-outs, so it returns only when the last byte
// is readable, and Now() is then that byte's arrival. Example: 96 bytes at 19200 baud take 96 × 10
// bits / 19200 = 50 ms exactly.
TEST(SimBaudTest, BytesArriveAfterTheirTransmissionTimeRoundedUp) {
  const BaudCase cases[] = {
      // 10 bytes at 2400 baud take 41.67 ms: readable at 42.
      {2400, {10}, 42},
      // Back-to-back writes queue behind each other on the wire.
      {2400, {5, 5}, 42},
      {9600, {1}, 2},  // 1.04 ms
      {1200, {1}, 9},  // 8.33 ms
      {19200, {96}, 50},
  };
  // Each case builds its own world, which ends with the iteration before the next one is made.
  for (const BaudCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.baud << " baud, last byte at " << c.lastArrives);
    sim::World world;
    world.CreateLinePair("A", "B", c.baud);
    Handle a = platform::SerialOpen("A");
    Handle b = platform::SerialOpen("B");
    uint32_t total = 0;
    for (uint32_t n : c.writes) {
      std::vector<uint8_t> bytes(n, 0x55);
      uint32_t written = 0;
      ASSERT_TRUE(platform::SerialWrite(a, bytes.data(), n, &written));
      total += n;
    }
    std::vector<uint8_t> in(total);
    uint32_t got = 0;
    ASSERT_TRUE(platform::SerialRead(b, in.data(), total, &got));
    EXPECT_EQ(got, total);
    EXPECT_EQ(world.Now(), c.lastArrives);
  }
}

TEST(SimBaudTest, EachByteLandsWhenItsLastBitIsSent) {
  sim::World world;
  world.CreateLinePair("A", "B", 2400);
  Handle a = platform::SerialOpen("A");
  Handle b = platform::SerialOpen("B");
  uint32_t written = 0;
  ASSERT_TRUE(platform::SerialWrite(a, "abc", 3, &written));
  // Byte times at 2400 baud: 4.17, 8.33, 12.5 ms.
  const uint64_t expected[] = {5, 9, 13};
  for (uint64_t at : expected) {
    char c;
    uint32_t got = 0;
    ASSERT_TRUE(platform::SerialRead(b, &c, 1, &got));
    EXPECT_EQ(world.Now(), at);
  }
  // A write after the line went idle starts from the current time.
  world.RunFor(87);
  ASSERT_TRUE(platform::SerialWrite(a, "d", 1, &written));
  EXPECT_EQ(platform::SerialWaitInput(b, platform::kInfinite), 1);
  // The line went idle at 13, so 'd' starts at 13 + 87 = 100 and is readable at 100 + 4.17,
  // rounded up to 105. WriteTimes has one entry per write call, not per byte.
  EXPECT_EQ(world.Now(), 105u);
  EXPECT_EQ(sim::WriteTimes(a), (std::vector<uint64_t>{0, 100}));
}

// COM1 is already open through a_, COM2 was never created, and COM9 exists but refuses to open.
// The null device answers only to "NUL" as spelled. Closing a_ frees COM1, and reopening it gives
// a new handle. Names already in use, or reserved as NUL, cannot become line ends.
TEST_F(SerialTest, EndsOpenExclusivelyAndUnknownNamesFail) {
  world_.CreateUnopenableDevice("COM9");
  EXPECT_EQ(platform::SerialOpen("COM1"), nullptr);
  EXPECT_EQ(platform::SerialOpen("COM2"), nullptr);
  EXPECT_EQ(platform::SerialOpen("COM9"), nullptr);
  EXPECT_EQ(platform::SerialOpen("nul"), nullptr);
  EXPECT_EQ(platform::SerialOpen(nullptr), nullptr);
  EXPECT_TRUE(platform::SerialClose(a_));
  Handle again = platform::SerialOpen("COM1");
  EXPECT_NE(again, nullptr);
  EXPECT_NE(again, a_);
  EXPECT_THROW(world_.CreateLinePair("COM1", "X"), std::invalid_argument);
  EXPECT_THROW(world_.CreateLinePair("NUL", "Y"), std::invalid_argument);
}

TEST_F(SerialTest, AClosedHandleRefusesEverythingWithoutHarm) {
  Write(a_, "left behind");
  ASSERT_TRUE(platform::SerialClose(b_));
  uint8_t buf[4];
  // Starts at 7 so that a failed read resetting it to 0 is visible.
  uint32_t n = 7;
  platform::SerialState st;
  SerialTimeouts t;
  EXPECT_FALSE(platform::SerialClose(b_));
  EXPECT_FALSE(platform::SerialRead(b_, buf, 4, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(platform::SerialWrite(b_, buf, 4, &n));
  EXPECT_FALSE(platform::SerialGetState(b_, &st));
  EXPECT_FALSE(platform::SerialSetState(b_, st));
  EXPECT_FALSE(platform::SerialGetTimeouts(b_, &t));
  EXPECT_FALSE(platform::SerialSetTimeouts(b_, t));
  EXPECT_FALSE(platform::SerialSetQueues(b_, 1200, 1200));
  EXPECT_FALSE(platform::SerialClearError(b_, &n));
  EXPECT_FALSE(platform::SerialSetBreak(b_));
  EXPECT_FALSE(platform::SerialClearBreak(b_));
  EXPECT_EQ(platform::SerialWaitInput(b_, 10), -1);
  EXPECT_FALSE(platform::SerialRead(nullptr, buf, 4, &n));

  // Nobody listened while the end was closed: what was sent then is lost,
  // and bytes sent to a closed end vanish too.
  Write(a_, "into the void");
  // The reopened end starts with an empty input queue.
  Handle reopened = platform::SerialOpen("GW1");
  ASSERT_NE(reopened, nullptr);
  EXPECT_TRUE(platform::SerialClearError(reopened, &n));
  EXPECT_EQ(n, 0u);
}

// Closing b_ from the test thread at 25 ends the blocked read at that instant with failure.
TEST_F(SerialTest, ClosingWakesABlockedReaderWithFailure) {
  bool ok = true;
  uint64_t at = 0;
  Spawn([&] {
    uint8_t buf[4];
    uint32_t got = 0;
    ok = platform::SerialRead(b_, buf, 4, &got);
    at = platform::NowMs();
  });
  world_.RunFor(25);
  EXPECT_TRUE(platform::SerialClose(b_));
  world_.RunFor(1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(at, 25u);
}

TEST_F(SerialTest, FreshEndHasDefaultsAndRemembersWhatWasSet) {
  platform::SerialState st;
  SerialTimeouts t;
  // Set before the get so that the get's overwrite with the default 0 is seen.
  t.readTotalConstant = 5;
  ASSERT_TRUE(platform::SerialGetState(a_, &st));
  ASSERT_TRUE(platform::SerialGetTimeouts(a_, &t));
  EXPECT_EQ(st.baudRate, platform::SerialState{}.baudRate);
  EXPECT_EQ(t.readTotalConstant, 0u);
  // No record exists until something has been set on the device.
  EXPECT_FALSE(sim::LastState("COM1", &st));
  EXPECT_FALSE(sim::LastTimeouts("COM1", &t));

  st.baudRate = 9600;
  st.parity = 2;
  st.dtrControl = 1;
  st.errorChar = 0xFC;
  t.readTotalConstant = 1000;
  ASSERT_TRUE(platform::SerialSetState(a_, st));
  ASSERT_TRUE(platform::SerialSetTimeouts(a_, t));
  platform::SerialState back;
  SerialTimeouts backT;
  ASSERT_TRUE(platform::SerialGetState(a_, &back));
  ASSERT_TRUE(platform::SerialGetTimeouts(a_, &backT));
  EXPECT_EQ(back.baudRate, 9600u);
  EXPECT_EQ(back.parity, 2);
  EXPECT_EQ(back.errorChar, 0xFC);
  EXPECT_EQ(backT.readTotalConstant, 1000u);

  // The record outlives the handle, for checks after the driver closed it.
  ASSERT_TRUE(platform::SerialClose(a_));
  platform::SerialState last;
  SerialTimeouts lastT;
  ASSERT_TRUE(sim::LastState("COM1", &last));
  ASSERT_TRUE(sim::LastTimeouts("COM1", &lastT));
  EXPECT_EQ(last.dtrControl, 1);
  EXPECT_EQ(lastT.readTotalConstant, 1000u);
}

// A count of 2 fails exactly the next two calls on COM1. The third succeeds, and GW1 is untouched.
// Each call kind is checked in turn against one handle that stays open.
TEST_F(SerialTest, InjectedFaultsFailTheNextCallsOnly) {
  struct Case {
    sim::Fault fault;
    bool (*call)(Handle);
  } cases[] = {
      {sim::Fault::GetState,
       [](Handle h) {
         platform::SerialState s;
         return platform::SerialGetState(h, &s);
       }},
      {sim::Fault::SetState, [](Handle h) { return platform::SerialSetState(h, {}); }},
      {sim::Fault::SetTimeouts, [](Handle h) { return platform::SerialSetTimeouts(h, {}); }},
      {sim::Fault::ClearError,
       [](Handle h) {
         uint32_t n;
         return platform::SerialClearError(h, &n);
       }},
      {sim::Fault::Write,
       [](Handle h) {
         uint32_t n;
         return platform::SerialWrite(h, "z", 1, &n);
       }},
      {sim::Fault::Read,
       [](Handle h) {
         uint8_t c;
         uint32_t n;
         // A zero-byte read returns at once without time-outs, so this call never blocks the test
         // thread.
         return platform::SerialRead(h, &c, 0, &n);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    sim::InjectFault("COM1", c.fault, 2);
    EXPECT_FALSE(c.call(a_));
    EXPECT_FALSE(c.call(a_));
    EXPECT_TRUE(c.call(a_));
    EXPECT_TRUE(c.call(b_));  // the other end is another device
  }
  // A failed write sent nothing.
  EXPECT_EQ(sim::WrittenBytes(a_), std::vector<uint8_t>{'z'});

  // Without a count, the fault fails a single call: the second close succeeds.
  sim::InjectFault("COM1", sim::Fault::Close);
  EXPECT_FALSE(platform::SerialClose(a_));
  EXPECT_EQ(platform::SerialOpen("COM1"), nullptr);  // a refused close leaves it open
  EXPECT_TRUE(platform::SerialClose(a_));
  EXPECT_NE(platform::SerialOpen("COM1"), nullptr);
}

TEST_F(SerialTest, WritesAreRecordedPerHandleWithTheirTimes) {
  Write(a_, "\x05");
  world_.RunFor(2000);
  Write(a_, "\x01T1");
  Write(b_, "\x06");
  EXPECT_EQ(sim::WrittenBytes(a_), (std::vector<uint8_t>{0x05, 0x01, 'T', '1'}));
  // One time per write call: the three-byte write at 2000 gives a single entry.
  EXPECT_EQ(sim::WriteTimes(a_), (std::vector<uint64_t>{0, 2000}));
  EXPECT_EQ(sim::WrittenBytes(b_), std::vector<uint8_t>{0x06});
  // ReadLog holds only reads made through that handle, and a_ made none.
  EXPECT_TRUE(sim::ReadLog(a_).empty());
  EXPECT_TRUE(sim::WrittenBytes(nullptr).empty());
}

// NUL opens any number of times and has no other end. A read returns 0 bytes at once without
// time-outs, or after the total constant with one. A wait for input runs its full time-out: 40 +
// 60 = 100.
TEST(SimNullDeviceTest, OpensAlwaysReadsNothingSwallowsWrites) {
  sim::World world;
  Handle first = platform::SerialOpen("NUL");
  Handle second = platform::SerialOpen("NUL");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  uint8_t buf[8];
  uint32_t n = 9;
  EXPECT_TRUE(platform::SerialRead(first, buf, 8, &n));  // no time-out: at once
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(world.Now(), 0u);
  SerialTimeouts t;
  t.readTotalConstant = 40;
  ASSERT_TRUE(platform::SerialSetTimeouts(first, t));
  EXPECT_TRUE(platform::SerialRead(first, buf, 8, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(world.Now(), 40u);
  EXPECT_TRUE(platform::SerialWrite(second, "abc", 3, &n));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(platform::SerialWaitInput(second, 60), 0);
  EXPECT_EQ(world.Now(), 100u);
  EXPECT_TRUE(platform::SerialClose(first));
  EXPECT_TRUE(platform::SerialClose(second));
}

}  // namespace

// A null-device handle has no line, but its calls still block for their
// time-outs; closing the handle wakes them at once, as it does on a line end.
TEST_F(SimTest, ClosingANullDeviceHandleWakesItsWaiters) {
  Handle port = platform::SerialOpen("NUL");
  ASSERT_NE(port, nullptr);
  SerialTimeouts t;
  t.readTotalConstant = 1000;
  ASSERT_TRUE(platform::SerialSetTimeouts(port, t));
  bool readOk = true;
  int waited = 0;
  uint64_t readAt = 0;
  uint64_t waitAt = 0;
  // Both threads block on the same null-device handle for up to 1000 ms. Closing it at 25 ends
  // both at once: the read fails, and the input wait returns -1, as it does for a closed line end.
  Spawn([&] {
    uint8_t buf[4];
    uint32_t got = 0;
    readOk = platform::SerialRead(port, buf, 4, &got);
    readAt = platform::NowMs();
  });
  Spawn([&] {
    waited = platform::SerialWaitInput(port, 1000);
    waitAt = platform::NowMs();
  });
  world_.RunFor(25);
  EXPECT_TRUE(platform::SerialClose(port));
  world_.RunFor(1);
  EXPECT_FALSE(readOk);
  EXPECT_EQ(readAt, 25u);
  EXPECT_EQ(waited, -1);
  EXPECT_EQ(waitAt, 25u);
}
