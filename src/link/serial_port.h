// The serial-port library: every byte between the driver and the gateway goes
// through these few synchronous operations on one platform serial handle. The
// library keeps no state of its own; the handle lives in the instance block.
//
// The Com* operations return small result codes (0 success); the driver
// operations on top (OpenPort, SendBytes, ReceiveBytes) reduce them to a
// handle or to 1 (done) / 0 (failed).
#pragma once

#include <cstdint>

#include "dizuvor9.h"
#include "instance/instance.h"
#include "platform/platform.h"

namespace tarvo {

// Result codes of the Com* operations.
constexpr int kComOk = 0;
// ComOpen: the device cannot be opened or refused its time-outs; ComPurge:
// its last platform call failed.
constexpr int kComFailed = 1;
constexpr int kComShortWrite = 2;
constexpr int kComGetStateFailed = 4;
constexpr int kComSetStateFailed = 5;
// A platform read, write or close failed, or a read brought no byte.
constexpr int kComIoFailed = 7;

// Line settings applied by ComOpen.
constexpr uint32_t kOpenReadTimeoutMs = 1000;
constexpr uint32_t kQueueSize = 1200;
constexpr uint8_t kErrorChar = 0xFC;
// ComPurge discards input in chunks of this size with a short read time-out.
constexpr uint32_t kPurgeChunk = 512;
constexpr uint32_t kPurgeReadTimeout = 5;  // 10 ms units

// DTR and RTS modes selected by the port's controlFlags; within each group the
// first matching rule wins and all other bits are ignored.
uint8_t DtrControlFor(uint16_t controlFlags);
uint8_t RtsControlFor(uint16_t controlFlags);

// Opens and configures the named device. The handle is stored through out as
// soon as the device is open; on every later failure the device is closed
// again and *out is reset to null. "NUL" (exact case) is opened but not
// configured. Returns 0, 1, 4 or 5.
int ComOpen(const char *name, const LineParams *lineParams, uint16_t controlFlags,
            platform::Handle *out);
// 0, or 7 when the platform refuses to close.
int ComClose(platform::Handle port);
// Sets the total read time-out to value x 10 ms; returns the previous one in
// 10 ms units, or 0 on failure.
uint32_t ComSetReadTimeout(platform::Handle port, uint32_t value);
// Clears the line's error state and throws away all waiting input; 0 or 1.
int ComPurge(platform::Handle port);
// Holds the line in the break condition for ms milliseconds; returns 0.
int ComBreak(uint32_t ms, platform::Handle port);
int ComSleep(uint32_t ms);
// One write of count bytes; written may be null. Returns 0, 2 or 7.
int ComWrite(platform::Handle port, const void *buffer, uint32_t count, uint32_t *written);
// Reads until count bytes (taken as 16 bits) have arrived, as long as every
// platform read brings at least one; bytesRead may be null. Returns 0 or 7.
int ComRead(platform::Handle port, void *buffer, uint32_t count, uint32_t *bytesRead);

// Opens the port from the stored settings; null when it cannot be opened,
// including when portName holds no terminating zero within its 12 bytes.
platform::Handle OpenPort(const PortSettings &settings);
// Discards waiting input, then writes all n bytes: 1 if they all went out,
// else 0. Only for a frame that starts something afresh (the ENQ that opens a
// sequence, the answer to an incoming link reset): whatever waits then is
// left over from before.
int SendBytes(DriverInstance *instance, const void *bytes, uint32_t n);
// Writes all n bytes and leaves waiting input alone: 1 if they all went out,
// else 0. For every frame inside an exchange, where what waits may already
// be the gateway's next frame.
int SendBytesKeepingInput(DriverInstance *instance, const void *bytes, uint32_t n);
// Reads exactly n bytes: 1 if they all arrived, else 0. Does not purge.
int ReceiveBytes(DriverInstance *instance, void *buffer, uint32_t n);

}  // namespace tarvo
