// The serial device on Windows: synchronous reads and writes on one handle,
// no overlapped I/O and no event masks.
//
// Waiting for input without an event mask means reading: one byte, with a
// total time-out alone, which ends the read as soon as that byte arrives.
// The input wait keeps that byte as a look-ahead that the next read hands
// out first and that counts among the bytes waiting, so the wait takes
// nothing away from the reader. A read goes by the same steps: it takes
// what is there at once, and waits for more with one-byte reads of at most
// kSliceMs each, timing the caller's time-outs itself. So no system read
// lasts longer than a slice: a synchronous read cannot be cancelled
// everywhere (wine cannot), and a close must not wait out a caller's long
// time-out. Waits and reads exclude each other through a per-port read
// lock; every system read puts the time-outs it needs on the handle first,
// under that lock, and callers see the time-outs they last set.
//
// Closing wakes whoever waits or reads on the port (a close event, and a
// cancel of the system read in progress where the system can) and closes
// the system handle only after every call on the port has left, so a call
// can never reach a handle that was closed and perhaps reused for another
// object.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "platform/read_timing.h"
#include "platform/serial_trace.h"
#include "platform/win32/internal.h"

namespace platform {
namespace {

static_assert(sizeof(DCB) == 28, "the device control block of the 32-bit target is 28 bytes");

constexpr DWORD kMaxDword = 0xFFFFFFFFu;
// The longest one system read lasts while a read or a wait waits for input;
// a close waits at most this long for them.
constexpr DWORD kSliceMs = 100;
// How often a close cancels the system reads still running on the port: a
// cancel that came just before a read began does not reach that read.
constexpr DWORD kCancelRepeatMs = 20;

COMMTIMEOUTS ToSystem(const SerialTimeouts &t) {
  COMMTIMEOUTS c{};
  c.ReadIntervalTimeout = t.readInterval;
  c.ReadTotalTimeoutMultiplier = t.readTotalMultiplier;
  c.ReadTotalTimeoutConstant = t.readTotalConstant;
  c.WriteTotalTimeoutMultiplier = t.writeTotalMultiplier;
  c.WriteTotalTimeoutConstant = t.writeTotalConstant;
  return c;
}

SerialTimeouts FromSystem(const COMMTIMEOUTS &c) {
  SerialTimeouts t;
  t.readInterval = c.ReadIntervalTimeout;
  t.readTotalMultiplier = c.ReadTotalTimeoutMultiplier;
  t.readTotalConstant = c.ReadTotalTimeoutConstant;
  t.writeTotalMultiplier = c.WriteTotalTimeoutMultiplier;
  t.writeTotalConstant = c.WriteTotalTimeoutConstant;
  return t;
}

struct Port {
  HANDLE file = INVALID_HANDLE_VALUE;
  bool isNull = false;
  // Set by the close; wakes waits and the read lock's waiters.
  HANDLE closeEvent = nullptr;
  // The read lock: a system mutex, so that taking it can be bounded and
  // given up when the port closes.
  HANDLE readMutex = nullptr;
  // A named object that exists while the device is open through this
  // backend: see DeviceClaim.
  HANDLE claim = nullptr;

  win32::SlimLock useLock;
  win32::Condition idle;
  int inFlight = 0;
  std::atomic<bool> closed{false};

  // The time-outs last set by a caller, and whether a read is using the
  // handle's time-outs now (only ever under the read lock).
  win32::SlimLock timeoutsLock;
  SerialTimeouts timeouts;
  bool temporary = false;
  // The handle never holds the caller's write time-outs: a system write
  // cannot be cancelled everywhere either, so every one lasts at most this
  // long, and a write times the caller's time-out itself. What the handle
  // holds now, and the write slice it carries (under timeoutsLock).
  COMMTIMEOUTS onHandle{};
  bool onHandleKnown = false;
  DWORD writeSliceMs = kSliceMs;

  // The byte that a wait read ahead, or -1. Written under the read lock.
  std::atomic<int> lookAhead{-1};

  ~Port() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (closeEvent != nullptr) CloseHandle(closeEvent);
    if (readMutex != nullptr) CloseHandle(readMutex);
    if (claim != nullptr) CloseHandle(claim);
  }

