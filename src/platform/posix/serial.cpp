// The serial device on Linux: termios, flock and poll.
//
// Descriptors stay non-blocking; every blocking call is a poll() on the
// device together with a per-handle wake descriptor, so that SerialClose can
// wake whoever waits on the handle before it closes the descriptor (closing
// under a waiter could let the number be reused for another file).
//
// Input goes through a small receive buffer: a read that finds it empty fills
// it with one read() of what the device holds and takes its part; the rest
// waits there for the next reads, counts among the bytes waiting and ends an
// input wait at once. A frame that arrived whole so costs one read() however
// the driver splits its reads.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/read_timing.h"
#include "platform/serial_trace.h"

namespace platform {
namespace {

using posix::Clock;
using Deadline = std::optional<Clock::time_point>;

// What one read() of the device takes at most: the purge's chunk.
constexpr std::size_t kReceiveBufferSize = 512;

struct Port {
  int fd = -1;
  int wakeFd = -1;
  // Readable while the receive buffer holds bytes that a waiter was told of.
  int bufferedFd = -1;
  bool isNull = false;
  // The terminal's exclusive mode was set by this open and is cleared on close.
  bool exclusive = false;
  // A pty slave holds 8 bits without parity whatever is set, so the data
  // bits and parity asked for are remembered instead.
  bool isPty = false;
  bool framingSet = false;

  std::mutex mutex;
  std::condition_variable idle;
  int inFlight = 0;
  bool closed = false;
  SerialTimeouts timeouts;
  // What termios cannot hold: the DTR/RTS modes, one and a half stop bits
  // and the flags, as last set.
  SerialState remembered;

  // The receive buffer: bytes [head, tail) of received. Threads that wait for
  // input while it is empty are counted, so that one that fills it for
  // itself and leaves bytes over wakes them through bufferedFd (they would
  // otherwise sleep on a device that has nothing more to tell). bufferedFd is
  // signalled only while bytes are buffered.
  std::mutex bufferMutex;
  unsigned char received[kReceiveBufferSize];
  uint32_t head = 0;
  uint32_t tail = 0;
  int inputWaiters = 0;
  bool bufferedSignalled = false;

  ~Port() {
    if (fd >= 0) CloseDevice(fd, exclusive);
    if (wakeFd >= 0) close(wakeFd);
    if (bufferedFd >= 0) close(bufferedFd);
  }

  // The exclusive mode belongs to the terminal, not to the descriptor: a pty
  // slave keeps it after its last close while the master stays open, so it
  // is cleared first. Linux frees the descriptor even when close reports EINTR.
  static bool CloseDevice(int fd, bool exclusive) {
    if (exclusive) ioctl(fd, TIOCNXCL);
    return close(fd) == 0 || errno == EINTR;
  }

  // The time-outs as they stand now; a transfer goes by one consistent copy.
  SerialTimeouts CurrentTimeouts() {
    std::lock_guard guard(mutex);
    return timeouts;
  }
};

posix::HandleTable<Port> &Ports() {
  return posix::HandleTable<Port>::Instance();
}

// One call's use of an open port; SerialClose waits until every use has
// ended before it closes the descriptor.
class PortUse {
 public:
  explicit PortUse(Handle handle) : port_(Ports().Find(handle)) {
    if (!port_) return;
    std::lock_guard guard(port_->mutex);
    if (port_->closed) {
      port_.reset();
      return;
    }
    ++port_->inFlight;
  }
  ~PortUse() {
    if (!port_) return;
    std::lock_guard guard(port_->mutex);
    if (--port_->inFlight == 0) port_->idle.notify_all();
  }
  PortUse(const PortUse &) = delete;
  PortUse &operator=(const PortUse &) = delete;

  explicit operator bool() const { return port_ != nullptr; }
  Port *operator->() const { return port_.get(); }
  Port &operator*() const { return *port_; }

