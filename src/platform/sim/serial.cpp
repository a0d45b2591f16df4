// In-memory serial lines on virtual time, and the test queries about them.
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/serial_trace.h"
#include "platform/sim/world_impl.h"

namespace {

using sim::Fault;
using sim::detail::Current;
using sim::detail::Device;
using sim::detail::Impl;
using sim::detail::Object;
using sim::detail::PortObj;
using sim::detail::Waiter;
using sim::detail::Wake;

// All ones in a time-out field marks the special read modes checked in DoRead, not a length of
// time.
constexpr uint32_t kMaxDword = 0xFFFFFFFFu;
constexpr char kNullDeviceName[] = "NUL";
// Time on a line is counted in units of 1/baud ms, so one byte of 10 bits costs 10000 units, which
// is 10000/baud ms: at 2400 baud, 10000/2400 = 4.17 ms.
constexpr uint64_t kUnitsPerByte = 10 * 1000;  // 10 bits, 1000 units per bit

// A closed port still exists as an object, so its logs stay readable through Find, but every seam
// call treats it like an unknown handle.
PortObj *OpenPort(Impl *w, platform::Handle h) {
  PortObj *p = w->Find<PortObj>(h, Object::Type::kPort);
  return (p == nullptr || p->closed) ? nullptr : p;
}

// Refuses an empty name, "NUL" or a taken name before inserting, so a throw adds no entry to
// devices.
Device &NewDevice(Impl *w, const std::string &name, Device::Type type) {
  if (name.empty() || name == kNullDeviceName || w->devices.count(name) != 0)
    throw std::invalid_argument("sim: device name '" + name + "' is empty, reserved or taken");
  auto &slot = w->devices[name];
  slot = std::make_unique<Device>();
  slot->type = type;
  slot->name = name;
  return *slot;
}

// One shared "NUL" device, made on first use; it is never marked open, so any number of handles
// may open it.
Device *NullDevice(Impl *w) {
  auto &slot = w->devices[kNullDeviceName];
  if (!slot) {
    slot = std::make_unique<Device>();
    slot->type = Device::Type::kNull;
    slot->name = kNullDeviceName;
  }
  return slot.get();
}

// Puts written bytes on their way to the other end of the line. Without a
// baud rate they are there at once; with one, each byte lands when its tenth
// bit has been sent, rounded up to the next whole virtual millisecond, and
// bytes queue behind those still being sent.
void Transmit(Impl *w, Device *from, const uint8_t *bytes, uint32_t count) {
  Device *to = from->peer;
  if (to == nullptr || count == 0) return;
  // Without a baud rate there is no wire to queue on, so the bytes go straight into the peer's
  // readable input and its blocked readers are woken.
  if (from->baud == 0) {
    // Nobody listens on a closed end: like a real line, the bytes are lost.
    if (to->open == nullptr) return;
    to->input.insert(to->input.end(), bytes, bytes + count);
    w->WakeAll(to->waiters, Wake::kSignaled);
    return;
  }
  // Sending starts at the later of now and the end of the previous byte: after an idle line the
  // first byte starts now, during a burst it queues behind the rest.
  uint64_t units = std::max(from->txFreeUnits, w->now.load() * from->baud);
  for (uint32_t i = 0; i < count; ++i) {
    units += kUnitsPerByte;
    // Each byte is stored with its landing millisecond, rounded up: at 2400 baud from time 0, byte
    // 1 ends at 10000 units and lands at 5, byte 10 at 100000 units lands at ceil(41.67) = 42.
    to->incoming.push_back({(units + from->baud - 1) / from->baud, bytes[i]});
  }
  from->txFreeUnits = units;
}

// Moves up to want bytes from the device's input into out.
uint32_t TakeInput(Device *dev, uint8_t *out, uint32_t want) {
  // Takes from the front, so bytes leave in the order they arrived; n is 0 on empty input.
  const auto n = static_cast<uint32_t>(std::min<std::size_t>(want, dev->input.size()));
  std::copy_n(dev->input.begin(), n, out);
  dev->input.erase(dev->input.begin(), dev->input.begin() + n);
  return n;
}

// Returns false only when the port is closed or the world shuts down; otherwise true with *got
// bytes, which may be fewer than count after a time-out.
bool DoRead(Impl *w, std::unique_lock<std::mutex> &lk, PortObj *p, uint8_t *buffer, uint32_t count,
            uint32_t *got) {
  Device *dev = p->device;
  const platform::SerialTimeouts t = p->timeouts;
  const uint64_t start = w->now.load();
  Waiter *self = w->Self();

  const bool atOnce =
      t.readInterval == kMaxDword && t.readTotalMultiplier == 0 && t.readTotalConstant == 0;
  // Wait for the first byte up to the constant, then return what is there.
  const bool firstByte = t.readInterval == kMaxDword && t.readTotalMultiplier == kMaxDword &&
                         t.readTotalConstant != 0 && t.readTotalConstant != kMaxDword;
  // Absolute virtual deadline; with multiplier 2, constant 50, count 10 and start 100 it is 100 +
  // 2*10 + 50 = 170. With both 0 there is none.
  std::optional<uint64_t> total;
  if (firstByte) {
    total = start + t.readTotalConstant;
  } else if (t.readTotalMultiplier != 0 || t.readTotalConstant != 0) {
    total = start + uint64_t{t.readTotalMultiplier} * count + t.readTotalConstant;
  }
  // The gap limit counts only after a byte has come; all ones selects a special mode instead.
  const bool interval = t.readInterval != 0 && t.readInterval != kMaxDword;
  uint64_t lastByteAt = start;

  for (;;) {
    if (p->closed) return false;
    if (dev->type != Device::Type::kNull) {
      const uint32_t n = TakeInput(dev, buffer + *got, count - *got);
      if (n > 0) {
        *got += n;
        lastByteAt = w->now.load();
      }
    }
    // A full buffer always ends the read; the immediate mode returns whatever was there, and the
    // first-byte mode returns once anything came.
    if (*got == count || atOnce || (firstByte && *got > 0)) return true;
    std::optional<uint64_t> deadline = total;
    // The earlier of the total and the gap wins: last byte at 130, interval 20, total 170 gives a
    // deadline of 150.
    if (interval && *got > 0) {
      const uint64_t gap = lastByteAt + t.readInterval;
      if (!deadline || gap < *deadline) deadline = gap;
    }
    // The null device never has input: it only waits out the time-out.
    if (dev->type == Device::Type::kNull && !deadline) return true;
    if (deadline && w->now.load() >= *deadline) return true;
    // The null device gets no Transmit wakes, so its readers wait on the port's own list, which
    // SerialClose wakes; a line end's readers wait on the device.
    auto *list = dev->type == Device::Type::kNull ? &p->nullWaiters : &dev->waiters;
    // Other wake reasons loop back: a close is seen by the closed check and a time-out by the
    // deadline check.
    if (w->Block(lk, self, deadline, "SerialRead", list) == Wake::kShutdown) return false;
  }
}

}  // namespace

