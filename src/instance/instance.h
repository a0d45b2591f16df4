// The per-instance state block that the host allocates and owns, and the
// station record inside it. Every subsystem reads and writes these fields
// directly; this header sits below them all so that none includes upward.
//
// The layout is part of the host contract: the host allocates exactly
// sizeof(DriverInstance) bytes, reported as instanceSize. On a 32-bit target
// that is 63196 bytes; the static_asserts below pin every offset.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dizuvor9.h"
#include "instance/section_gates.h"
#include "platform/platform.h"

namespace tarvo {

struct MSectionMap;
struct CSectionMap;
struct BitGateMap;

// What the running driver keeps beside the block's documented fields: the
// means to stop its threads and to wake the comm thread when the line comes
// back. Created by cold start, freed by shutdown once the threads have ended.
struct RuntimeState {
  platform::Handle stopEvent = nullptr;    // manual reset: set when the instance shuts down
  platform::Handle commOkEvent = nullptr;  // manual reset: set while commOk is 1
  // Manual reset: set by the last gate request to leave once shutdown has
  // closed the door to new ones (see LeaveGateRequest).
  platform::Handle requestsDone = nullptr;
  std::atomic<int32_t> stopping{0};
  // The host client is registered but no unsolicited thread took over its
  // removal (cold start stopped before starting it): shutdown removes it.
  std::atomic<bool> clientLeftToShutdown{false};
  // When the line watch last found bytes (platform::NowMs). Written before
  // gateResetPending takes kLineActivitySeen, so whoever takes that mark back
  // and then reads this time reads the time of the bytes it marked, or later.
  std::atomic<uint64_t> lineActivityMs{0};
  // Set by the polling thread while it has something to do with the line's
  // next activity at once; the line watch sets the COMM Event only then.
  std::atomic<bool> activityWanted{true};
  // Gate declarations so far (REQ_DECLARE_GATE, accepted or not): each one may
  // bring a gate the M-section pass has been told is absent.
  std::atomic<uint64_t> declarations{0};
  AbsentSectionGates absentSectionGates;
  // Which sections list which code; used and built by the line watch alone.
  // It points into the instance's M-section map, so run-time state never
  // outlives the maps: cold start makes it after reading them, and shutdown
  // frees it before them.
  SectionCodes sectionCodes;
};

// A 32-bit word that one thread writes and others read without the lock.
using SharedWord = std::atomic<int32_t>;
static_assert(sizeof(SharedWord) == 4 && alignof(SharedWord) == 4);
static_assert(SharedWord::is_always_lock_free);
static_assert(sizeof(std::atomic<platform::Handle>) == sizeof(void *) &&
              std::atomic<platform::Handle>::is_always_lock_free);
static_assert(sizeof(std::atomic<platform::Handle>) == sizeof(void *) &&
              std::atomic<platform::Handle>::is_always_lock_free);

constexpr int kMaxStations = 1000;
constexpr int kTypeLetterCount = 7;
// The telegram type letters, in the order every types string keeps and the
// reply flags are indexed in.
constexpr char kTypeLetters[kTypeLetterCount + 1] = "ZWLSGPK";

// Three decimal digits and a terminating zero.
using StationAddress = char[4];

struct PortSettings {
  char portName[12];
  LineParams lineParams;
  uint16_t controlFlags;
};
static_assert(sizeof(PortSettings) == 22 && alignof(PortSettings) == 2);

struct StationRecord {
  StationAddress address;
  char panelType;          // 'A' Algorex, 'C' CZ10
  char telegramTypes[11];  // subset of ZWLSGPK in that order, zero-terminated
  int32_t typeCount;
  SharedWord pollTypeIndex;
  SharedWord pollEnabled;
  SharedWord sectorTypeIndex;
  SharedWord replyFlags[kTypeLetterCount];
};
static_assert(sizeof(StationRecord) == 60);
static_assert(offsetof(StationRecord, panelType) == 4 &&
              offsetof(StationRecord, telegramTypes) == 5 &&
              offsetof(StationRecord, typeCount) == 16 &&
              offsetof(StationRecord, pollTypeIndex) == 20 &&
              offsetof(StationRecord, pollEnabled) == 24 &&
              offsetof(StationRecord, sectorTypeIndex) == 28 &&
              offsetof(StationRecord, replyFlags) == 32);

struct DriverInstance {
  uint32_t readTimeout;  // 10 ms units
  int32_t portActive;
  // Null when closed. Host threads replace it while worker threads use it, so
  // it is read and written whole, atomically.
  std::atomic<platform::Handle> port;
  PortSettings portSettings;
  uint8_t clientId;
  uint8_t instanceNumber;
  platform::Handle commEvent;
  platform::Handle ackEvent;
  char stationAddresses[kMaxStations][3];  // three digits each, no terminator
  StationRecord stations[kMaxStations];
  uint16_t stationCount;
  SharedWord commOk;
  SharedWord pollPending;
  SharedWord pollTimerArmed;
  int32_t pollIndex;
  // A reserved word: how far cold start got, and the gate requests in
  // flight (below).
  SharedWord coldStartStage;
  SharedWord receiving;
  int32_t reserved18;
  SharedWord linkBusy;
  // A reserved word: serialises the port requests (driver/port_requests.cpp).
  SharedWord portRequestLock;
  SharedWord gateResetPending;
  StationAddress gatewayAddress;
  MSectionMap *mSections;
  CSectionMap *cSections;
  BitGateMap *bitGates;
  platform::LockStorage lock;
  // Reserved words 27 (28 bytes): the first holds the driver's own run-time
  // state, the rest stay unused.
  RuntimeState *runtime;
  unsigned char reserved27[28 - sizeof(void *)];
  uint32_t unsolicitedThreadId;
  platform::Handle unsolicitedThread;
  platform::Handle commReadyEvent;
  platform::Handle commThread;
  uint32_t commThreadId;
  platform::Handle pollEvent;
  platform::Handle pollingThread;
  uint32_t pollingThreadId;
  int32_t pollingTime;        // seconds
  int32_t sectorPollingTime;  // seconds
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(DriverInstance) == 63196);
static_assert(
    offsetof(DriverInstance, port) == 8 && offsetof(DriverInstance, portSettings) == 12 &&
    offsetof(DriverInstance, clientId) == 34 && offsetof(DriverInstance, instanceNumber) == 35 &&
    offsetof(DriverInstance, commEvent) == 36 && offsetof(DriverInstance, ackEvent) == 40 &&
    offsetof(DriverInstance, stationAddresses) == 44 &&
    offsetof(DriverInstance, stations) == 3044 && offsetof(DriverInstance, stationCount) == 63044 &&
    offsetof(DriverInstance, commOk) == 63048 && offsetof(DriverInstance, pollIndex) == 63060 &&
    offsetof(DriverInstance, receiving) == 63068 && offsetof(DriverInstance, linkBusy) == 63076 &&
    offsetof(DriverInstance, gateResetPending) == 63084 &&
    offsetof(DriverInstance, gatewayAddress) == 63088 &&
    offsetof(DriverInstance, mSections) == 63092 && offsetof(DriverInstance, bitGates) == 63100 &&
    offsetof(DriverInstance, lock) == 63104 && offsetof(DriverInstance, runtime) == 63128 &&
    offsetof(DriverInstance, unsolicitedThreadId) == 63156 &&
    offsetof(DriverInstance, commReadyEvent) == 63164 &&
    offsetof(DriverInstance, commThreadId) == 63172 &&
    offsetof(DriverInstance, pollingThreadId) == 63184 &&
    offsetof(DriverInstance, pollingTime) == 63188 &&
    offsetof(DriverInstance, sectorPollingTime) == 63192);
#else
static_assert(sizeof(DriverInstance) == 63264);
static_assert(offsetof(DriverInstance, port) == 8 && offsetof(DriverInstance, portSettings) == 16 &&
              offsetof(DriverInstance, clientId) == 38 &&
              offsetof(DriverInstance, commEvent) == 40 &&
              offsetof(DriverInstance, stationAddresses) == 56 &&
              offsetof(DriverInstance, stations) == 3056 &&
              offsetof(DriverInstance, stationCount) == 63056 &&
              offsetof(DriverInstance, commOk) == 63060 &&
              offsetof(DriverInstance, gateResetPending) == 63096 &&
              offsetof(DriverInstance, gatewayAddress) == 63100 &&
              offsetof(DriverInstance, mSections) == 63104 &&
              offsetof(DriverInstance, lock) == 63128 &&
              offsetof(DriverInstance, runtime) == 63168 &&
              offsetof(DriverInstance, unsolicitedThreadId) == 63196 &&
              offsetof(DriverInstance, unsolicitedThread) == 63200 &&
              offsetof(DriverInstance, commThreadId) == 63224 &&
              offsetof(DriverInstance, pollingThreadId) == 63248 &&
              offsetof(DriverInstance, sectorPollingTime) == 63256);
#endif

// How far cold start got, and the gate requests in flight, in one word:
// the tag in bits 16 to 30, the count of admitted gate requests in bits 4 to
// 15 and the stage in bits 0 to 3. The host does not clear the block, so
// anything without the tag means "cold start never ran here". Requests read
// only what the stage reached has written.
//
// Gate requests are admitted only while the stage is kStageRunning, each
// counted until it leaves. Shutdown moves the stage on (which admits no new
// one) and frees nothing until the count is back to 0: one word, so no
// request can slip in between the check and the count.
enum ColdStartStage : int32_t {
  kStageNone = 0,
  kStagePortOpen = 1,        // port holds the opened handle
  kStageConfigRead = 2,      // stations, gatewayAddress, timings and the three maps
  kStageSettingsStored = 3,  // portSettings, readTimeout, instanceNumber
  kStageLockReady = 4,       // lock initialised
  kStageEventsReady = 5,     // the four events and the run-time state exist
  kStageClientReady = 6,     // clientId registered
  kStageRunning = 7,         // the three threads run: cold start completed
  // Shutdown is under way: no gate request is admitted; threads, requests in
  // flight and the state they use may still be there.
  kStageStopping = 8,
  // A shutdown gave up waiting for a thread or a request: nothing was freed,
  // nothing is admitted, and a later shutdown tries again.
  kStageStalled = 9,
};
constexpr int32_t kStageTag = 0x7A9E0000;
constexpr int32_t kStageTagMask = 0x7FFF0000;
constexpr int32_t kStageMask = 0x000F;
constexpr int32_t kOneGateRequest = 0x0010;
constexpr int32_t kGateRequestMask = 0xFFF0;

inline bool StageWordTagged(int32_t word) {
  return (word & kStageTagMask) == kStageTag;
}
inline ColdStartStage StageIn(int32_t word) {
  if (!StageWordTagged(word)) return kStageNone;
  int32_t stage = word & kStageMask;
  return stage <= kStageStalled ? static_cast<ColdStartStage>(stage) : kStageNone;
}
inline int32_t GateRequestsIn(int32_t word) {
  return StageWordTagged(word) ? (word & kGateRequestMask) / kOneGateRequest : 0;
}

// Sets the stage; a count of requests still leaving is kept.
inline void SetColdStartStage(DriverInstance *instance, ColdStartStage stage) {
  int32_t word = instance->coldStartStage.load();
  int32_t next = 0;
  do {
    const int32_t inFlight = StageWordTagged(word) ? word & kGateRequestMask : 0;
    next = kStageTag | inFlight | stage;
  } while (!instance->coldStartStage.compare_exchange_weak(word, next));
}
// The stage cold start reached on this block, kStageNone if it never ran.
inline ColdStartStage ColdStartStageOf(const DriverInstance *instance) {
  return StageIn(instance->coldStartStage.load());
}
inline bool ColdStartReached(const DriverInstance *instance, ColdStartStage stage) {
  return ColdStartStageOf(instance) >= stage;
}

// Admits a gate request if the instance runs; every admitted request calls
// LeaveGateRequest when it is done with the instance.
inline bool EnterGateRequest(DriverInstance *instance) {
  int32_t word = instance->coldStartStage.load();
  do {
    if (StageIn(word) != kStageRunning || (word & kGateRequestMask) == kGateRequestMask) {
      return false;
    }
  } while (!instance->coldStartStage.compare_exchange_weak(word, word + kOneGateRequest));
  return true;
}
inline void LeaveGateRequest(DriverInstance *instance) {
  int32_t word = instance->coldStartStage.load();
  for (;;) {
    const ColdStartStage stage = StageIn(word);
    if ((stage == kStageStopping || stage == kStageStalled) &&
        (word & kGateRequestMask) == kOneGateRequest) {
      // The last one out after shutdown closed the door. Shutdown frees the
      // run-time state only after this signal (or a count of 0), so the event
      // is still there; nothing but this word is touched afterwards.
      platform::SetEvent(instance->runtime->requestsDone);
      instance->coldStartStage.fetch_sub(kOneGateRequest);
      return;
    }
    if (instance->coldStartStage.compare_exchange_weak(word, word - kOneGateRequest)) return;
  }
}

// True once the instance is shutting down: every wait of a worker thread
// or a handshake gives up.
inline bool Stopping(const DriverInstance *instance) {
  return instance->runtime != nullptr && instance->runtime->stopping.load() != 0;
}

// A pause of a worker thread or handshake that shutdown cuts short: true when
// the whole pause passed, false when the instance is stopping.
inline bool PauseUnlessStopping(DriverInstance *instance, uint32_t ms) {
  RuntimeState *runtime = instance->runtime;
  if (runtime == nullptr || runtime->stopEvent == nullptr) {
    platform::Sleep(ms);
    return true;
  }
  return platform::WaitEvent(runtime->stopEvent, ms) == platform::kWaitTimeout &&
         runtime->stopping.load() == 0;
}

// The instance block of a request.
inline DriverInstance *InstanceOf(const DriverRequest *request) {
  return static_cast<DriverInstance *>(request->instance);
}

}  // namespace tarvo
