#include "link/serial_port.h"

#include <cstring>
#include <limits>

namespace tarvo {

namespace {

// Fails the open after the device was opened: no handle may outlive it.
int CloseAfterFailedOpen(platform::Handle *out, int code) {
  platform::SerialClose(*out);
  *out = nullptr;
  return code;
}

// A host-supplied time-out in 10 ms units that would not fit in milliseconds
// saturates instead of wrapping to a short time-out.
uint32_t TimeoutMs(uint32_t value) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  return value > kMax / 10 ? kMax : value * 10;
}

// 1 when all n bytes went out in one write, else 0.
int WriteAll(platform::Handle port, const void *bytes, uint32_t n) {
  uint32_t written = 0;
  const int code = ComWrite(port, bytes, n, &written);
  return code == kComOk && written == n ? 1 : 0;
}

}  // namespace

uint8_t DtrControlFor(uint16_t controlFlags) {
  if (controlFlags & 0x0101) return 1;
  if (controlFlags & 0x8000) return 2;
  return 0;
}

uint8_t RtsControlFor(uint16_t controlFlags) {
  if (controlFlags & 0x0202) return 1;
  if (controlFlags & 0x1000) return 2;
  if (controlFlags & 0x2000) return 3;
  return 0;
}

int ComOpen(const char *name, const LineParams *lineParams, uint16_t controlFlags,
            platform::Handle *out) {
  *out = name != nullptr ? platform::SerialOpen(name) : nullptr;
  if (*out == nullptr) return kComFailed;
  // The null device is usable as it is and has no line to configure.
  if (std::strcmp(name, "NUL") == 0) return kComOk;

  platform::SerialState state;
  if (!platform::SerialGetState(*out, &state)) {
    return CloseAfterFailedOpen(out, kComGetStateFailed);
  }

  platform::SerialTimeouts timeouts;
  timeouts.readInterval = 0;
  timeouts.readTotalMultiplier = 0;
  timeouts.readTotalConstant = kOpenReadTimeoutMs;
  timeouts.writeTotalMultiplier = 0;
  timeouts.writeTotalConstant = 0;
  if (!platform::SerialSetTimeouts(*out, timeouts)) {
    return CloseAfterFailedOpen(out, kComFailed);
  }

  state.baudRate = lineParams->baudRate;
  state.binary = true;
  state.parityCheck = true;
  state.outxCtsFlow = false;
  state.outxDsrFlow = false;
  state.dtrControl = DtrControlFor(controlFlags);
  state.dsrSensitivity = false;
  state.outX = false;
  state.inX = false;
  state.errorCharEnabled = false;
  state.nullStrip = false;
  state.rtsControl = RtsControlFor(controlFlags);
  state.abortOnError = false;
  state.dataBits = static_cast<uint8_t>(lineParams->dataBits);
  state.parity = static_cast<uint8_t>(lineParams->parity);
  state.stopBits = static_cast<uint8_t>(lineParams->stopBits);
  state.errorChar = kErrorChar;
  if (!platform::SerialSetState(*out, state)) {
    return CloseAfterFailedOpen(out, kComSetStateFailed);
  }

  // The queue sizes are a hint; a device that keeps its own still works.
  platform::SerialSetQueues(*out, kQueueSize, kQueueSize);
  return kComOk;
}

int ComClose(platform::Handle port) {
  return platform::SerialClose(port) ? kComOk : kComIoFailed;
}

uint32_t ComSetReadTimeout(platform::Handle port, uint32_t value) {
  platform::SerialTimeouts timeouts;
  if (!platform::SerialGetTimeouts(port, &timeouts)) return 0;
  const uint32_t previousMs = timeouts.readTotalConstant;
  const uint32_t wantedMs = TimeoutMs(value);
  if (wantedMs != previousMs) {
    timeouts.readTotalConstant = wantedMs;
    if (!platform::SerialSetTimeouts(port, timeouts)) return 0;
  }
  return previousMs / 10;
}

int ComPurge(platform::Handle port) {
  uint32_t waiting = 0;
  int error = platform::SerialClearError(port, &waiting) ? 0 : 1;
  if (error == 1 || waiting != 0) {
    const uint32_t saved = ComSetReadTimeout(port, kPurgeReadTimeout);
    unsigned char scratch[kPurgeChunk];
    for (;;) {
      uint32_t got = 0;
      error = platform::SerialRead(port, scratch, kPurgeChunk, &got) ? 0 : 1;
      if (error == 1 || got < kPurgeChunk) break;
    }
    // A saved 0 cannot be told from a failed query, so the short time-out stays.
    if (saved != 0) ComSetReadTimeout(port, saved);
  }
  return error;
}

int ComBreak(uint32_t ms, platform::Handle port) {
  platform::SerialSetBreak(port);
  platform::Sleep(ms);
  platform::SerialClearBreak(port);
  return kComOk;
}

int ComSleep(uint32_t ms) {
  platform::Sleep(ms);
  return kComOk;
}

int ComWrite(platform::Handle port, const void *buffer, uint32_t count, uint32_t *written) {
  uint32_t done = 0;
  if (!platform::SerialWrite(port, buffer, count, &done)) return kComIoFailed;
  if (written != nullptr) *written = done;
  return done == count ? kComOk : kComShortWrite;
}

int ComRead(platform::Handle port, void *buffer, uint32_t count, uint32_t *bytesRead) {
  const uint16_t wanted = static_cast<uint16_t>(count);
  auto *bytes = static_cast<unsigned char *>(buffer);
  uint32_t total = 0;
  if (bytesRead != nullptr) *bytesRead = 0;
  do {
    uint32_t got = 0;
    const uint16_t missing = static_cast<uint16_t>(wanted - total);
    if (!platform::SerialRead(port, bytes + total, missing, &got)) return kComIoFailed;
    // Nothing within the read time-out: the sender has gone quiet.
    if (got == 0) return kComIoFailed;
    total += got;
    if (bytesRead != nullptr) *bytesRead = total;
  } while (total < wanted);
  return kComOk;
}

platform::Handle OpenPort(const PortSettings &settings) {
  // A name that fills all 12 bytes without a terminator names no device.
  if (std::memchr(settings.portName, '\0', sizeof settings.portName) == nullptr) return nullptr;
  platform::Handle port = nullptr;
  if (ComOpen(settings.portName, &settings.lineParams, settings.controlFlags, &port) != kComOk) {
    return nullptr;
  }
  return port;
}

int SendBytes(DriverInstance *instance, const void *bytes, uint32_t n) {
  const platform::Handle port = instance->port.load();
  // Whatever is waiting belongs to an exchange that is over.
  ComPurge(port);
  return WriteAll(port, bytes, n);
}

int SendBytesKeepingInput(DriverInstance *instance, const void *bytes, uint32_t n) {
  return WriteAll(instance->port.load(), bytes, n);
}

int ReceiveBytes(DriverInstance *instance, void *buffer, uint32_t n) {
  uint32_t got = 0;
  const int code = ComRead(instance->port.load(), buffer, n, &got);
  return code == kComOk && got == n ? 1 : 0;
}

}  // namespace tarvo