  // Puts the read fields of wanted on the handle, with the write slice;
  // under timeoutsLock. A record the handle already holds is not set again.
  bool Apply(const COMMTIMEOUTS &wanted) {
    COMMTIMEOUTS copy = wanted;
    copy.WriteTotalTimeoutMultiplier = 0;
    copy.WriteTotalTimeoutConstant = writeSliceMs;
    if (onHandleKnown && std::memcmp(&copy, &onHandle, sizeof copy) == 0) return true;
    onHandleKnown = false;
    if (SetCommTimeouts(file, &copy) == 0) return false;
    onHandle = copy;
    onHandleKnown = true;
    return true;
  }

  // Puts time-outs on the handle for one read under the read lock.
  bool UseTemporary(const COMMTIMEOUTS &wanted) {
    std::lock_guard guard(timeoutsLock);
    temporary = true;
    return Apply(wanted);
  }

  // Ends a read's use of the handle's time-outs. They stay on the handle:
  // every system read puts its own first, so the caller's read time-outs
  // are needed nowhere but in `timeouts`, and an idle line watcher's waits
  // set nothing at all after the first.
  void EndTemporary() {
    std::lock_guard guard(timeoutsLock);
    temporary = false;
  }

  // Bounds the next system write to ms.
  bool UseWriteSlice(DWORD ms) {
    std::lock_guard guard(timeoutsLock);
    if (ms == writeSliceMs) return true;
    writeSliceMs = ms;
    return Apply(onHandle);
  }

  SerialTimeouts CurrentTimeouts() {
    std::lock_guard guard(timeoutsLock);
    return timeouts;
  }
};

win32::HandleTable<Port> &Ports() {
  return win32::HandleTable<Port>::Instance();
}

// One call's use of an open port; SerialClose waits until every use has
// ended before it closes the system handle.
class PortUse {
 public:
  explicit PortUse(Handle handle) : port_(Ports().Find(handle)) {
    if (!port_) return;
    std::lock_guard guard(port_->useLock);
    if (port_->closed) {
      port_.reset();
      return;
    }
    ++port_->inFlight;
  }
  ~PortUse() {
    if (!port_) return;
    std::lock_guard guard(port_->useLock);
    if (--port_->inFlight == 0) port_->idle.NotifyAll();
  }
  PortUse(const PortUse &) = delete;
  PortUse &operator=(const PortUse &) = delete;

  explicit operator bool() const { return port_ != nullptr; }
  Port *operator->() const { return port_.get(); }

 private:
  std::shared_ptr<Port> port_;
};

// The read lock, taken within ms (INFINITE: unbounded) unless the port
// closes first.
class ReadLock {
 public:
  ReadLock(Port *port, DWORD ms) : port_(port) {
    HANDLE objects[2] = {port->closeEvent, port->readMutex};
    DWORD result = WaitForMultipleObjects(2, objects, FALSE, ms);
    held_ = result == WAIT_OBJECT_0 + 1 || result == WAIT_ABANDONED_0 + 1;
    timedOut_ = result == WAIT_TIMEOUT;
  }
  ~ReadLock() {
    if (held_) ReleaseMutex(port_->readMutex);
  }
  ReadLock(const ReadLock &) = delete;
  ReadLock &operator=(const ReadLock &) = delete;

  bool held() const { return held_ && !port_->closed; }
  bool timedOut() const { return timedOut_; }

