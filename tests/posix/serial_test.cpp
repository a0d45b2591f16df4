// The serial device over a real pty pair: the slave is opened through the
// seam like a port, the test plays the far end on the master.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using namespace platform;

constexpr uint64_t kSlack = 250;

class PtyLine : public testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slavePath_ = ptsname(master_);
    ASSERT_EQ(slavePath_.rfind("/dev/", 0), 0u);
  }
  void TearDown() override {
    if (port_ != nullptr) SerialClose(port_);
    CloseMaster();
  }

  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // Opens the slave as the port, raw at 9600 8N1, with the given time-outs.
  void OpenRaw(SerialTimeouts timeouts = {}) {
    port_ = SerialOpen(slavePath_.c_str());
    ASSERT_NE(port_, nullptr);
    SerialState state;
    state.baudRate = 9600;
    ASSERT_TRUE(SerialSetState(port_, state));
    ASSERT_TRUE(SerialSetTimeouts(port_, timeouts));
  }

  void MasterWrite(const std::string &bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // What the master receives within timeoutMs, up to count bytes.
  std::string MasterRead(size_t count, int timeoutMs = 500) {
    std::string got;
    while (got.size() < count) {
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, timeoutMs) <= 0) break;
      char buffer[512];
      ssize_t n = read(master_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  // The slave's settings as the device holds them, read through the master
  // (the slave itself is held exclusively by the port).
  termios SlaveTermios() {
    termios tio{};
    EXPECT_EQ(tcgetattr(master_, &tio), 0);
    return tio;
  }

  static SerialTimeouts TotalTimeout(uint32_t ms) {
    SerialTimeouts timeouts;
    timeouts.readTotalConstant = ms;
    return timeouts;
  }

  int master_ = -1;
  std::string slavePath_;
  Handle port_ = nullptr;
};

TEST_F(PtyLine, OpensExclusivelyUntilClosed) {
  Handle first = SerialOpen(slavePath_.c_str());
  ASSERT_NE(first, nullptr);
  // Also under its short name, and from this very process.
  EXPECT_EQ(SerialOpen(slavePath_.c_str()), nullptr);
  EXPECT_EQ(SerialOpen(slavePath_.substr(5).c_str()), nullptr);
  ASSERT_TRUE(SerialClose(first));
  EXPECT_FALSE(SerialClose(first));

  // A name without '/' is looked for under /dev/.
  port_ = SerialOpen(slavePath_.substr(5).c_str());
  EXPECT_NE(port_, nullptr);
}

TEST(PosixSerialOpen, RefusesWhatIsNoDevice) {
  EXPECT_EQ(SerialOpen(nullptr), nullptr);
  EXPECT_EQ(SerialOpen(""), nullptr);
  EXPECT_EQ(SerialOpen("tarvo-no-such-device"), nullptr);
  // "NUL" is case-sensitive; anything else is a name under /dev/.
  EXPECT_EQ(SerialOpen("nul"), nullptr);

  // A regular file is never opened as a line, so it is never written to.
  char path[] = "/tmp/tarvo-posix-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(SerialOpen(path), nullptr);
  unlink(path);
}

struct StateCase {
  const char *name;
  uint32_t baud;
  uint8_t dataBits;
  uint8_t parity;
  uint8_t stopBits;
  bool parityCheck;
  uint8_t dtr;
  uint8_t rts;
};

class PtyStates : public PtyLine, public testing::WithParamInterface<StateCase> {};

TEST_P(PtyStates, RoundTrip) {
  const StateCase &c = GetParam();
  port_ = SerialOpen(slavePath_.c_str());
  ASSERT_NE(port_, nullptr);
  SerialState wanted;
  wanted.baudRate = c.baud;
  wanted.dataBits = c.dataBits;
  wanted.parity = c.parity;
  wanted.stopBits = c.stopBits;
  wanted.parityCheck = c.parityCheck;
  wanted.dtrControl = c.dtr;
  wanted.rtsControl = c.rts;
  wanted.errorChar = 0xFC;
  ASSERT_TRUE(SerialSetState(port_, wanted));
  SerialState got;
  ASSERT_TRUE(SerialGetState(port_, &got));
  EXPECT_EQ(got.baudRate, c.baud);
  EXPECT_EQ(got.dataBits, c.dataBits);
  EXPECT_EQ(got.parity, c.parity);
  EXPECT_EQ(got.stopBits, c.stopBits);
  EXPECT_EQ(got.parityCheck, c.parityCheck);
  EXPECT_EQ(got.dtrControl, c.dtr);
  EXPECT_EQ(got.rtsControl, c.rts);
  EXPECT_EQ(got.errorChar, 0xFC);
  EXPECT_FALSE(got.outX);
  EXPECT_FALSE(got.inX);
  EXPECT_FALSE(got.outxCtsFlow);

  // What the device itself holds. A pty forces 8 bits without parity, but
  // keeps the parity kind, the stop bits, the speed and the input flags.
  const termios tio = SlaveTermios();
  const bool odd = c.parity == 1 || c.parity == 3;
  const bool stick = c.parity == 3 || c.parity == 4;
  EXPECT_EQ((tio.c_cflag & PARODD) != 0, odd);
  EXPECT_EQ((tio.c_cflag & CMSPAR) != 0, stick);
  EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.stopBits != 0);
  EXPECT_EQ((tio.c_iflag & INPCK) != 0, c.parityCheck);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD | CRTSCTS), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | IGNPAR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_cc[VMIN], 1);
}