namespace platform {

Handle SerialOpen(const char *name) {
  Impl *w = Current("SerialOpen");
  std::lock_guard lk(w->mu);
  // A null name fails with nothing opened.
  if (name == nullptr) return nullptr;
  Device *dev = nullptr;
  if (std::strcmp(name, kNullDeviceName) == 0) {
    dev = NullDevice(w);
  } else {
    auto it = w->devices.find(name);
    if (it == w->devices.end()) return nullptr;
    dev = it->second.get();
    // An unopenable device or an end that is already open is refused, so a line end has at most
    // one open handle.
    if (dev->type != Device::Type::kLineEnd || dev->open != nullptr) return nullptr;
  }
  auto port = std::make_unique<PortObj>(dev);
  if (dev->type == Device::Type::kLineEnd) {
    dev->open = port.get();
    // Input is emptied on open, so an end never reads bytes left from before it opened.
    dev->input.clear();
  }
  return w->Adopt(std::move(port));
}

bool SerialClose(Handle port) {
  sim::detail::Preempt("SerialClose");
  Impl *w = Current("SerialClose");
  std::function<void()> then;
  {
    std::lock_guard lk(w->mu);
    PortObj *p = OpenPort(w, port);
    // An injected fault leaves the port open and nothing changed.
    if (p == nullptr || w->TakeFault(p->device->name, sim::Fault::Close)) return false;
    p->closed = true;
    // Like closing a real handle, this wakes every call blocked on it.
    w->WakeAll(p->nullWaiters, Wake::kClosed);
    Device *dev = p->device;
    // Only a line end records its open handle; freeing it lets the name open again and wakes that
    // end's readers with kClosed.
    if (dev->open == p) {
      dev->open = nullptr;
      dev->input.clear();
      w->WakeAll(dev->waiters, Wake::kClosed);
    }
    auto record = w->records.find(dev->name);
    // The hook is taken out under the lock and run after it is released, so it runs once and may
    // call the seam.
    if (record != w->records.end()) then = std::exchange(record->second.afterClose, nullptr);
  }
  if (then) then();
  return true;
}

bool SerialGetState(Handle port, SerialState *state) {
  Impl *w = Current("SerialGetState");
  std::lock_guard lk(w->mu);
  PortObj *p = OpenPort(w, port);
  if (p == nullptr || state == nullptr || w->TakeFault(p->device->name, Fault::GetState))
    return false;
  *state = p->state;
  return true;
}

bool SerialSetState(Handle port, const SerialState &state) {
  Impl *w = Current("SerialSetState");
  std::lock_guard lk(w->mu);
  PortObj *p = OpenPort(w, port);
  if (p == nullptr || w->TakeFault(p->device->name, Fault::SetState)) return false;
  p->state = state;
  // Kept per device name, so LastState still answers after the handle is closed.
  w->records[p->device->name].lastState = state;
  return true;
}

bool SerialGetTimeouts(Handle port, SerialTimeouts *timeouts) {
  Impl *w = Current("SerialGetTimeouts");
  std::lock_guard lk(w->mu);
  PortObj *p = OpenPort(w, port);
  if (p == nullptr || timeouts == nullptr) return false;
  *timeouts = p->timeouts;
  return true;
}

bool SerialSetTimeouts(Handle port, const SerialTimeouts &timeouts) {
  Impl *w = Current("SerialSetTimeouts");
  std::lock_guard lk(w->mu);
  PortObj *p = OpenPort(w, port);
  if (p == nullptr || w->TakeFault(p->device->name, Fault::SetTimeouts)) return false;
  p->timeouts = timeouts;
  w->records[p->device->name].lastTimeouts = timeouts;
  return true;
}

// The queue sizes are ignored; only the handle is checked.
bool SerialSetQueues(Handle port, uint32_t /*inputSize*/, uint32_t /*outputSize*/) {
  Impl *w = Current("SerialSetQueues");
  std::lock_guard lk(w->mu);
  return OpenPort(w, port) != nullptr;
}

bool SerialClearError(Handle port, uint32_t *bytesWaiting) {
  sim::detail::Preempt("SerialClearError");
  Impl *w = Current("SerialClearError");
  std::lock_guard lk(w->mu);
  PortObj *p = OpenPort(w, port);
  if (p == nullptr || w->TakeFault(p->device->name, Fault::ClearError)) return false;
  // Counts only bytes already landed in input, not those still on the wire.
  if (bytesWaiting != nullptr) *bytesWaiting = static_cast<uint32_t>(p->device->input.size());
  return true;
}

bool SerialRead(Handle port, void *buffer, uint32_t count, uint32_t *bytesRead) {
  sim::detail::Preempt("SerialRead");
  Impl *w = Current("SerialRead");
  std::unique_lock lk(w->mu);
  uint32_t got = 0;
  // Zeroed before any check, so a failing read always reports 0 bytes.
  if (bytesRead != nullptr) *bytesRead = 0;
  PortObj *p = OpenPort(w, port);
  if (p == nullptr || (buffer == nullptr && count > 0)) return false;
  // An injected read fault skips the read but still lands in the read log with 0 bytes got.
  bool ok = !w->TakeFault(p->device->name, Fault::Read) &&
            DoRead(w, lk, p, static_cast<uint8_t *>(buffer), count, &got);
  // The handle outlives its close, so the log survives a read cut short.
  p->reads.push_back(sim::ReadCall{count, got});
  if (bytesRead != nullptr) *bytesRead = got;
  // The trace sink is called without the world's lock held.
  lk.unlock();
  trace::Record(port, SerialDirection::kRead, buffer, got);
  return ok;
}

bool SerialWrite(Handle port, const void *buffer, uint32_t count, uint32_t *bytesWritten) {
  sim::detail::Preempt("SerialWrite");
  Impl *w = Current("SerialWrite");
  {
    std::lock_guard lk(w->mu);
    if (bytesWritten != nullptr) *bytesWritten = 0;
    PortObj *p = OpenPort(w, port);
    if (p == nullptr || (buffer == nullptr && count > 0) ||
        w->TakeFault(p->device->name, Fault::Write))
      return false;
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    // Bytes are recorded even when the far end is closed and they are lost.
    if (count > 0) p->written.insert(p->written.end(), bytes, bytes + count);
    // Every successful call gets a time, including a write of 0 bytes.
    p->writeTimes.push_back(w->now.load());
    Transmit(w, p->device, bytes, count);
    if (bytesWritten != nullptr) *bytesWritten = count;
  }
  trace::Record(port, SerialDirection::kWrite, buffer, count);
  return true;
}

void SetSerialTrace(SerialTraceSink sink) {
  trace::Store(sink);
}

// Break is not modelled; only the handle is checked.
bool SerialSetBreak(Handle port) {
  Impl *w = Current("SerialSetBreak");
  std::lock_guard lk(w->mu);
  return OpenPort(w, port) != nullptr;
}

bool SerialClearBreak(Handle port) {
  Impl *w = Current("SerialClearBreak");
  std::lock_guard lk(w->mu);
  return OpenPort(w, port) != nullptr;
}

// Returns 1 when input is readable, 0 on time-out, -1 for a bad or closed port or a shutdown.
int SerialWaitInput(Handle port, uint32_t timeoutMs) {
  sim::detail::Preempt("SerialWaitInput");
  Impl *w = Current("SerialWaitInput");
  std::unique_lock lk(w->mu);
  PortObj *p = OpenPort(w, port);
  if (p == nullptr) return -1;
  Device *dev = p->device;
  const auto deadline = w->DeadlineAfter(timeoutMs);
  auto *list = dev->type == Device::Type::kNull ? &p->nullWaiters : &dev->waiters;
  for (;;) {
    if (p->closed) return -1;
    // Bytes still in flight on the wire do not count until they land.
    if (!dev->input.empty()) return 1;
    if (deadline && w->now.load() >= *deadline) return 0;
    switch (w->Block(lk, w->Self(), deadline, "SerialWaitInput", list)) {
      case Wake::kClosed:
      case Wake::kShutdown:
        return -1;
      default:
        break;
    }
  }
}

}  // namespace platform