 private:
  Port *port_;
  bool held_ = false;
  bool timedOut_ = false;
};

// Claims the device by name for this open. The system refuses a second open
// of a serial device, but wine does not, so the backend makes sure of it
// itself: a named object per device, made by the first open and gone with
// its close, refuses every further open, from this process and from any
// other that uses this backend. Null when the device is already claimed.
HANDLE DeviceClaim(const char *name) {
  std::string key = name;
  if (key.rfind("\\\\.\\", 0) == 0) key.erase(0, 4);
  for (char &c : key) {
    c = c == '\\' ? '!' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string objectName = "Local\\tarvo-serial-" + key;
  HANDLE claim = CreateMutexA(nullptr, FALSE, objectName.c_str());
  if (claim != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(claim);
    return nullptr;
  }
  return claim;
}

}  // namespace

// ---- open and close -----------------------------------------------------------

Handle SerialOpen(const char *name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  // The program that loaded the driver may offer a trace sink among its exports.
  trace::AdoptHostSink(reinterpret_cast<HostSerialTraceQuery>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(nullptr), kHostSerialTraceExport))));
  auto port = std::make_shared<Port>();
  port->isNull = std::strcmp(name, "NUL") == 0;
  // The null device is shared.
  if (!port->isNull) {
    port->claim = DeviceClaim(name);
    if (port->claim == nullptr) return nullptr;
  }
  // Exclusive (no sharing), synchronous.
  port->file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (port->file == INVALID_HANDLE_VALUE) return nullptr;
  // Only character devices: the line's bytes must never be written into a
  // regular file that a misconfigured name happens to point at.
  if (GetFileType(port->file) != FILE_TYPE_CHAR) return nullptr;
  port->closeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  port->readMutex = CreateMutexA(nullptr, FALSE, nullptr);
  if (port->closeEvent == nullptr || port->readMutex == nullptr) return nullptr;
  COMMTIMEOUTS current{};
  if (!port->isNull && GetCommTimeouts(port->file, &current)) {
    port->timeouts = FromSystem(current);
    std::lock_guard guard(port->timeoutsLock);
    port->Apply(current);
  }
  return Ports().Add(std::move(port));
}

bool SerialClose(Handle handle) {
  std::shared_ptr<Port> port = Ports().Remove(handle);
  if (!port) return false;
  std::unique_lock lock(port->useLock);
  port->closed = true;
  ::SetEvent(port->closeEvent);
  while (port->inFlight > 0) {
    if (!port->isNull) CancelIoEx(port->file, nullptr);
    port->idle.WaitFor(port->useLock, kCancelRepeatMs);
  }
  HANDLE file = port->file;
  port->file = INVALID_HANDLE_VALUE;
  HANDLE claim = port->claim;
  port->claim = nullptr;
  lock.unlock();
  const bool closed = CloseHandle(file) != 0;
  // The device is free again only once its handle is really closed.
  if (claim != nullptr) CloseHandle(claim);
  return closed;
}

// ---- line state ---------------------------------------------------------------

bool SerialGetState(Handle handle, SerialState *state) {
  PortUse port(handle);
  if (!port || port->isNull || state == nullptr) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port->file, &dcb)) return false;
  SerialState result;
  result.baudRate = dcb.BaudRate;
  result.dataBits = dcb.ByteSize;
  result.parity = dcb.Parity;
  result.stopBits = dcb.StopBits;
  result.dtrControl = static_cast<uint8_t>(dcb.fDtrControl);
  result.rtsControl = static_cast<uint8_t>(dcb.fRtsControl);
  result.binary = dcb.fBinary != 0;
  result.parityCheck = dcb.fParity != 0;
  result.outxCtsFlow = dcb.fOutxCtsFlow != 0;
  result.outxDsrFlow = dcb.fOutxDsrFlow != 0;
  result.dsrSensitivity = dcb.fDsrSensitivity != 0;
  result.outX = dcb.fOutX != 0;
  result.inX = dcb.fInX != 0;
  result.errorCharEnabled = dcb.fErrorChar != 0;
  result.nullStrip = dcb.fNull != 0;
  result.abortOnError = dcb.fAbortOnError != 0;
  result.errorChar = static_cast<uint8_t>(dcb.ErrorChar);
  *state = result;
  return true;
}

bool SerialSetState(Handle handle, const SerialState &state) {
  PortUse port(handle);
  if (!port || port->isNull) return false;
  // Every field that the line state does not name keeps what the device has.
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port->file, &dcb)) return false;
  dcb.BaudRate = state.baudRate;
  dcb.fBinary = state.binary;
  dcb.fParity = state.parityCheck;
  dcb.fOutxCtsFlow = state.outxCtsFlow;
  dcb.fOutxDsrFlow = state.outxDsrFlow;
  dcb.fDtrControl = state.dtrControl;
  dcb.fDsrSensitivity = state.dsrSensitivity;
  dcb.fOutX = state.outX;
  dcb.fInX = state.inX;
  dcb.fErrorChar = state.errorCharEnabled;
  dcb.fNull = state.nullStrip;
  dcb.fRtsControl = state.rtsControl;
  dcb.fAbortOnError = state.abortOnError;
  dcb.ByteSize = state.dataBits;
  dcb.Parity = state.parity;
  dcb.StopBits = state.stopBits;
  dcb.ErrorChar = static_cast<char>(state.errorChar);
  return SetCommState(port->file, &dcb) != 0;
}

