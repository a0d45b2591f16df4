// The platform seam: the driver's only door to the operating system.
//
// One set of declarations, three backends chosen at link time: posix/ (the
// Linux library), win32/ (the Windows DLL) and sim/ (virtual time and
// in-memory serial lines for tests). No virtual calls and no registry: the
// driver calls these free functions and the linker picks the backend.
//
// Semantics follow what the driver needs, which is close to the Windows
// kernel's: auto- and manual-reset events, a recursive critical section,
// per-thread message queues addressed by a 32-bit thread id, and a serial
// device with a total read time-out and exclusive open.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

// Every object the seam hands out is an opaque, pointer-sized handle; null is
// "no object".
using Handle = void *;

// ---- time -----------------------------------------------------------------
void Sleep(uint32_t ms);
// Monotonic milliseconds since an arbitrary origin.
uint64_t NowMs();

// ---- events ---------------------------------------------------------------
constexpr uint32_t kWaitSignaled = 0;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Created not signalled unless initialState. Null on failure.
Handle CreateEvent(bool manualReset, bool initialState);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);
// kWaitSignaled, kWaitTimeout or kWaitFailed (null or closed handle). An
// auto-reset event is consumed by the wait that it satisfies.
uint32_t WaitEvent(Handle event, uint32_t timeoutMs);
bool CloseEvent(Handle event);

// ---- the lock (the instance's critical section) ---------------------------
// Lives inside the instance block, so its size is part of the block's layout:
// 24 bytes on a 32-bit target, 40 on a 64-bit one. Recursive, like a
// critical section.
#if UINTPTR_MAX == 0xFFFFFFFFu
constexpr std::size_t kLockSize = 24;
#else
constexpr std::size_t kLockSize = 40;
#endif
struct LockStorage {
  alignas(void *) unsigned char bytes[kLockSize];
};
static_assert(sizeof(LockStorage) == kLockSize);

void LockInit(LockStorage *lock);
void LockEnter(LockStorage *lock);
void LockLeave(LockStorage *lock);

// RAII helper for code that enters and leaves in one scope.
class LockGuard {
 public:
  explicit LockGuard(LockStorage *lock) : lock_(lock) { LockEnter(lock_); }
  ~LockGuard() { LockLeave(lock_); }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;

 private:
  LockStorage *lock_;
};

// ---- waiting on a shared word ---------------------------------------------
// For a lock word that lives in memory the seam did not make (the host's
// instance block has room for words, not for objects): blocks while *word
// holds expected, until WakeWordWaiters on the same word or timeoutMs pass.
// May return early; the caller looks at the word again.
void WaitOnWord(std::atomic<int32_t> *word, int32_t expected, uint32_t timeoutMs);
void WakeWordWaiters(std::atomic<int32_t> *word);

// ---- threads --------------------------------------------------------------
using ThreadProc = uint32_t (*)(void *arg);
// Starts a thread running proc(arg) at once, with at least stackSize bytes of
// stack. Stores its id (never 0) through threadId when given. Null on failure.
Handle StartThread(ThreadProc proc, void *arg, std::size_t stackSize, uint32_t *threadId);
// The calling thread's id; every thread has one, also those not started here.
uint32_t CurrentThreadId();
// Waits for a thread started by StartThread to end; kWaitSignaled or
// kWaitTimeout.
uint32_t JoinThread(Handle thread, uint32_t timeoutMs);
// Releases the handle of an ended (or detached) thread.
void CloseThread(Handle thread);

// ---- thread messages ------------------------------------------------------
struct ThreadMessage {
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};
// Makes the calling thread's message queue exist (posts to it succeed from now
// on).
void EnsureMessageQueue();
// False when the thread has no queue (yet) or does not exist.
bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Blocks until a message arrives for the calling thread: 1 with the message,
// -1 when the calling thread has no queue.
int GetThreadMessage(ThreadMessage *out);
// As GetThreadMessage, but gives up after timeoutMs with 0.
int GetThreadMessageTimed(ThreadMessage *out, uint32_t timeoutMs);