namespace sim {

void World::CreateLinePair(const std::string &a, const std::string &b, uint32_t baud) {
  Impl *w = Current("CreateLinePair");
  std::lock_guard lk(w->mu);
  // The same name twice would make one device its own peer.
  if (a == b) throw std::invalid_argument("sim: the two ends of a line need two names");
  // Both names are checked before either end is made, so a refusal leaves nothing behind.
  if (w->devices.count(b) != 0 || b == kNullDeviceName)
    throw std::invalid_argument("sim: device name '" + b + "' is reserved or taken");
  // Both names were checked first, so neither of these throws and no half line is left.
  Device &endA = NewDevice(w, a, Device::Type::kLineEnd);
  Device &endB = NewDevice(w, b, Device::Type::kLineEnd);
  endA.peer = &endB;
  endB.peer = &endA;
  // Both directions share one rate; each end keeps its own queue of bytes in flight.
  endA.baud = endB.baud = baud;
}

// SerialOpen refuses anything not a line end, so this name exists but never opens.
void World::CreateUnopenableDevice(const std::string &name) {
  Impl *w = Current("CreateUnopenableDevice");
  std::lock_guard lk(w->mu);
  NewDevice(w, name, Device::Type::kUnopenable);
}

std::vector<ReadCall> ReadLog(platform::Handle port) {
  Impl *w = Current("ReadLog");
  std::lock_guard lk(w->mu);
  // Find rather than OpenPort, so the log stays readable after the handle is closed.
  auto *p = w->Find<PortObj>(port, Object::Type::kPort);
  return p ? p->reads : std::vector<ReadCall>{};
}

std::vector<uint8_t> WrittenBytes(platform::Handle port) {
  Impl *w = Current("WrittenBytes");
  std::lock_guard lk(w->mu);
  auto *p = w->Find<PortObj>(port, Object::Type::kPort);
  return p ? p->written : std::vector<uint8_t>{};
}

std::vector<uint64_t> WriteTimes(platform::Handle port) {
  Impl *w = Current("WriteTimes");
  std::lock_guard lk(w->mu);
  auto *p = w->Find<PortObj>(port, Object::Type::kPort);
  return p ? p->writeTimes : std::vector<uint64_t>{};
}

void InjectFault(const std::string &deviceName, Fault fault, int count) {
  Impl *w = Current("InjectFault");
  std::lock_guard lk(w->mu);
  // Counts of 0 or less are ignored; repeated calls add up.
  if (count > 0) w->records[deviceName].faults[fault] += count;
}

bool LastState(const std::string &deviceName, platform::SerialState *state) {
  Impl *w = Current("LastState");
  std::lock_guard lk(w->mu);
  auto it = w->records.find(deviceName);
  if (it == w->records.end() || !it->second.lastState) return false;
  // A null state only asks whether a state was ever set.
  if (state != nullptr) *state = *it->second.lastState;
  return true;
}

void AfterClose(const std::string &deviceName, std::function<void()> then) {
  Impl *w = Current("AfterClose");
  std::lock_guard lk(w->mu);
  // Replaces any hook set earlier for this device.
  w->records[deviceName].afterClose = std::move(then);
}

bool LastTimeouts(const std::string &deviceName, platform::SerialTimeouts *timeouts) {
  Impl *w = Current("LastTimeouts");
  std::lock_guard lk(w->mu);
  auto it = w->records.find(deviceName);
  if (it == w->records.end() || !it->second.lastTimeouts) return false;
  if (timeouts != nullptr) *timeouts = *it->second.lastTimeouts;
  return true;
}

}  // namespace sim