INSTANTIATE_TEST_SUITE_P(Settings, PtyStates,
                         testing::Values(StateCase{"B9600_7E2", 9600, 7, 2, 2, true, 0, 0},
                                         StateCase{"B2400_8N1", 2400, 8, 0, 0, false, 1, 1},
                                         StateCase{"B115200_8O1", 115200, 8, 1, 0, true, 2, 3},
                                         StateCase{"B19200_7M1", 19200, 7, 3, 0, true, 0, 2},
                                         StateCase{"B4800_6S2", 4800, 6, 4, 2, false, 1, 0},
                                         StateCase{"B38400_5N15", 38400, 5, 0, 1, false, 0, 1}),
                         [](const testing::TestParamInfo<StateCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(PtyLine, RefusedStatesChangeNothing) {
  port_ = SerialOpen(slavePath_.c_str());
  ASSERT_NE(port_, nullptr);
  SerialState good;
  good.baudRate = 9600;
  good.dataBits = 7;
  good.parity = 2;
  good.stopBits = 2;
  ASSERT_TRUE(SerialSetState(port_, good));

  struct Refused {
    const char *what;
    void (*spoil)(SerialState &);
  };
  const Refused refused[] = {
      {"12345 baud", [](SerialState &s) { s.baudRate = 12345; }},
      {"0 baud", [](SerialState &s) { s.baudRate = 0; }},
      {"14400 baud", [](SerialState &s) { s.baudRate = 14400; }},
      {"4000001 baud", [](SerialState &s) { s.baudRate = 4000001; }},
      {"9 data bits", [](SerialState &s) { s.dataBits = 9; }},
      {"4 data bits", [](SerialState &s) { s.dataBits = 4; }},
      {"parity 5", [](SerialState &s) { s.parity = 5; }},
      {"stop bits 3", [](SerialState &s) { s.stopBits = 3; }},
      {"XON/XOFF out", [](SerialState &s) { s.outX = true; }},
      {"XON/XOFF in", [](SerialState &s) { s.inX = true; }},
      {"CTS flow", [](SerialState &s) { s.outxCtsFlow = true; }},
      {"DTR mode 3", [](SerialState &s) { s.dtrControl = 3; }},
      {"RTS mode 4", [](SerialState &s) { s.rtsControl = 4; }},
  };
  for (const Refused &r : refused) {
    SerialState bad = good;
    bad.baudRate = 57600;
    r.spoil(bad);
    EXPECT_FALSE(SerialSetState(port_, bad)) << r.what;
    SerialState now;
    ASSERT_TRUE(SerialGetState(port_, &now));
    EXPECT_EQ(now.baudRate, 9600u) << r.what;
    EXPECT_EQ(now.dataBits, 7) << r.what;
  }
}

// Every open configures the line again, and a device that an earlier open
// configured already holds most of what is asked. A pty, which holds 8 bits
// without parity whatever is set, must take that like any other setting.
TEST_F(PtyLine, ConfiguresAgainAfterEveryReopen) {
  for (uint8_t parity : {uint8_t{2}, uint8_t{1}}) {
    SCOPED_TRACE(parity == 2 ? "even parity" : "odd parity");
    SerialState wanted;
    wanted.baudRate = 2400;
    wanted.dataBits = 7;
    wanted.parity = parity;
    wanted.stopBits = 2;
    wanted.parityCheck = true;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      port_ = SerialOpen(slavePath_.c_str());
      ASSERT_NE(port_, nullptr);
      // As the serial library opens a port: the state is read, then set.
      SerialState state;
      ASSERT_TRUE(SerialGetState(port_, &state));
      EXPECT_TRUE(SerialSetState(port_, wanted));
      // The same settings once more on the same handle.
      EXPECT_TRUE(SerialSetState(port_, wanted));
      SerialState got;
      ASSERT_TRUE(SerialGetState(port_, &got));
      EXPECT_EQ(got.baudRate, 2400u);
      EXPECT_EQ(got.dataBits, 7);
      EXPECT_EQ(got.parity, parity);
      EXPECT_EQ(got.stopBits, 2);
      EXPECT_TRUE(got.parityCheck);
      const termios tio = SlaveTermios();
      EXPECT_EQ((tio.c_cflag & PARODD) != 0, parity == 1);
      EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B2400));
      ASSERT_TRUE(SerialClose(port_));
      port_ = nullptr;
    }
  }
}

struct SpeedCase {
  uint32_t baud;
  speed_t code;
};

class PtySpeeds : public PtyLine, public testing::WithParamInterface<SpeedCase> {};

TEST_P(PtySpeeds, EveryStandardSpeedIsSetAndReadBack) {
  const SpeedCase &c = GetParam();
  port_ = SerialOpen(slavePath_.c_str());
  ASSERT_NE(port_, nullptr);
  SerialState wanted;
  wanted.baudRate = c.baud;
  wanted.dataBits = 7;
  wanted.parity = 2;
  wanted.stopBits = 2;
  ASSERT_TRUE(SerialSetState(port_, wanted));
  SerialState got;
  ASSERT_TRUE(SerialGetState(port_, &got));
  EXPECT_EQ(got.baudRate, c.baud);
  const termios tio = SlaveTermios();
  EXPECT_EQ(cfgetospeed(&tio), c.code);
  EXPECT_EQ(cfgetispeed(&tio), c.code);
}

// Every standard speed the platform defines.
std::vector<SpeedCase> StandardSpeeds() {
  std::vector<SpeedCase> speeds = {
      {50, B50},       {75, B75},        {110, B110},   {134, B134},     {150, B150},
      {200, B200},     {300, B300},      {600, B600},   {1200, B1200},   {1800, B1800},
      {2400, B2400},   {4800, B4800},    {9600, B9600}, {19200, B19200}, {38400, B38400},
      {57600, B57600}, {115200, B115200}};
#ifdef B230400
  speeds.push_back({230400, B230400});
#endif
#ifdef B460800
  speeds.push_back({460800, B460800});
#endif
#ifdef B500000
  speeds.push_back({500000, B500000});
#endif
#ifdef B576000
  speeds.push_back({576000, B576000});
#endif
#ifdef B921600
  speeds.push_back({921600, B921600});
#endif
#ifdef B1000000
  speeds.push_back({1000000, B1000000});
#endif
#ifdef B1152000
  speeds.push_back({1152000, B1152000});
#endif
#ifdef B1500000
  speeds.push_back({1500000, B1500000});
#endif
#ifdef B2000000
  speeds.push_back({2000000, B2000000});
#endif
#ifdef B2500000
  speeds.push_back({2500000, B2500000});
#endif
#ifdef B3000000
  speeds.push_back({3000000, B3000000});
#endif
#ifdef B3500000
  speeds.push_back({3500000, B3500000});
#endif
#ifdef B4000000
  speeds.push_back({4000000, B4000000});
#endif
  return speeds;
}