 private:
  std::shared_ptr<Port> port_;
};

enum class Wait { kReady, kTimeout, kClosed, kError };

// Waits for events on the device (fd < 0: on nothing but the wake) until the
// deadline; the device's revents come back through revents. An input wait
// (events POLLIN) also ends when the receive buffer is filled by another
// thread, which shows as POLLIN.
Wait WaitOn(const Port &port, int fd, short events, const Deadline &deadline, short *revents) {
  for (;;) {
    const int buffered = fd >= 0 && (events & POLLIN) != 0 ? port.bufferedFd : -1;
    pollfd fds[3] = {{fd, events, 0}, {port.wakeFd, POLLIN, 0}, {buffered, POLLIN, 0}};
    timespec limit{};
    timespec *limitPointer = nullptr;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
      long long nanoseconds = left.count() < 0 ? 0 : left.count();
      limit.tv_sec = static_cast<time_t>(nanoseconds / 1000000000LL);
      limit.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
      limitPointer = &limit;
    }
    int ready = ppoll(fds, buffered >= 0 ? 3 : 2, limitPointer, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    if (fds[1].revents != 0) return Wait::kClosed;
    if (ready == 0) return Wait::kTimeout;
    if (revents != nullptr) {
      *revents = fds[0].revents;
      if (fds[2].revents != 0) *revents = static_cast<short>(*revents | POLLIN);
    }
    return Wait::kReady;
  }
}

// Bytes in the device's own queue.
bool BytesWaiting(int fd, uint32_t *count) {
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) != 0) return false;
  *count = waiting > 0 ? static_cast<uint32_t>(waiting) : 0;
  return true;
}

uint32_t Buffered(Port &port) {
  std::lock_guard guard(port.bufferMutex);
  return port.tail - port.head;
}

// Takes up to n bytes: those buffered, or else those of one read() of what
// the device holds, the rest staying buffered. As read(): the count taken,
// 0 at the end of the file, -1 with errno.
ssize_t TakeInput(Port &port, unsigned char *out, uint32_t n) {
  std::lock_guard guard(port.bufferMutex);
  if (port.head == port.tail) {
    const ssize_t got = read(port.fd, port.received, sizeof port.received);
    if (got <= 0) return got;
    port.head = 0;
    port.tail = static_cast<uint32_t>(got);
  }
  const uint32_t taken = std::min(n, port.tail - port.head);
  std::memcpy(out, port.received + port.head, taken);
  port.head += taken;
  const int savedErrno = errno;
  uint64_t count = 1;
  if (port.head == port.tail) {
    port.head = port.tail = 0;
    if (port.bufferedSignalled) {
      [[maybe_unused]] ssize_t drained = read(port.bufferedFd, &count, sizeof count);
      port.bufferedSignalled = false;
    }
  } else if (port.inputWaiters > 0 && !port.bufferedSignalled) {
    [[maybe_unused]] ssize_t written = write(port.bufferedFd, &count, sizeof count);
    port.bufferedSignalled = true;
  }
  errno = savedErrno;
  return static_cast<ssize_t>(taken);
}

// The bytes waiting: those buffered and those the device holds. With the
// buffer empty, one read() of what the device holds takes the place of asking
// for the count (one system call where the count and the read after it took
// two): the bytes wait in the buffer for the reads to come, and a read that
// did not fill the buffer took all the device held. A read that fails, or
// finds the end of the file (a line that hung up reads as empty, not as an
// error), leaves the count to the device, which fails it on a hung-up line.
bool CountWaiting(Port &port, uint32_t *count) {
  std::lock_guard guard(port.bufferMutex);
  bool deviceEmpty = false;
  if (port.head == port.tail) {
    const int savedErrno = errno;
    const ssize_t got = read(port.fd, port.received, sizeof port.received);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      errno = savedErrno;
      return BytesWaiting(port.fd, count);
    }
    errno = savedErrno;
    deviceEmpty = got > 0 && got < static_cast<ssize_t>(sizeof port.received);
    if (got > 0) {
      port.head = 0;
      port.tail = static_cast<uint32_t>(got);
      if (port.inputWaiters > 0 && !port.bufferedSignalled) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(port.bufferedFd, &one, sizeof one);
        port.bufferedSignalled = true;
      }
    }
  }
  uint32_t more = 0;
  if (!deviceEmpty && !BytesWaiting(port.fd, &more)) return false;
  *count = port.tail - port.head + more;
  return true;
}

// Counts the caller among the input waiters unless bytes are buffered: true
// when it may wait. Every true is followed by EndInputWait.
bool BeginInputWait(Port &port) {
  std::lock_guard guard(port.bufferMutex);
  if (port.head != port.tail) return false;
  ++port.inputWaiters;
  return true;
}

void EndInputWait(Port &port) {
  std::lock_guard guard(port.bufferMutex);
  --port.inputWaiters;
}

// ---- line state mapping -------------------------------------------------------

struct Speed {
  uint32_t baud;
  speed_t code;
};
// Every standard speed the platform defines; B134 is 134.5 baud.
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},         {110, B110},   {134, B134},     {150, B150},
    {200, B200},         {300, B300},       {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600},     {115200, B115200},
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

