// The serial device over a real pty pair: the slave is opened through the
// seam like a port, the test plays the far end on the master.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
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