INSTANTIATE_TEST_SUITE_P(Standard, PtySpeeds, testing::ValuesIn(StandardSpeeds()),
                         [](const testing::TestParamInfo<SpeedCase> &info) {
                           return "B" + std::to_string(info.param.baud);
                         });

// The flock keeps out only programs that ask for it; the terminal's exclusive
// mode keeps out the rest (all but privileged ones, which the flock stops when
// they open through the seam).
TEST_F(PtyLine, ExclusiveModeHeldWhileOpenAndClearedOnClose) {
  port_ = SerialOpen(slavePath_.c_str());
  ASSERT_NE(port_, nullptr);
  // The terminal's own flag, seen through a second descriptor of the slave;
  // -1 when the open is refused, which only the exclusive mode does.
  auto exclusiveFlag = [&]() -> int {
    int other = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (other < 0) {
      EXPECT_EQ(errno, EBUSY);
      return -1;
    }
    int exclusive = -1;
    EXPECT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    close(other);
    return exclusive;
  };
  EXPECT_NE(exclusiveFlag(), 0);
  // A second open through the seam fails, and takes nothing from the first.
  EXPECT_EQ(SerialOpen(slavePath_.c_str()), nullptr);
  EXPECT_NE(exclusiveFlag(), 0);

  ASSERT_TRUE(SerialClose(port_));
  port_ = nullptr;
  // The pty keeps the flag beyond the last close; the close clears it, so the
  // device is free for any program again.
  EXPECT_EQ(exclusiveFlag(), 0);
  port_ = SerialOpen(slavePath_.c_str());
  EXPECT_NE(port_, nullptr);
}

TEST_F(PtyLine, PassesEveryByteUnchangedBothWays) {
  OpenRaw(TotalTimeout(500));
  // Bytes a cooked line would map, swallow or turn into signals.
  const std::string bytes("\r\n\x03\x04\x11\x13\x7f\x00\xff", 9);
  MasterWrite(bytes);
  char buffer[16] = {};
  uint32_t got = 0;
  ASSERT_TRUE(SerialRead(port_, buffer, 9, &got));
  EXPECT_EQ(std::string(buffer, got), bytes);

  uint32_t written = 0;
  ASSERT_TRUE(SerialWrite(port_, bytes.data(), 9, &written));
  EXPECT_EQ(written, 9u);
  EXPECT_EQ(MasterRead(9), bytes);
  // Nothing echoed back to the far end.
  EXPECT_EQ(MasterRead(1, 50), "");
}

TEST_F(PtyLine, ReadOnSilenceEndsAfterTheTotalTimeout) {
  OpenRaw(TotalTimeout(40));
  char buffer[8];
  uint32_t got = 99;
  uint64_t start = NowMs();
  EXPECT_TRUE(SerialRead(port_, buffer, 8, &got));
  uint64_t elapsed = NowMs() - start;
  EXPECT_EQ(got, 0u);
  EXPECT_GE(elapsed, 40u);
  EXPECT_LT(elapsed, 40u + kSlack);
}

TEST_F(PtyLine, ReadReturnsPartOnTimeoutAndAllOnceComplete) {
  OpenRaw(TotalTimeout(60));
  MasterWrite("abc");
  char buffer[16];
  uint32_t got = 0;
  uint64_t start = NowMs();
  ASSERT_TRUE(SerialRead(port_, buffer, 10, &got));
  EXPECT_GE(NowMs() - start, 60u);
  EXPECT_EQ(std::string(buffer, got), "abc");

  // Bytes that come in pieces are gathered until the count is reached, long
  // before the time-out.
  ASSERT_TRUE(SerialSetTimeouts(port_, TotalTimeout(2000)));
  std::thread far([&] {
    Sleep(20);
    MasterWrite("1234");
    Sleep(20);
    MasterWrite("5678");
  });
  start = NowMs();
  ASSERT_TRUE(SerialRead(port_, buffer, 8, &got));
  far.join();
  EXPECT_LT(NowMs() - start, 1000u);
  EXPECT_EQ(std::string(buffer, got), "12345678");
}

