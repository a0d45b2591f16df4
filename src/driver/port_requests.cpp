#include "driver/port_requests.h"

#include <cstring>

#include "config/maps.h"
#include "dizuvor9.h"
#include "engine/threads.h"
#include "instance/instance.h"
#include "link/serial_port.h"

namespace tarvo {
namespace {

// How long shutdown waits, in all, for the gate requests in flight to leave
// and the worker threads to end. Every wait of theirs is cut short by the stop
// event and every call blocked on the line by the port's close, so they end in
// about a second (the unsolicited thread's pause before it unregisters); what
// still has not ended by then keeps its state rather than have it freed.
constexpr uint32_t kShutdownWaitMs = 10000;

// The port lock's word: free, held, held with others waiting.
constexpr int32_t kPortFree = 0;
constexpr int32_t kPortHeld = 1;
constexpr int32_t kPortContended = 2;
// A waiter for the port lock looks at its word again at least this often.
constexpr uint32_t kPortLockLookAgainMs = 1000;

constexpr platform::Handle DriverInstance::*kEventFields[] = {
    &DriverInstance::ackEvent, &DriverInstance::commEvent, &DriverInstance::commReadyEvent,
    &DriverInstance::pollEvent};

constexpr platform::Handle DriverInstance::*kThreadFields[] = {&DriverInstance::unsolicitedThread,
                                                               &DriverInstance::commThread,
                                                               &DriverInstance::pollingThread};

// With the port lock held.
int CloseInstancePort(DriverInstance *instance) {
  if (!ColdStartReached(instance, kStagePortOpen)) return RESULT_DONE;
  platform::Handle port = instance->port.load();
  if (port == nullptr) return RESULT_DONE;
  if (ComClose(port) != kComOk) return RESULT_FAILED;
  instance->port.store(nullptr);
  return RESULT_DONE;
}

// Replaces the port with a newly opened one, with the port lock held. A
// handle still open from before is closed once nothing can reach it any more.
void InstallPort(DriverInstance *instance, platform::Handle port) {
  platform::Handle previous = instance->port.exchange(port);
  if (previous != nullptr && previous != port) ComClose(previous);
}

void CloseEvents(DriverInstance *instance) {
  for (platform::Handle DriverInstance::*field : kEventFields) {
    if (instance->*field != nullptr) platform::CloseEvent(instance->*field);
    instance->*field = nullptr;
  }
}

// Tells every worker thread and every handshake to stop, and wakes whatever
// waits on the instance's events; each waiter then sees the stop flag.
void SignalStop(DriverInstance *instance, RuntimeState *runtime) {
  runtime->stopping.store(1);
  platform::SetEvent(runtime->stopEvent);
  platform::SetEvent(runtime->commOkEvent);
  platform::SetEvent(instance->commEvent);
  platform::SetEvent(instance->ackEvent);
  if (instance->commThread != nullptr) {
    platform::PostThreadMessage(std::atomic_ref<uint32_t>(instance->commThreadId).load(),
                                MSG_STOP_COMM_THREAD, 0, 0);
  }
}

uint32_t MsUntil(uint64_t deadline) {
  const uint64_t now = platform::NowMs();
  return now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
}

// True once no gate request is in flight any more. The last one to leave sets
// requestsDone; it touches nothing of the instance's but the stage word after.
bool AwaitGateRequests(DriverInstance *instance, RuntimeState *runtime, uint64_t deadline) {
  if (GateRequestsIn(instance->coldStartStage.load()) == 0) return true;
  return platform::WaitEvent(runtime->requestsDone, MsUntil(deadline)) == platform::kWaitSignaled ||
         GateRequestsIn(instance->coldStartStage.load()) == 0;
}

// True when every worker thread that was started has ended.
bool JoinWorkerThreads(DriverInstance *instance, uint64_t deadline) {
  bool allEnded = true;
  for (platform::Handle DriverInstance::*field : kThreadFields) {
    platform::Handle handle = instance->*field;
    if (handle == nullptr) continue;
    if (platform::JoinThread(handle, MsUntil(deadline)) != platform::kWaitSignaled) {
      allEnded = false;
      continue;
    }
    platform::CloseThread(handle);
    instance->*field = nullptr;
  }
  return allEnded;
}

void ReleaseRuntime(DriverInstance *instance) {
  RuntimeState *runtime = instance->runtime;
  if (runtime == nullptr) return;
  instance->runtime = nullptr;
  platform::CloseEvent(runtime->stopEvent);
  platform::CloseEvent(runtime->commOkEvent);
  platform::CloseEvent(runtime->requestsDone);
  delete runtime;
}

// Moves a block whose events exist into kStageStopping, which admits no gate
// request; the stage it was in before, or kStageStopping when another
// shutdown is already under way. Blocks before kStageEventsReady stay as
// they are.
ColdStartStage BeginStopping(DriverInstance *instance) {
  int32_t word = instance->coldStartStage.load();
  ColdStartStage stage = kStageNone;
  do {
    stage = StageIn(word);
    if (stage < kStageEventsReady || stage == kStageStopping) return stage;
  } while (
      !instance->coldStartStage.compare_exchange_weak(word, (word & ~kStageMask) | kStageStopping));
  return stage;
}

}  // namespace

PortRequestGuard::PortRequestGuard(DriverInstance *instance) : word_(instance->portRequestLock) {
  int32_t expected = kPortFree;
  if (word_.compare_exchange_strong(expected, kPortHeld)) return;
  // Held for no more than an open or a close of the device; the wait is on
  // the seam so that virtual time sees it, and looks again every second.
  while (word_.exchange(kPortContended) != kPortFree)
    platform::WaitOnWord(&word_, kPortContended, kPortLockLookAgainMs);
}

PortRequestGuard::~PortRequestGuard() {
  if (word_.exchange(kPortFree) == kPortContended) platform::WakeWordWaiters(&word_);
}

int ReleaseUnstartedInstance(DriverInstance *instance) {
  const ColdStartStage stage = ColdStartStageOf(instance);
  // Before this stage nothing was opened or made (and the port lock's word
  // may still be the host's leftovers).
  if (stage < kStagePortOpen) return RESULT_DONE;
  int result = RESULT_DONE;
  {
    PortRequestGuard guard(instance);
    result = CloseInstancePort(instance);
  }
  // Below this stage the event fields hold whatever the host left there.
  if (stage >= kStageLockReady) CloseEvents(instance);
  if (stage >= kStageConfigRead) DestroyConfigMaps(instance);
  return result;
}

int PurgeInput(DriverRequest *request) {
  DriverInstance *instance = InstanceOf(request);
  if (instance == nullptr || !ColdStartReached(instance, kStagePortOpen)) return RESULT_DONE;
  // Not under the port lock: a purge waits on the line. A port closed
  // meanwhile only makes it fail.
  platform::Handle port = instance->port.load();
  if (port != nullptr) ComPurge(port);
  return RESULT_DONE;
}

int ClosePort(DriverRequest *request) {
  DriverInstance *instance = InstanceOf(request);
  if (instance == nullptr || !ColdStartReached(instance, kStagePortOpen)) return RESULT_DONE;
  PortRequestGuard guard(instance);
  return CloseInstancePort(instance);
}

int ReopenPort(DriverRequest *request) {
  DriverInstance *instance = InstanceOf(request);
  // Without stored settings there is nothing to open the port with.
  if (instance == nullptr || !ColdStartReached(instance, kStageSettingsStored)) {
    return RESULT_FAILED;
  }
  PortRequestGuard guard(instance);
  platform::Handle port = OpenPort(instance->portSettings);
  if (port == nullptr) return RESULT_FAILED;
  instance->portActive = 1;
  InstallPort(instance, port);
  return RESULT_DONE;
}

int ChangePort(DriverRequest *request) {
  DriverInstance *instance = InstanceOf(request);
  const auto *change = static_cast<const PortChange *>(request->params);
  if (instance == nullptr || change == nullptr ||
      !ColdStartReached(instance, kStageSettingsStored)) {
    return RESULT_FAILED;
  }
  PortRequestGuard guard(instance);
  PortSettings &settings = instance->portSettings;
  if (std::strncmp(change->portName, settings.portName, sizeof settings.portName) != 0) {
    CloseInstancePort(instance);
  }
  std::memcpy(settings.portName, change->portName, sizeof settings.portName);
  if (change->lineParams.baudRate != 0) settings.lineParams = change->lineParams;

  platform::Handle port = OpenPort(settings);
  if (port == nullptr) return RESULT_FAILED;
  InstallPort(instance, port);
  instance->portActive = 1;
  ComSetReadTimeout(port, instance->readTimeout);
  return RESULT_DONE;
}

int Shutdown(DriverRequest *request) {
  DriverInstance *instance = InstanceOf(request);
  if (instance == nullptr) return RESULT_DONE;
  const ColdStartStage stage = BeginStopping(instance);
  // Another shutdown is under way and does the work; this one has not shut the
  // instance down, so the host must not take it for done.
  if (stage == kStageStopping) return RESULT_FAILED;
  if (stage < kStageEventsReady) {
    // No thread was started and no gate request admitted: close and free.
    const int result = ReleaseUnstartedInstance(instance);
    if (stage == kStageConfigRead) SetColdStartStage(instance, kStagePortOpen);
    return result;
  }

  // From kStageEventsReady on the run-time state exists, and only this
  // shutdown frees it.
  RuntimeState *runtime = instance->runtime;
  SignalStop(instance, runtime);
  if (runtime->clientLeftToShutdown.exchange(false)) TovRmClient(instance->clientId);
  // Closing the port wakes every call blocked on the line: a read without a
  // time-out would otherwise hold its thread for as long as the line is quiet.
  int result = RESULT_DONE;
  {
    PortRequestGuard guard(instance);
    result = CloseInstancePort(instance);
  }
  const uint64_t deadline = platform::NowMs() + kShutdownWaitMs;
  const bool requestsLeft = AwaitGateRequests(instance, runtime, deadline);
  const bool threadsEnded = JoinWorkerThreads(instance, deadline);
  instance->commOk.store(0);
  if (!requestsLeft || !threadsEnded) {
    // Something still runs on this state: keep all of it, admit nothing, and
    // let a later shutdown finish the job.
    SetColdStartStage(instance, kStageStalled);
    return RESULT_FAILED;
  }
  // The instance no longer runs: its events, run-time state and maps go; the
  // port settings and the lock stay for a later reopen or cold start.
  CloseEvents(instance);
  ReleaseRuntime(instance);
  DestroyConfigMaps(instance);
  SetColdStartStage(instance, kStageLockReady);
  return result;
}

}  // namespace tarvo
