// Control of the virtual-time backend, for tests. The driver never includes
// this; it sees only platform.h.
//
// One World at a time. The thread that constructs it becomes a participant
// (the "test thread"); so does every thread started through
// platform::StartThread. Time stands still while any participant runs; when
// all are blocked, virtual time jumps to the earliest deadline and exactly the
// waiters due then wake. A wait with no deadline anywhere is a deadlock: it
// is reported with the virtual time and the process aborts.
//
// Threads that neither constructed the World nor were started through
// platform::StartThread may still call the seam ("guests"), but they are not
// counted: time can move while a guest runs. Calling the seam with no World
// alive aborts with a message naming the call. StartThread's stack size is not
// applied (the standard library has no way to ask for one).
//
// "NUL" opens any number of times, keeps the state and time-outs it is given
// and never has input: a read with a total time-out waits it out and returns 0
// bytes, any other read returns 0 bytes at once; writes succeed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sim {

// How a world schedules its participants.
struct WorldOptions {
  // With a seed, exactly one participant runs at a time: the turn passes on
  // at every blocking call (and, with preemptPercent, at other seam calls),
  // and when several participants can run in the same virtual instant the
  // next one is drawn from this seed. A run is then a pure function of its
  // seed. Without one, every runnable participant runs at once and threads
  // woken in the same instant race as the OS pleases.
  std::optional<uint64_t> seed;
  // Chance, in percent, that a seam call which does not block (an event set,
  // a serial read or write, a lock, a thread message) passes the turn on all
  // the same, so that the code between two seam calls of different threads
  // interleaves too. Negative: drawn from the seed (0, 5, 25 or 50). Code that
  // holds a mutex of its own across such a call hangs the run (the watchdog
  // below reports it); the clock read is no such point, since code reads the
  // time under its own locks.
  int preemptPercent = -1;
  // Turns in a row without virtual time moving before the run counts as a
  // livelock and is reported with its seed and trace.
  uint64_t livelockTurns = 2000000;
  // Wall-clock seconds without a single turn before the run counts as hung
  // (a participant blocked outside the seam) and is reported; 0: never.
  uint32_t hangSeconds = 120;
  // With a seed: keep every participant on one processor (where the system
  // allows it), so that handing the turn over wakes a thread there rather
  // than on another processor, which is several times dearer. It is the one
  // the world began on, unless a world of another program holds that one:
  // worlds claim their processors with locks on files in the temporary
  // directory (sim-world-processor-N.lock), so that test programs side by
  // side spread out. The test thread gets its processors back when the world
  // ends; a guest leaves the processor at its first seam call.
  bool oneProcessor = true;
};

// The options a plain World() uses: deterministic, with the seed given in the
// environment variable TARVO_SIM_SEED (decimal), or 1 when it is unset.
WorldOptions DefaultWorldOptions();

class World {
 public:
  World();
  explicit World(const WorldOptions &options);
  // Ends the world: threads still running are unwound from their next (or
  // current) blocking call and joined; every object the world made is freed.
  // The unwinding is an exception that is not a std::exception; a thread that
  // blocks while already unwinding gets a failure result instead. Guests are
  // woken with failure results and waited for.
  ~World();
  World(const World &) = delete;
  World &operator=(const World &) = delete;

  // Virtual milliseconds since the world began.
  uint64_t Now() const;

  // The seed of a deterministic world (nullopt in free mode).
  std::optional<uint64_t> Seed() const;
  // A fingerprint of the schedule so far: every turn (who ran, at which
  // virtual time, from which call). The same seed gives the same digest.
  uint64_t ScheduleDigest() const;
  // Turns taken so far (participants handed the turn).
  uint64_t Turns() const;

  // Lets the other participants run for ms virtual milliseconds; the test
  // thread sleeps meanwhile. Same as platform::Sleep on the test thread.
  void RunFor(uint64_t ms);
  // Lets the world run until pred() holds, for at most maxMs virtual ms. pred
  // is evaluated only while every other participant is blocked (the world is
  // quiescent), at every such moment. Returns whether pred held.
  bool RunUntil(const std::function<bool()> &pred, uint64_t maxMs);

  // Makes a serial line whose two ends open under the names a and b (with
  // platform::SerialOpen). With baud > 0, a written byte reaches the other end
  // after its transmission time (10 bits per byte); with 0, at once.
  //
  // Bytes queue on the wire behind those still being sent, and each one becomes
  // readable at the first whole virtual millisecond at or after its last bit:
  // 10 bytes at 2400 baud take 41.67 ms and are all there at 42 ms. The baud
  // rate is the line's; the one set with SerialSetState is only recorded.
  // Bytes that reach an end which is not open are lost, as on a real line, so
  // an end always opens with empty input. Throws std::invalid_argument when a
  // name is empty, "NUL" or already taken.
  void CreateLinePair(const std::string &a, const std::string &b, uint32_t baud = 0);
  // Makes a device name that exists but cannot be opened (as a busy port).
  void CreateUnopenableDevice(const std::string &name);
};

// One platform read on a sim serial handle: how many bytes were asked and got.
struct ReadCall {
  uint32_t asked;
  uint32_t got;
};
// Every SerialRead on this open handle so far, in order.
std::vector<ReadCall> ReadLog(platform::Handle port);
// Bytes written through this handle so far, all of them, in order.
std::vector<uint8_t> WrittenBytes(platform::Handle port);
// Virtual time of each SerialWrite through this handle, in order.
std::vector<uint64_t> WriteTimes(platform::Handle port);
// Makes the next count calls of the named kind on the named device fail (for
// error paths): SerialGetState, SerialSetState, SerialSetTimeouts, SerialClose
// (the device then stays open), SerialRead, SerialWrite (nothing is sent),
// SerialClearError. Faults may be armed before the device exists.
enum class Fault { GetState, SetState, SetTimeouts, Close, Read, Write, ClearError };
void InjectFault(const std::string &deviceName, Fault fault, int count = 1);
// The line state and time-outs last set on the named device (for checking
// what the driver configured); false if never set.
bool LastState(const std::string &deviceName, platform::SerialState *state);
bool LastTimeouts(const std::string &deviceName, platform::SerialTimeouts *timeouts);
// Runs then() once, right after the next successful SerialClose on the named
// device, on the closing thread and before that call returns (without the
// world's lock, so then() may call the seam and start threads). For races
// that need another thread to act between a close and what its caller does
// next.
void AfterClose(const std::string &deviceName, std::function<void()> then);

}  // namespace sim