TEST_F(PtyLine, ImmediateReadTakesWhatIsThere) {
  SerialTimeouts immediate;
  immediate.readInterval = 0xFFFFFFFFu;
  OpenRaw(immediate);
  char buffer[8];
  uint32_t got = 99;
  uint64_t start = NowMs();
  ASSERT_TRUE(SerialRead(port_, buffer, 8, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_LT(NowMs() - start, 20u);

  MasterWrite("xy");
  ASSERT_EQ(SerialWaitInput(port_, 500), 1);
  ASSERT_TRUE(SerialRead(port_, buffer, 8, &got));
  EXPECT_EQ(std::string(buffer, got), "xy");
}

TEST_F(PtyLine, WaitInputTimesOutThenWakesOnInput) {
  OpenRaw();
  uint64_t start = NowMs();
  EXPECT_EQ(SerialWaitInput(port_, 30), 0);
  EXPECT_GE(NowMs() - start, 30u);

  std::thread far([&] {
    Sleep(30);
    MasterWrite("hello");
  });
  start = NowMs();
  EXPECT_EQ(SerialWaitInput(port_, 2000), 1);
  EXPECT_LT(NowMs() - start, 1000u);
  far.join();
  // The kernel moves the bytes along on its own schedule; wait until all are in.
  uint32_t waiting = 0;
  for (int i = 0; i < 50 && waiting < 5; ++i) {
    ASSERT_TRUE(SerialClearError(port_, &waiting));
    if (waiting < 5) Sleep(2);
  }
  EXPECT_EQ(waiting, 5u);
}

TEST_F(PtyLine, HungUpLineFailsWithoutSpinning) {
  OpenRaw(TotalTimeout(1000));
  CloseMaster();
  // Input waits fail, but only once their time is up, so a loop around them
  // cannot spin.
  uint64_t start = NowMs();
  EXPECT_EQ(SerialWaitInput(port_, 60), -1);
  EXPECT_GE(NowMs() - start, 60u);
  char buffer[4];
  uint32_t got = 99;
  start = NowMs();
  EXPECT_FALSE(SerialRead(port_, buffer, 4, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_LT(NowMs() - start, 500u);
}

TEST_F(PtyLine, CloseWakesABlockedReaderAndReleasesTheDevice) {
  OpenRaw();  // No time-outs: the read waits for its count.
  std::atomic<bool> readResult{true};
  std::atomic<bool> readDone{false};
  std::thread reader([&] {
    char buffer[4];
    uint32_t got = 0;
    readResult = SerialRead(port_, buffer, 4, &got);
    readDone = true;
  });
  Sleep(50);
  EXPECT_FALSE(readDone.load());
  uint64_t start = NowMs();
  ASSERT_TRUE(SerialClose(port_));
  EXPECT_LT(NowMs() - start, 500u);
  reader.join();
  EXPECT_FALSE(readResult.load());

  // Every call on the closed handle fails; the device opens again at once.
  char byte = 0;
  uint32_t count = 0;
  SerialState state;
  SerialTimeouts timeouts;
  EXPECT_FALSE(SerialRead(port_, &byte, 1, &count));
  EXPECT_FALSE(SerialWrite(port_, &byte, 1, &count));
  EXPECT_FALSE(SerialGetState(port_, &state));
  EXPECT_FALSE(SerialSetTimeouts(port_, timeouts));
  EXPECT_FALSE(SerialClearError(port_, &count));
  EXPECT_FALSE(SerialSetBreak(port_));
  EXPECT_EQ(SerialWaitInput(port_, 0), -1);
  port_ = SerialOpen(slavePath_.c_str());
  EXPECT_NE(port_, nullptr);
}

// The port takes what the device holds in one go and hands it out as asked.
// Bytes taken from the device but not yet read must behave as if they still
// waited there: counted, read first, ending an input wait, and discarded by
// a purge (reads with a short time-out until a chunk comes back short).
class PtyBuffered : public PtyLine {
 protected:
  // Writes bytes on the far end and waits until the port sees them all.
  void Arrive(const std::string &bytes) {
    uint32_t before = Waiting();
    MasterWrite(bytes);
    for (int i = 0; i < 200 && Waiting() < before + bytes.size(); ++i) Sleep(2);
    ASSERT_EQ(Waiting(), before + bytes.size());
  }
  uint32_t Waiting() {
    uint32_t waiting = 0;
    EXPECT_TRUE(SerialClearError(port_, &waiting));
    return waiting;
  }
  std::string Read(uint32_t count) {
    char buffer[600];
    uint32_t got = 0;
    EXPECT_TRUE(SerialRead(port_, buffer, count, &got));
    return std::string(buffer, got);
  }
};

TEST_F(PtyBuffered, BytesWaitingCountsWhatWasTakenButNotRead) {
  OpenRaw(TotalTimeout(500));
  Arrive("abcdef");
  EXPECT_EQ(Read(1), "a");
  EXPECT_EQ(Waiting(), 5u);
  Arrive("gh");
  EXPECT_EQ(Waiting(), 7u);
  EXPECT_EQ(Read(7), "bcdefgh");
  EXPECT_EQ(Waiting(), 0u);
}

TEST_F(PtyBuffered, ReadsTakeTakenBytesFirstAndInOrder) {
  OpenRaw(TotalTimeout(60));
  Arrive("12345");
  EXPECT_EQ(Read(2), "12");
  // What is at hand completes a read at once, whatever its time-out.
  uint64_t start = NowMs();
  EXPECT_EQ(Read(2), "34");
  EXPECT_LT(NowMs() - start, 40u);
  // Held bytes come before those that arrive later; the read gathers both
  // and, short of its count, ends with its time-out.
  Arrive("678");
  start = NowMs();
  EXPECT_EQ(Read(10), "5678");
  EXPECT_GE(NowMs() - start, 60u);

  // The same with "return at once with what is there".
  SerialTimeouts immediate;
  immediate.readInterval = 0xFFFFFFFFu;
  ASSERT_TRUE(SerialSetTimeouts(port_, immediate));
  Arrive("xyz");
  EXPECT_EQ(Read(1), "x");
  EXPECT_EQ(Read(8), "yz");
  EXPECT_EQ(Read(8), "");
}

TEST_F(PtyBuffered, InputWaitEndsAtOnceWhileBytesAreHeld) {
  OpenRaw(TotalTimeout(500));
  Arrive("xyz");
  EXPECT_EQ(Read(1), "x");
  // The device itself holds nothing now: only the held bytes can end the wait.
  uint64_t start = NowMs();
  EXPECT_EQ(SerialWaitInput(port_, 2000), 1);
  EXPECT_LT(NowMs() - start, 100u);
  EXPECT_EQ(Read(2), "yz");
  start = NowMs();
  EXPECT_EQ(SerialWaitInput(port_, 40), 0);
  EXPECT_GE(NowMs() - start, 40u);
}

// The count with the buffer empty takes what the device holds into the
// buffer: it still counts every byte, those the buffer could not take as
// well, and the reads then give them all in order.
TEST_F(PtyBuffered, CountingTakesTheBytesInWithoutLosingAny) {
  OpenRaw(TotalTimeout(500));
  for (const std::size_t size : {std::size_t{3}, std::size_t{512}, std::size_t{700}}) {
    SCOPED_TRACE(size);
    std::string sent;
    for (std::size_t i = 0; i < size; ++i) sent += static_cast<char>('a' + i % 26);
    Arrive(sent);
    EXPECT_EQ(Waiting(), size);
    EXPECT_EQ(Waiting(), size);  // counting twice takes nothing away
    std::string got;
    while (got.size() < size) {
      const std::string part =
          Read(static_cast<uint32_t>(std::min<std::size_t>(size - got.size(), 512)));
      if (part.empty()) break;
      got += part;
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(Waiting(), 0u);
  }
}

TEST_F(PtyBuffered, PurgeDiscardsHeldBytesWithTheDevicesOwn) {
  OpenRaw(TotalTimeout(500));
  Arrive(std::string(700, 'p'));
  EXPECT_EQ(Read(1), "p");
  EXPECT_EQ(Waiting(), 699u);
  // The link's purge: 512-byte reads with a 50 ms time-out until one comes back short.
  ASSERT_TRUE(SerialSetTimeouts(port_, TotalTimeout(50)));
  std::string purged;
  for (;;) {
    std::string chunk = Read(512);
    purged += chunk;
    if (chunk.size() < 512) break;
  }
  EXPECT_EQ(purged, std::string(699, 'p'));
  EXPECT_EQ(Waiting(), 0u);
  EXPECT_EQ(SerialWaitInput(port_, 30), 0);
  // The next frame is read as it came, with nothing of the old one before it.
  Arrive("ACK");
  EXPECT_EQ(Read(3), "ACK");
}

// Two threads waiting on one line: the one that takes the burst from the
// device keeps the rest for the other, which must not sleep on a device that
// has nothing more to tell.
TEST_F(PtyBuffered, AWaiterWakesForBytesAnotherThreadTookFromTheDevice) {
  OpenRaw(TotalTimeout(1500));
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::atomic<uint64_t> waited{0};
    std::atomic<int> result{-2};
    std::thread other([&] {
      const uint64_t start = NowMs();
      result = SerialWaitInput(port_, 1500);
      waited = NowMs() - start;
    });
    std::thread reader([&] {
      char byte = 0;
      uint32_t got = 0;
      EXPECT_TRUE(SerialRead(port_, &byte, 1, &got));
      EXPECT_EQ(got, 1u);
    });
    Sleep(round % 3);
    MasterWrite("ab");
    reader.join();
    other.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_LT(waited.load(), 1000u);
    EXPECT_EQ(Read(1), "b");
  }
}

// ---- trying the receive buffer and the waits under pressure --------------------
//
// Threads share one line here. A thread's state is read from the kernel
// (/proc: the system call it sleeps in, its CPU time) instead of being guessed
// from sleeps, and every wait has its bound: a call that never returns is
// released by closing the port and reported.
class PtyShared : public PtyBuffered {
 protected:
  static pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

  // Whether the thread whose id tid holds (once it has stored it) sleeps in
  // ppoll within timeoutMs.
  static bool AsleepInPoll(const std::atomic<pid_t> &tid, uint32_t timeoutMs = 2000) {
    const uint64_t end = NowMs() + timeoutMs;
    do {
      if (tid.load() != 0) {
        std::ifstream file("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
        long number = -1;
        if (file >> number && number == SYS_ppoll) return true;
      }
      Sleep(1);
    } while (NowMs() < end);
    return false;
  }

  // The calling thread's CPU time in microseconds.
  static uint64_t ThreadCpuUs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
  }

  // Waits up to timeoutMs for done (a thread's flag, or the count of threads
  // still running to reach 0); calls still running then are released by
  // closing the port (the caller fails the test).
  bool Finishes(const std::atomic<bool> &done, uint32_t timeoutMs) {
    return Until([&] { return done.load(); }, timeoutMs);
  }
  bool Finishes(const std::atomic<int> &running, uint32_t timeoutMs) {
    return Until([&] { return running.load() == 0; }, timeoutMs);
  }

 private:
  bool Until(const std::function<bool()> &done, uint32_t timeoutMs) {
    const uint64_t end = NowMs() + timeoutMs;
    while (!done() && NowMs() < end) Sleep(1);
    if (done()) return true;
    SerialClose(port_);
    port_ = nullptr;
    return false;
  }
};

// Two readers asking for a few bytes at a time and a watcher that waits for
// input and counts it, while the far end sends in pieces of every size with
// and without pauses: every byte comes out once, each reader gets its bytes
// in the order sent, the count never shows a byte that was not sent or was
// already taken, and once all is taken the waits sleep without using CPU (an
// eventfd left signalled over an empty buffer would make them spin).
TEST_F(PtyShared, ReadersAndAWatcherTakeEveryByteOnceAndInOrder) {
  OpenRaw(TotalTimeout(100));
  const Handle port = port_;
  // Idle, each waiter sleeps its whole time out (40 ms waiting for input, then
  // 100 ms reading): whether it did, and the CPU time it used meanwhile.
  std::atomic<int> running{0};
  auto idle = [&](std::atomic<bool> &slept, std::atomic<uint64_t> &cpuUs) {
    const uint64_t cpu = ThreadCpuUs();
    const uint64_t start = NowMs();
    char byte = 0;
    uint32_t n = 99;
    slept = SerialWaitInput(port, 40) == 0 && NowMs() - start >= 40 &&
            SerialRead(port, &byte, 1, &n) && n == 0 && NowMs() - start >= 140;
    cpuUs = ThreadCpuUs() - cpu;
    --running;
  };
  constexpr int kBytes = 200;  // one round's bytes, each value once
  std::mt19937 random(20261213);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> sent{0};
    std::atomic<int> taken{0};
    std::atomic<int> failures{0};
    std::atomic<int> invented{0};
    running = 3;
    const uint64_t limit = NowMs() + 5000;
    std::vector<unsigned char> got[2];
    auto reader = [&](int which, unsigned seed) {
      std::mt19937 sizes(seed);
      while (taken.load() < kBytes && NowMs() < limit) {
        unsigned char buffer[8];
        uint32_t n = 0;
        if (!SerialRead(port, buffer, 1 + sizes() % 5, &n)) ++failures;
        got[which].insert(got[which].end(), buffer, buffer + n);
        taken += static_cast<int>(n);
      }
      --running;
    };
    std::thread first(reader, 0, random());
    std::thread second(reader, 1, random());
    std::thread watcher([&] {
      while (taken.load() < kBytes && NowMs() < limit) {
        if (SerialWaitInput(port, 20) < 0) ++failures;
        const int takenBefore = taken.load();
        uint32_t waiting = 0;
        if (!SerialClearError(port, &waiting)) ++failures;
        if (takenBefore + static_cast<int>(waiting) > sent.load()) ++invented;
      }
      --running;
    });
    std::string bytes;
    for (int i = 0; i < kBytes; ++i) bytes += static_cast<char>(i);
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t size = std::min<std::size_t>(1 + random() % 13, bytes.size() - at);
      sent += static_cast<int>(size);  // counted before it can arrive
      MasterWrite(bytes.substr(at, size));
      at += size;
      switch (random() % 3) {
        case 0:
          break;
        case 1:
          std::this_thread::yield();
          break;
        default:
          Sleep(1);
      }
    }
    const bool ended = Finishes(running, 6000);
    first.join();
    second.join();
    watcher.join();
    ASSERT_TRUE(ended) << "a call went on past its time-out";
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(invented.load(), 0);
    for (const auto &part : got) {
      EXPECT_TRUE(std::is_sorted(part.begin(), part.end())) << "a reader got bytes out of order";
    }
    std::vector<unsigned char> all = got[0];
    all.insert(all.end(), got[1].begin(), got[1].end());
    std::sort(all.begin(), all.end());
    std::vector<unsigned char> expected(bytes.begin(), bytes.end());
    ASSERT_EQ(all, expected) << "bytes lost or doubled";
    ASSERT_EQ(Waiting(), 0u);

    // Two idle waiters at once; one spinning would burn most of its 140 ms.
    std::atomic<bool> slept[2] = {false, false};
    std::atomic<uint64_t> cpuUs[2] = {0, 0};
    running = 2;
    std::thread a(idle, std::ref(slept[0]), std::ref(cpuUs[0]));
    std::thread b(idle, std::ref(slept[1]), std::ref(cpuUs[1]));
    const bool idleEnded = Finishes(running, 2000);
    a.join();
    b.join();
    ASSERT_TRUE(idleEnded) << "an idle wait went on past its time-out";
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(slept[i].load()) << "an idle wait ended early";
      ASSERT_LT(cpuUs[i].load(), 25000u) << "an idle wait used the CPU";
    }
  }
}

// Two waiters without any time limit, both asleep when the bytes come, while
// the test's thread takes them in from the device (by reading one, or by
// counting them): neither may keep sleeping on a device that has nothing more
// to tell while bytes wait in the buffer.
struct Filler {
  const char *name;
  // What the filler took for itself.
  std::string (*fill)(Handle port);
};

// Failures name the case.
void PrintTo(const Filler &c, std::ostream *out) {
  *out << c.name;
}

class PtyFillers : public PtyShared, public testing::WithParamInterface<Filler> {};

TEST_P(PtyFillers, WaitersWithoutTimeLimitWakeForBufferedBytes) {
  OpenRaw();  // no time-outs: a missed wake-up would sleep for ever
  const Handle port = port_;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    std::atomic<pid_t> waiterTid{0};
    std::atomic<pid_t> readerTid{0};
    std::atomic<bool> waiterDone{false};
    std::atomic<bool> readerDone{false};
    std::atomic<int> waited{-2};
    std::string readerGot;
    std::thread waiter([&] {
      waiterTid = ThreadId();
      waited = SerialWaitInput(port, kInfinite);
      waiterDone = true;
    });
    std::thread reader([&] {
      readerTid = ThreadId();
      char byte = 0;
      uint32_t n = 0;
      if (SerialRead(port, &byte, 1, &n)) readerGot.assign(&byte, n);
      readerDone = true;
    });
    const bool asleep = AsleepInPoll(waiterTid) && AsleepInPoll(readerTid);
    MasterWrite("xyz");
    const std::string filled = GetParam().fill(port);
    const bool bothWoke = Finishes(waiterDone, 2000) && Finishes(readerDone, 2000);
    waiter.join();
    reader.join();
    ASSERT_TRUE(asleep);
    ASSERT_TRUE(bothWoke) << "a waiter slept while bytes were waiting";
    EXPECT_EQ(waited.load(), 1);
    EXPECT_EQ(readerGot.size(), 1u);
    // The rest comes in order; nothing lost, nothing doubled.
    SerialTimeouts immediate;
    immediate.readInterval = kInfinite;
    ASSERT_TRUE(SerialSetTimeouts(port_, immediate));
    const std::string rest = Read(8);
    ASSERT_TRUE(SerialSetTimeouts(port_, SerialTimeouts{}));
    std::string all = filled + readerGot + rest;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, "xyz");
    EXPECT_EQ(std::string("xyz").substr(3 - rest.size()), rest);
  }
}