bool SpeedCodeFor(uint32_t baud, speed_t *code) {
  for (const Speed &speed : kSpeeds) {
    if (speed.baud == baud) {
      *code = speed.code;
      return true;
    }
  }
  return false;
}

// 0 for B0 (hang up) and for a speed outside the table.
uint32_t BaudFor(speed_t code) {
  for (const Speed &speed : kSpeeds) {
    if (speed.code == code) return speed.baud;
  }
  return 0;
}

constexpr tcflag_t kSizeCodes[] = {CS5, CS6, CS7, CS8};
constexpr tcflag_t kFramingBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

bool IsSupported(const SerialState &state) {
  speed_t code;
  // Only what this device layer can honour is accepted: no software or
  // hardware flow control, binary transfer, no error-character replacement.
  return SpeedCodeFor(state.baudRate, &code) && state.dataBits >= 5 && state.dataBits <= 8 &&
         state.parity <= 4 && state.stopBits <= 2 && state.dtrControl <= 2 &&
         state.rtsControl <= 3 && state.binary && !state.outX && !state.inX && !state.outxCtsFlow &&
         !state.outxDsrFlow && !state.dsrSensitivity && !state.errorCharEnabled &&
         !state.nullStrip && !state.abortOnError;
}

// The termios bits this layer sets; everything else is left as the device has it.
constexpr tcflag_t kInputBits = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                IXOFF | IXANY | IGNPAR | INPCK | IUCLC | IMAXBEL;
constexpr tcflag_t kOutputBits = OPOST;
constexpr tcflag_t kLocalBits = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
constexpr tcflag_t kControlBits = kFramingBits | CRTSCTS | CLOCAL | CREAD;
// A pty slave holds 8 bits without parity whatever is asked (it keeps the
// parity kind and the stop bits), so these two are not looked for there.
constexpr tcflag_t kPtyDroppedBits = CSIZE | PARENB;

void ApplyState(const SerialState &state, termios *tio) {
  // Raw bytes both ways: no echo, no line editing, no signals, no mapping.
  tio->c_iflag &= ~kInputBits;
  if (state.parityCheck) tio->c_iflag |= INPCK;
  tio->c_oflag &= ~kOutputBits;
  tio->c_lflag &= ~kLocalBits;
  tio->c_cflag &= ~static_cast<tcflag_t>(kFramingBits | CRTSCTS);
  tio->c_cflag |= kSizeCodes[state.dataBits - 5] | CLOCAL | CREAD;
  switch (state.parity) {
    case 1:
      tio->c_cflag |= PARENB | PARODD;
      break;
    case 2:
      tio->c_cflag |= PARENB;
      break;
    case 3:
      tio->c_cflag |= PARENB | PARODD | CMSPAR;
      break;
    case 4:
      tio->c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  if (state.stopBits != 0) tio->c_cflag |= CSTOPB;
  // A read returns what is there; the time-outs are ours, not the line's.
  tio->c_cc[VMIN] = 1;
  tio->c_cc[VTIME] = 0;
  speed_t code = B9600;
  SpeedCodeFor(state.baudRate, &code);
  cfsetispeed(tio, code);
  cfsetospeed(tio, code);
}

// Whether the device holds every setting of wanted that this layer makes.
bool Holds(const termios &device, const termios &wanted, bool isPty) {
  const tcflag_t control = isPty ? kControlBits & ~kPtyDroppedBits : kControlBits;
  return (device.c_iflag & kInputBits) == (wanted.c_iflag & kInputBits) &&
         (device.c_oflag & kOutputBits) == (wanted.c_oflag & kOutputBits) &&
         (device.c_lflag & kLocalBits) == (wanted.c_lflag & kLocalBits) &&
         (device.c_cflag & control) == (wanted.c_cflag & control) &&
         cfgetospeed(&device) == cfgetospeed(&wanted) &&
         cfgetispeed(&device) == cfgetispeed(&wanted) && device.c_cc[VMIN] == wanted.c_cc[VMIN] &&
         device.c_cc[VTIME] == wanted.c_cc[VTIME];
}

// Ptys and some adapters have no modem lines; that is no reason to fail.
bool SetModemLine(int fd, int line, bool on) {
  if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0) return true;
  return errno == ENOTTY || errno == EINVAL;
}

}  // namespace

// ---- open and close -----------------------------------------------------------