bool SerialGetTimeouts(Handle handle, SerialTimeouts *timeouts) {
  PortUse port(handle);
  if (!port || timeouts == nullptr) return false;
  // What the caller last set, never a wait's temporary values.
  *timeouts = port->CurrentTimeouts();
  return true;
}

bool SerialSetTimeouts(Handle handle, const SerialTimeouts &timeouts) {
  PortUse port(handle);
  if (!port) return false;
  std::lock_guard guard(port->timeoutsLock);
  // Set on the handle, so that a record the device refuses is refused here;
  // while a read holds the handle's time-outs, they are only kept.
  if (!port->isNull && !port->temporary) {
    if (!port->Apply(ToSystem(timeouts))) return false;
  }
  port->timeouts = timeouts;
  return true;
}

bool SerialSetQueues(Handle handle, uint32_t inputSize, uint32_t outputSize) {
  PortUse port(handle);
  if (!port) return false;
  return port->isNull || SetupComm(port->file, inputSize, outputSize) != 0;
}

bool SerialClearError(Handle handle, uint32_t *bytesWaiting) {
  PortUse port(handle);
  if (!port) return false;
  uint32_t waiting = 0;
  if (!port->isNull) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port->file, &errors, &status)) return false;
    waiting = status.cbInQue;
  }
  if (port->lookAhead.load() >= 0) ++waiting;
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

  const ReadTiming timing = TimeRead(port->CurrentTimeouts(), count);
  const bool immediate = timing.immediate;
  const bool untilFirstByte = timing.untilFirstByte;
  const bool bounded = timing.bounded;
  const uint64_t deadline = NowMs() + timing.totalMs;
  const bool hasInterval = timing.intervalMs != 0;

  // The read's time runs while it waits for the read lock: an input wait on
  // another thread holds that lock until input comes or its own time is up,
  // and a read that gets no lock in its time has read nothing in time.
  ReadLock lock(port.operator->(), bounded ? win32::MsUntil(deadline) : INFINITE);
  if (lock.timedOut()) return true;
  if (!lock.held()) return false;

  auto *bytes = static_cast<unsigned char *>(buffer);
  uint32_t total = 0;
  int ahead = port->lookAhead.exchange(-1);
  if (ahead >= 0) bytes[total++] = static_cast<unsigned char>(ahead);
  // The null device reads as empty.
  if (port->isNull) {
    if (bytesRead != nullptr) *bytesRead = total;
    return true;
  }
  uint64_t lastByte = NowMs();

  bool ok = true;
  while (total < count) {
    if (port->closed) {
      ok = false;
      break;
    }
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port->file, &errors, &status)) {
      // A line that has hung up: what was read stands.
      ok = total > 0;
      break;
    }
    if (status.cbInQue > 0) {
      // What is there, at once.
      DWORD got = 0;
      DWORD want = std::min<DWORD>(status.cbInQue, count - total);
      BOOL done = FALSE;
      if (port->UseTemporary(COMMTIMEOUTS{kMaxDword, 0, 0, 0, 0})) {
        done = ReadFile(port->file, bytes + total, want, &got, nullptr);
      }
      port->EndTemporary();
      if (!done) {
        ok = total > 0 && !port->closed;
        break;
      }
      total += got;
      if (got > 0) lastByte = NowMs();
      continue;
    }
    if (immediate || (untilFirstByte && total > 0)) break;
    uint64_t wakeAt = bounded ? deadline : UINT64_MAX;
    if (hasInterval && total > 0) wakeAt = std::min(wakeAt, lastByte + timing.intervalMs);
    const uint64_t now = NowMs();
    if (wakeAt <= now) break;
    const DWORD slice = static_cast<DWORD>(std::min<uint64_t>(wakeAt - now, kSliceMs));
    DWORD got = 0;
    BOOL done = FALSE;
    if (port->UseTemporary(COMMTIMEOUTS{0, 0, slice, 0, 0})) {
      done = ReadFile(port->file, bytes + total, 1, &got, nullptr);
    }
    port->EndTemporary();
    if (!done) {
      ok = total > 0 && !port->closed;
      break;
    }
    if (got > 0) {
      total += got;
      lastByte = NowMs();
    }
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
  if (port->isNull) {
    DWORD done = 0;
    BOOL ok = WriteFile(port->file, buffer, count, &done, nullptr);
    if (bytesWritten != nullptr) *bytesWritten = done;
    trace::Record(handle, SerialDirection::kWrite, buffer, done);
    return ok != 0;
  }
  // In system writes of at most a slice each, so that a close need not wait
  // for a line that takes nothing; the caller's time-out ends the write with
  // what went out, as a short write.
  const SerialTimeouts t = port->CurrentTimeouts();
  const uint64_t limitMs = uint64_t{t.writeTotalMultiplier} * count + t.writeTotalConstant;
  const uint64_t deadline = NowMs() + limitMs;
  const auto *bytes = static_cast<const unsigned char *>(buffer);
  uint32_t done = 0;
  bool ok = true;
  while (done < count) {
    if (port->closed) {
      ok = false;
      break;
    }
    DWORD slice = kSliceMs;
    if (limitMs != 0) {
      const DWORD left = win32::MsUntil(deadline);
      if (left == 0) break;
      slice = std::min(slice, left);
    }
    DWORD put = 0;
    const BOOL written = port->UseWriteSlice(slice) &&
                         WriteFile(port->file, bytes + done, count - done, &put, nullptr);
    done += put;
    if (!written) {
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
  return port && !port->isNull && SetCommBreak(port->file) != 0;
}

bool SerialClearBreak(Handle handle) {
  PortUse port(handle);
  return port && !port->isNull && ClearCommBreak(port->file) != 0;
}

int SerialWaitInput(Handle handle, uint32_t timeoutMs) {
  PortUse port(handle);
  if (!port) return -1;
  // Nothing ever arrives from the null device: wait out the time, or the close.
  if (port->isNull)
    return WaitForSingleObject(port->closeEvent, timeoutMs) == WAIT_TIMEOUT ? 0 : -1;
  if (port->lookAhead.load() >= 0) return 1;

  const bool unbounded = timeoutMs == kInfinite;
  const uint64_t deadline = unbounded ? 0 : NowMs() + timeoutMs;
  auto left = [&] { return unbounded ? INFINITE : win32::MsUntil(deadline); };

  ReadLock lock(port.operator->(), left());
  if (lock.timedOut()) return 0;
  if (!lock.held()) return -1;
  for (;;) {
    if (port->closed) return -1;
    if (port->lookAhead.load() >= 0) return 1;
    DWORD errors = 0;
    COMSTAT status{};
    const bool lineUp = ClearCommError(port->file, &errors, &status) != 0;
    if (lineUp && status.cbInQue > 0) return 1;
    const DWORD ms = left();
    if (ms == 0) return lineUp ? 0 : -1;
    if (!lineUp) {
      // A hung-up line (a pty whose other side closed) reports itself at
      // once. Reporting -1 at once would let a caller that loops on this
      // wait spin, so the time-out is waited out in slices, watching for
      // the line to come back; -1 comes at the end.
      const DWORD pause = std::min(ms, kSliceMs);
      if (WaitForSingleObject(port->closeEvent, pause) != WAIT_TIMEOUT) return -1;
      continue;
    }
    // One byte, or the time-out: for a one-byte read a total time-out alone
    // ends the read at the first byte.
    const DWORD slice = std::min(ms, kSliceMs);
    unsigned char byte = 0;
    DWORD got = 0;
    BOOL done = FALSE;
    if (port->UseTemporary(COMMTIMEOUTS{0, 0, slice, 0, 0})) {
      done = ReadFile(port->file, &byte, 1, &got, nullptr);
    }
    port->EndTemporary();
    if (done && got == 1) {
      port->lookAhead.store(byte);
      return 1;
    }
    if (port->closed) return -1;
    if (!done) {
      const DWORD pause = std::min(left(), kSliceMs);
      if (WaitForSingleObject(port->closeEvent, pause) != WAIT_TIMEOUT) return -1;
    }
  }
}

}  // namespace platform