std::string FillByReadingOne(Handle port) {
  char byte = 0;
  uint32_t n = 0;
  EXPECT_TRUE(SerialRead(port, &byte, 1, &n));
  return std::string(&byte, n);
}

// Counts until the bytes are in, as the line watch does.
std::string FillByCounting(Handle port) {
  uint32_t waiting = 0;
  for (int i = 0; i < 500 && waiting == 0; ++i) {
    EXPECT_TRUE(SerialClearError(port, &waiting));
    if (waiting == 0) Sleep(1);
  }
  return std::string();
}

INSTANTIATE_TEST_SUITE_P(Fillers, PtyFillers,
                         testing::Values(Filler{"ReadingOne", FillByReadingOne},
                                         Filler{"Counting", FillByCounting}),
                         [](const testing::TestParamInfo<Filler> &info) {
                           return std::string(info.param.name);
                         });

// A call waiting on the line when the port closes: the close wakes it, waits
// for it to leave and releases the device, all promptly, and the call fails.
class PtyClosing;

struct BlockedCall {
  const char *name;
  // Before the call: what the far end does.
  void (*prepare)(PtyClosing &line);
  // The call; true when it reported what a close must make it report.
  bool (*call)(Handle port);
};

void PrintTo(const BlockedCall &c, std::ostream *out) {
  *out << c.name;
}