Handle SerialOpen(const char *name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  // A program that loaded the driver may offer a trace sink (the dynamic
  // symbols of the process, the program's own among them).
  trace::AdoptHostSink(
      reinterpret_cast<HostSerialTraceQuery>(dlsym(RTLD_DEFAULT, kHostSerialTraceExport)));
  const bool isNull = std::strcmp(name, "NUL") == 0;
  std::string path = isNull ? "/dev/null" : name[0] == '/' ? name : std::string("/dev/") + name;

  // Only character devices: the line's bytes must never be written into a
  // regular file that a misconfigured name happens to point at.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return nullptr;
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto port = std::make_shared<Port>();
  port->fd = fd;
  port->isNull = isNull;
  if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return nullptr;
  // Unix98 pty slaves have majors 136 to 143.
  port->isPty = major(info.st_rdev) >= 136 && major(info.st_rdev) <= 143;
  // The lock belongs to this open file description, so a second open fails
  // also from this process and also for root. The null device is shared.
  if (!isNull && flock(fd, LOCK_EX | LOCK_NB) != 0) return nullptr;
  // The flock keeps out only programs that ask for it too. The terminal's
  // exclusive mode refuses every further open of the device, flock or not,
  // except to a privileged (CAP_SYS_ADMIN) program, which only the flock
  // keeps out. A device that is no terminal has no such mode.
  if (!isNull) {
    if (ioctl(fd, TIOCEXCL) == 0) {
      port->exclusive = true;
    } else if (errno != ENOTTY) {
      return nullptr;
    }
  }
  port->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (port->wakeFd < 0) return nullptr;
  port->bufferedFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (port->bufferedFd < 0) return nullptr;

  int lines = 0;
  if (!isNull && ioctl(fd, TIOCMGET, &lines) == 0) {
    port->remembered.dtrControl = (lines & TIOCM_DTR) != 0 ? 1 : 0;
    port->remembered.rtsControl = (lines & TIOCM_RTS) != 0 ? 1 : 0;
  }
  return Ports().Add(std::move(port));
}

bool SerialClose(Handle handle) {
  std::shared_ptr<Port> port = Ports().Remove(handle);
  if (!port) return false;
  std::unique_lock lock(port->mutex);
  port->closed = true;
  const uint64_t wake = 1;
  [[maybe_unused]] ssize_t written = write(port->wakeFd, &wake, sizeof wake);
  // Every use in progress sees the wake and leaves promptly.
  port->idle.wait(lock, [&] { return port->inFlight == 0; });
  int fd = port->fd;
  port->fd = -1;
  return Port::CloseDevice(fd, port->exclusive);
}

// ---- line state ---------------------------------------------------------------

bool SerialGetState(Handle handle, SerialState *state) {
  PortUse port(handle);
  if (!port || port->isNull || state == nullptr) return false;
  termios tio{};
  if (tcgetattr(port->fd, &tio) != 0) return false;
  SerialState asked;
  bool framingSet;
  {
    std::lock_guard guard(port->mutex);
    asked = port->remembered;
    framingSet = port->framingSet;
  }
  SerialState result = asked;
  result.baudRate = BaudFor(cfgetospeed(&tio));
  switch (tio.c_cflag & CSIZE) {
    case CS5:
      result.dataBits = 5;
      break;
    case CS6:
      result.dataBits = 6;
      break;
    case CS7:
      result.dataBits = 7;
      break;
    default:
      result.dataBits = 8;
      break;
  }
  if ((tio.c_cflag & PARENB) == 0) {
    result.parity = 0;
  } else if ((tio.c_cflag & CMSPAR) != 0) {
    result.parity = (tio.c_cflag & PARODD) != 0 ? 3 : 4;
  } else {
    result.parity = (tio.c_cflag & PARODD) != 0 ? 1 : 2;
  }
  if ((tio.c_cflag & CSTOPB) == 0) {
    result.stopBits = 0;
  } else {
    result.stopBits = result.stopBits == 1 ? 1 : 2;
  }
  if (port->isPty && framingSet) {
    result.dataBits = asked.dataBits;
    result.parity = asked.parity;
    result.stopBits = asked.stopBits;
  }
  result.parityCheck = (tio.c_iflag & INPCK) != 0;
  result.outX = (tio.c_iflag & IXON) != 0;
  result.inX = (tio.c_iflag & IXOFF) != 0;
  result.outxCtsFlow = (tio.c_cflag & CRTSCTS) != 0;
  *state = result;
  return true;
}