// ---- the serial device ----------------------------------------------------
// Line state in the terms of the Windows device control block.
struct SerialState {
  uint32_t baudRate = 0;
  uint8_t dataBits = 8;
  uint8_t parity = 0;      // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t stopBits = 0;    // 0 one, 1 one and a half, 2 two
  uint8_t dtrControl = 0;  // 0 off, 1 on, 2 handshake
  uint8_t rtsControl = 0;  // 0 off, 1 on, 2 handshake, 3 toggle
  bool binary = true;
  bool parityCheck = false;
  bool outxCtsFlow = false;
  bool outxDsrFlow = false;
  bool dsrSensitivity = false;
  bool outX = false;
  bool inX = false;
  bool errorCharEnabled = false;
  bool nullStrip = false;
  bool abortOnError = false;
  uint8_t errorChar = 0;
};

// Time-outs in the terms of the Windows time-out record (milliseconds). With
// readInterval 0, a read returns when the asked count has arrived or when
// readTotalConstant + readTotalMultiplier * count ms have passed, whatever has
// arrived by then; all read fields 0 means no time-out. readInterval
// 0xFFFFFFFF with both totals 0 means "return at once with what is there".
struct SerialTimeouts {
  uint32_t readInterval = 0;
  uint32_t readTotalMultiplier = 0;
  uint32_t readTotalConstant = 0;
  uint32_t writeTotalMultiplier = 0;
  uint32_t writeTotalConstant = 0;
};

// Opens a device exclusively: a second open of an open device fails. "NUL" is
// the null device (reads nothing, swallows writes), opened but never
// configured. Null on failure.
Handle SerialOpen(const char *name);
bool SerialClose(Handle port);
bool SerialGetState(Handle port, SerialState *state);
bool SerialSetState(Handle port, const SerialState &state);
bool SerialGetTimeouts(Handle port, SerialTimeouts *timeouts);
bool SerialSetTimeouts(Handle port, const SerialTimeouts &timeouts);
bool SerialSetQueues(Handle port, uint32_t inputSize, uint32_t outputSize);
// Clears the line's error state and reports the bytes waiting on input.
bool SerialClearError(Handle port, uint32_t *bytesWaiting);
bool SerialRead(Handle port, void *buffer, uint32_t count, uint32_t *bytesRead);
bool SerialWrite(Handle port, const void *buffer, uint32_t count, uint32_t *bytesWritten);
bool SerialSetBreak(Handle port);
bool SerialClearBreak(Handle port);
// Waits until input is waiting or timeoutMs pass: 1 input waiting, 0 time-out,
// -1 failure (bad handle). The wait that keeps line watchers from spinning.
int SerialWaitInput(Handle port, uint32_t timeoutMs);

// ---- the serial trace ------------------------------------------------------
// Every byte the driver reads from or writes to a serial device can be handed
// to one trace sink, with the device's handle, the direction and the NowMs()
// of the call: a read's
// bytes as the caller gets them (none when it got none), a write's as they
// went out (a short write: only those). The sink runs on the calling thread,
// possibly on several threads at once, and must not call the serial device
// itself. With no sink, the cost is one relaxed atomic load per read or write.
enum class SerialDirection : uint8_t { kRead = 0, kWrite = 1 };
using SerialTraceSink = void (*)(Handle port, SerialDirection direction, uint64_t ms,
                                 const uint8_t *bytes, uint32_t count);
// Switches the trace on (a sink) or off (null), for every device.
void SetSerialTrace(SerialTraceSink sink);
// A program that loads the driver library (and so cannot reach the call
// above) offers a sink by exporting a C function of this name that takes
// nothing and returns the sink, or null for none. The posix and win32
// backends ask for it whenever a device opens; a program without it, as every
// host runtime, leaves the trace off.
inline constexpr char kHostSerialTraceExport[] = "TarvoSerialTrace";
using HostSerialTraceQuery = SerialTraceSink (*)();

}  // namespace platform