class PtyClosing : public PtyShared, public testing::WithParamInterface<BlockedCall> {
 public:
  void Send(const std::string &bytes) { Arrive(bytes); }
  void HangUp() { CloseMaster(); }
};

TEST_P(PtyClosing, CloseReleasesACallWaitingOnTheLine) {
  OpenRaw();  // no time-outs: only the close ends the call
  GetParam().prepare(*this);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  Handle port = port_;
  std::thread caller([&] {
    tid = ThreadId();
    failed = GetParam().call(port);
    done = true;
  });
  const bool asleep = AsleepInPoll(tid);
  const uint64_t start = NowMs();
  const bool closed = SerialClose(port_);
  const uint64_t closing = NowMs() - start;
  port_ = nullptr;
  // The close returns only once the call has left the port.
  caller.join();
  EXPECT_TRUE(asleep) << "the call never waited";
  EXPECT_TRUE(closed);
  EXPECT_LT(closing, 500u);
  EXPECT_TRUE(failed.load());
  // The device is free again (while it exists: a pty ends with its far side).
  if (master_ >= 0) {
    port_ = SerialOpen(slavePath_.c_str());
    EXPECT_NE(port_, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PtyClosing,
    testing::Values(BlockedCall{"ReadOfNothingYet", [](PtyClosing &) {},
                                [](Handle port) {
                                  char buffer[4];
                                  uint32_t n = 99;
                                  return !SerialRead(port, buffer, 4, &n) && n == 0;
                                }},
                    BlockedCall{"ReadOfPartOfItsCount", [](PtyClosing &line) { line.Send("ab"); },
                                [](Handle port) {
                                  char buffer[4];
                                  uint32_t n = 99;
                                  return !SerialRead(port, buffer, 4, &n) &&
                                         std::string(buffer, n) == "ab";
                                }},
                    BlockedCall{"InputWait", [](PtyClosing &) {},
                                [](Handle port) { return SerialWaitInput(port, kInfinite) == -1; }},
                    BlockedCall{"InputWaitOnAHungUpLine", [](PtyClosing &line) { line.HangUp(); },
                                [](Handle port) { return SerialWaitInput(port, kInfinite) == -1; }},
                    BlockedCall{"WriteIntoAFullLine", [](PtyClosing &) {},
                                [](Handle port) {
                                  // The far end reads nothing, so the line fills up.
                                  const std::vector<char> bytes(1 << 20, 'w');
                                  uint32_t n = 0;
                                  return !SerialWrite(port, bytes.data(),
                                                      static_cast<uint32_t>(bytes.size()), &n) &&
                                         n < bytes.size();
                                }}),
    [](const testing::TestParamInfo<BlockedCall> &info) { return std::string(info.param.name); });

// The far end hangs up while bytes it sent are still held in the port: they
// are read as they came, and then the line reports itself gone, to a read
// and to the count alike, without making up any byte.
TEST_F(PtyShared, HangUpDeliversTheHeldBytesAndThenFails) {
  OpenRaw(TotalTimeout(1000));
  Arrive("abcdef");
  EXPECT_EQ(Read(1), "a");
  CloseMaster();
  uint64_t start = NowMs();
  EXPECT_EQ(SerialWaitInput(port_, 1000), 1);
  char buffer[16];
  uint32_t n = 0;
  EXPECT_TRUE(SerialRead(port_, buffer, 3, &n));
  EXPECT_EQ(std::string(buffer, n), "bcd");
  // More asked than is held: what is held, at once, and success.
  EXPECT_TRUE(SerialRead(port_, buffer, 16, &n));
  EXPECT_EQ(std::string(buffer, n), "ef");
  EXPECT_LT(NowMs() - start, 500u);

  // Nothing held any more.
  n = 99;
  EXPECT_FALSE(SerialRead(port_, buffer, 16, &n));
  EXPECT_EQ(n, 0u);
  uint32_t waiting = 99;
  EXPECT_FALSE(SerialClearError(port_, &waiting)) << "a hung-up line counted as " << waiting;
  start = NowMs();
  EXPECT_EQ(SerialWaitInput(port_, 60), -1);
  EXPECT_GE(NowMs() - start, 60u);
}

// A reader waiting for its count when the far end hangs up ends at once: with
// what it got, as a success, or with nothing, as a failure.
class PtyHangUp : public PtyShared, public testing::WithParamInterface<const char *> {};

TEST_P(PtyHangUp, EndsAWaitingReader) {
  const std::string before = GetParam();
  OpenRaw();  // no time-outs
  if (!before.empty()) Arrive(before);
  const Handle port = port_;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::atomic<bool> ok{false};
  std::string got;
  std::thread reader([&] {
    tid = ThreadId();
    char buffer[8];
    uint32_t n = 0;
    ok = SerialRead(port, buffer, 8, &n);
    got.assign(buffer, n);
    done = true;
  });
  const bool asleep = AsleepInPoll(tid);
  CloseMaster();
  const bool ended = Finishes(done, 1000);
  reader.join();
  ASSERT_TRUE(asleep);
  ASSERT_TRUE(ended) << "the reader slept on a hung-up line";
  EXPECT_EQ(ok.load(), !before.empty());
  EXPECT_EQ(got, before);
}

INSTANTIATE_TEST_SUITE_P(Held, PtyHangUp, testing::Values("", "ab"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param[0] == '\0' ? "NothingYet"
                                                                    : "PartOfItsCount");
                         });

// More than the receive buffer holds, read a byte at a time so that the
// buffer runs empty and fills again (by a read, or by the count) at every
// position: every byte in order, the count exact all along, and a read of
// nothing returning at once without taking any.
TEST_F(PtyShared, ByteByByteAcrossRefills) {
  OpenRaw();  // no time-outs: a read that would wait would hang
  std::string sent;
  for (int i = 0; i < 1300; ++i) sent += static_cast<char>((i * 7 + i / 256) & 0xFF);
  Arrive(sent);
  std::string got;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (i % 3 == 0 || i % 512 >= 510) {
      ASSERT_EQ(Waiting(), sent.size() - i) << i;
    }
    if (i % 512 == 0 || i % 512 == 511) {
      uint32_t n = 99;
      char unused = 0;
      EXPECT_TRUE(SerialRead(port_, &unused, 0, &n));
      EXPECT_EQ(n, 0u);
      EXPECT_TRUE(SerialRead(port_, nullptr, 0, &n));
    }
    got += Read(1);
    ASSERT_EQ(got.size(), i + 1);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(Waiting(), 0u);
}

// Read time-outs against what the bytes did: the far end sends pieces at
// set moments and the read must end when its rule says, measured from the
// read's start or from the last piece sent.
struct Piece {
  uint32_t afterMs;  // after the previous piece (or the read's start)
  const char *bytes;
};

struct TimingCase {
  const char *name;
  SerialTimeouts timeouts;
  const char *held;  // in the port before the read starts
  uint32_t count;
  std::vector<Piece> pieces;
  const char *expected;
  bool fromLastPiece;  // else from the read's start
  uint32_t endsAfterMs;
};

void PrintTo(const TimingCase &c, std::ostream *out) {
  *out << c.name;
}

class PtyTiming : public PtyShared, public testing::WithParamInterface<TimingCase> {};

TEST_P(PtyTiming, ReadEndsWhenItsRuleSays) {
  const TimingCase &c = GetParam();
  OpenRaw(c.timeouts);
  if (c.held[0] != '\0') Arrive(c.held);
  std::atomic<uint64_t> lastPieceMs{0};
  const uint64_t start = NowMs();
  std::thread far([&] {
    for (const Piece &piece : c.pieces) {
      Sleep(piece.afterMs);
      MasterWrite(piece.bytes);
      lastPieceMs = NowMs();
    }
  });
  char buffer[64];
  uint32_t n = 0;
  const bool ok = SerialRead(port_, buffer, c.count, &n);
  const uint64_t end = NowMs();
  far.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::string(buffer, n), c.expected);
  const int64_t from = static_cast<int64_t>(c.fromLastPiece ? lastPieceMs.load() : start);
  const int64_t took = static_cast<int64_t>(end) - from;
  // NowMs counts whole milliseconds: 1 ms either way.
  EXPECT_GE(took, static_cast<int64_t>(c.endsAfterMs) - 1);
  EXPECT_LT(took, static_cast<int64_t>(c.endsAfterMs + kSlack));
}