bool SerialSetState(Handle handle, const SerialState &state) {
  if (!IsSupported(state)) return false;
  PortUse port(handle);
  if (!port || port->isNull) return false;
  termios before{};
  if (tcgetattr(port->fd, &before) != 0) return false;
  termios wanted = before;
  ApplyState(state, &wanted);
  // What tcsetattr answers is not the verdict; the state the device holds
  // afterwards is. It succeeds when any part was taken, so a device that
  // dropped the speed or the framing would pass. And the C library reports
  // EINVAL when the call changed nothing it can see while the device's
  // parity or character size differs from the asked: on a pty, which always
  // holds 8 bits without parity, that is every call that asks again for
  // what the device already holds, such as configuring it again after a
  // reopen, although the kernel took the call. So EINVAL is checked like a
  // success; any other error is a refusal.
  if (tcsetattr(port->fd, TCSANOW, &wanted) != 0 && errno != EINVAL) return false;
  termios taken{};
  if (tcgetattr(port->fd, &taken) != 0 || !Holds(taken, wanted, port->isPty)) {
    tcsetattr(port->fd, TCSANOW, &before);
    return false;
  }
  // Handshake and toggle modes have no counterpart here; the line is held
  // asserted, which is what the far end sees of them while it may send.
  if (!SetModemLine(port->fd, TIOCM_DTR, state.dtrControl != 0) ||
      !SetModemLine(port->fd, TIOCM_RTS, state.rtsControl != 0)) {
    return false;
  }
  std::lock_guard guard(port->mutex);
  port->remembered = state;
  port->framingSet = true;
  return true;
}

bool SerialGetTimeouts(Handle handle, SerialTimeouts *timeouts) {
  PortUse port(handle);
  if (!port || timeouts == nullptr) return false;
  *timeouts = port->CurrentTimeouts();
  return true;
}

bool SerialSetTimeouts(Handle handle, const SerialTimeouts &timeouts) {
  PortUse port(handle);
  if (!port) return false;
  std::lock_guard guard(port->mutex);
  port->timeouts = timeouts;
  return true;
}

bool SerialSetQueues(Handle handle, uint32_t, uint32_t) {
  // The kernel sizes its own buffers; there is nothing to set.
  return static_cast<bool>(PortUse(handle));
}

bool SerialClearError(Handle handle, uint32_t *bytesWaiting) {
  PortUse port(handle);
  if (!port) return false;
  uint32_t waiting = 0;
  // The kernel keeps no sticky error state to clear; only the count matters:
  // the bytes buffered and those the device still holds.
  if (!port->isNull && !CountWaiting(*port, &waiting)) return false;
  if (bytesWaiting != nullptr) *bytesWaiting = waiting;
  return true;
}

// ---- transfer -----------------------------------------------------------------

bool SerialRead(Handle handle, void *buffer, uint32_t count, uint32_t *bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  PortUse port(handle);
  if (!port) return false;
  if (count == 0) return true;
  if (buffer == nullptr) return false;
  const SerialTimeouts timeouts = port->CurrentTimeouts();

  const ReadTiming timing = TimeRead(timeouts, count);
  const bool untilFirstByte = timing.untilFirstByte;
  Deadline deadline;
  std::optional<std::chrono::milliseconds> interval;
  if (timing.bounded) deadline = posix::DeadlineAfter(timing.totalMs);
  if (timing.intervalMs != 0) interval = std::chrono::milliseconds(timing.intervalMs);

  auto *bytes = static_cast<unsigned char *>(buffer);
  uint32_t total = 0;
  bool ok = true;
  short lastRevents = 0;
  Clock::time_point lastByte{};
  while (total < count) {
    ssize_t got = TakeInput(*port, bytes + total, count - total);
    if (got > 0) {
      total += static_cast<uint32_t>(got);
      lastByte = Clock::now();
      lastRevents = 0;
      if (untilFirstByte) deadline = lastByte;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN) {
      ok = total > 0;
      break;
    }
    // Nothing read although poll reported input: the end of the file (the
    // null device, which reads as empty) or a line that has hung up.
    if (got == 0 && (lastRevents & POLLIN) != 0) {
      if ((lastRevents & (POLLHUP | POLLERR)) != 0) ok = total > 0;
      break;
    }

    Deadline wakeAt = deadline;
    if (interval && total > 0) {
      Clock::time_point gapEnd = lastByte + *interval;
      if (!wakeAt || gapEnd < *wakeAt) wakeAt = gapEnd;
    }
    // The time is up: the read ends here, not on the wait's word, so that a
    // descriptor that stayed readable with nothing to read could not hold it
    // past its bound.
    if (wakeAt && Clock::now() >= *wakeAt) break;
    // Another thread filled the buffer since this one looked.
    if (!BeginInputWait(*port)) continue;
    short revents = 0;
    Wait waited = WaitOn(*port, port->fd, POLLIN, wakeAt, &revents);
    EndInputWait(*port);
    if (waited == Wait::kTimeout) break;
    if (waited != Wait::kReady) {
      ok = false;
      break;
    }
    lastRevents = revents;
    if ((revents & POLLIN) != 0) continue;
    // Hang-up or error with nothing to read.
    ok = total > 0;
    break;
  }
  if (bytesRead != nullptr) *bytesRead = total;
  trace::Record(handle, SerialDirection::kRead, buffer, total);
  return ok;
}

bool SerialWrite(Handle handle, const void *buffer, uint32_t count, uint32_t *bytesWritten) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  PortUse port(handle);
  if (!port) return false;
  if (count == 0) return true;
  if (buffer == nullptr) return false;
  const SerialTimeouts timeouts = port->CurrentTimeouts();
  Deadline deadline;
  uint64_t limitMs = uint64_t{timeouts.writeTotalMultiplier} * count + timeouts.writeTotalConstant;
  if (limitMs != 0) deadline = posix::DeadlineAfter(limitMs);

  const auto *bytes = static_cast<const unsigned char *>(buffer);
  uint32_t done = 0;
  bool ok = true;
  while (done < count) {
    ssize_t put = write(port->fd, bytes + done, count - done);
    if (put > 0) {
      done += static_cast<uint32_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put == 0 || errno != EAGAIN) {
      ok = false;
      break;
    }
    short revents = 0;
    Wait waited = WaitOn(*port, port->fd, POLLOUT, deadline, &revents);
    // A write time-out ends the write with what went out, as a short write.
    if (waited == Wait::kTimeout) break;
    if (waited != Wait::kReady || (revents & POLLOUT) == 0) {
      ok = false;
      break;
    }
  }
  if (bytesWritten != nullptr) *bytesWritten = done;
  trace::Record(handle, SerialDirection::kWrite, buffer, done);
  return ok;
}

void SetSerialTrace(SerialTraceSink sink) {
  trace::Store(sink);
}

bool SerialSetBreak(Handle handle) {
  PortUse port(handle);
  return port && !port->isNull && ioctl(port->fd, TIOCSBRK) == 0;
}

bool SerialClearBreak(Handle handle) {
  PortUse port(handle);
  return port && !port->isNull && ioctl(port->fd, TIOCCBRK) == 0;
}

int SerialWaitInput(Handle handle, uint32_t timeoutMs) {
  PortUse port(handle);
  if (!port) return -1;
  Deadline deadline;
  if (timeoutMs != kInfinite) deadline = posix::DeadlineAfter(timeoutMs);
  // Nothing ever arrives from the null device: wait out the time, or the close.
  if (port->isNull) return WaitOn(*port, -1, 0, deadline, nullptr) == Wait::kTimeout ? 0 : -1;

  for (;;) {
    // Buffered bytes are input waiting.
    if (!BeginInputWait(*port)) return 1;
    short revents = 0;
    Wait waited = WaitOn(*port, port->fd, POLLIN, deadline, &revents);
    EndInputWait(*port);
    if (waited == Wait::kTimeout) return 0;
    if (waited != Wait::kReady || (revents & POLLNVAL) != 0) return -1;
    if ((revents & (POLLHUP | POLLERR)) == 0) return 1;
    uint32_t waiting = 0;
    if ((revents & POLLIN) != 0 && BytesWaiting(port->fd, &waiting) && waiting > 0) return 1;
    if (Buffered(*port) > 0) return 1;

    // A hung-up line (a pty whose other side closed) reports itself at once
    // on every poll. Reporting -1 at once would let a caller that loops on
    // this wait spin, so the time-out is waited out in slices, watching for
    // the line to come back (the other side reopening it); -1 comes at the
    // end.
    if (deadline && Clock::now() >= *deadline) return -1;
    Deadline slice = Clock::now() + std::chrono::milliseconds(100);
    if (deadline && *deadline < *slice) slice = deadline;
    if (WaitOn(*port, -1, 0, slice, nullptr) != Wait::kTimeout) return -1;
  }
}

}  // namespace platform