constexpr uint32_t kOnes = 0xFFFFFFFFu;

INSTANTIATE_TEST_SUITE_P(
    Rules, PtyTiming,
    testing::Values(
        // The gap counts from the last byte, not from the read's start.
        TimingCase{"IntervalEndsAGapAfterTheLastByte",
                   {100, 0, 0},
                   "",
                   10,
                   {{0, "ab"}, {20, "cd"}},
                   "abcd",
                   true,
                   100},
        // Gaps shorter than the interval keep the read going to its count.
        TimingCase{"IntervalKeepsAFlowGoing",
                   {200, 0, 0},
                   "",
                   5,
                   {{0, "1"}, {40, "2"}, {40, "3"}, {40, "4"}, {40, "5"}},
                   "12345",
                   true,
                   0},
        // No gap before the first byte: the read waits for it.
        TimingCase{
            "IntervalStartsWithTheFirstByte", {40, 0, 0}, "", 4, {{150, "z"}}, "z", true, 40},
        // Held bytes count as the first: the gap runs from the read's start.
        TimingCase{"IntervalAfterHeldBytes", {60, 0, 0}, "hi", 4, {}, "hi", false, 60},
        TimingCase{"TotalWithMultiplier", {0, 20, 30}, "", 4, {{0, "ab"}}, "ab", false, 110},
        TimingCase{"TotalEndsALongerInterval",
                   {500, 0, 80},
                   "",
                   8,
                   {{0, "a"}, {20, "b"}},
                   "ab",
                   false,
                   80},
        TimingCase{"CompleteBeforeTheTotal", {0, 0, 1000}, "ab", 4, {{30, "cd"}}, "abcd", true, 0},
        TimingCase{"ImmediateTakesWhatIsHeld", {kOnes, 0, 0}, "abc", 10, {}, "abc", false, 0},
        TimingCase{"ImmediateOnSilence", {kOnes, 0, 0}, "", 10, {}, "", false, 0},
        TimingCase{
            "FirstByteEndsTheWait", {kOnes, kOnes, 1000}, "", 10, {{50, "xy"}}, "xy", true, 0},
        TimingCase{"FirstByteWaitGivesUp", {kOnes, kOnes, 80}, "", 10, {}, "", false, 80},
        TimingCase{"FirstByteHeldReturnsAtOnce", {kOnes, kOnes, 1000}, "q", 10, {}, "q", false, 0}),
    [](const testing::TestParamInfo<TimingCase> &info) { return std::string(info.param.name); });

TEST_F(PtyLine, BreakAndQueuesAreAccepted) {
  OpenRaw();
  EXPECT_TRUE(SerialSetQueues(port_, 1200, 1200));
  EXPECT_TRUE(SerialSetBreak(port_));
  EXPECT_TRUE(SerialClearBreak(port_));
  SerialTimeouts set;
  set.readTotalConstant = 1000;
  set.writeTotalMultiplier = 3;
  ASSERT_TRUE(SerialSetTimeouts(port_, set));
  SerialTimeouts got;
  ASSERT_TRUE(SerialGetTimeouts(port_, &got));
  EXPECT_EQ(got.readTotalConstant, 1000u);
  EXPECT_EQ(got.writeTotalMultiplier, 3u);
  EXPECT_EQ(got.readInterval, 0u);
}

TEST(PosixSerialNull, OpensSharedReadsNothingAndIsNeverConfigured) {
  Handle null = SerialOpen("NUL");
  ASSERT_NE(null, nullptr);
  // Several instances may all run on the null device.
  Handle again = SerialOpen("NUL");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(SerialClose(again));

  // Even without any time-out the read ends at once, empty.
  char buffer[8];
  uint32_t count = 99;
  uint64_t start = NowMs();
  EXPECT_TRUE(SerialRead(null, buffer, 8, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_LT(NowMs() - start, 50u);
  EXPECT_TRUE(SerialWrite(null, "abc", 3, &count));
  EXPECT_EQ(count, 3u);
  EXPECT_TRUE(SerialClearError(null, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(SerialWaitInput(null, 20), 0);

  SerialState state;
  EXPECT_FALSE(SerialGetState(null, &state));
  state.baudRate = 9600;
  EXPECT_FALSE(SerialSetState(null, state));
  EXPECT_TRUE(SerialClose(null));
}

}  // namespace
