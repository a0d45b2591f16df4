#include "driver/port_requests.h"

#include <cstring>

#include "config/maps.h"
#include "dizuvor9.h"
#include "engine/threads.h"
#include "instance/instance.h"
#include "link/serial_port.h"

namespace tarvo {
namespace {

// How long shutdown waits for each worker thread. Every wait of the threads is
// cut short by the stop event, so they end in well under this; a thread that
// does not is left with its state rather than freed under it.
constexpr uint32_t kThreadEndWaitMs = 30000;

int CloseInstancePort(DriverInstance *instance) {
  if (!ColdStartReached(instance, kStagePortOpen)) return RESULT_DONE;
  platform::Handle port = instance->port.load();
  if (port == nullptr) return RESULT_DONE;
  if (ComClose(port) != kComOk) return RESULT_FAILED;
  instance->port.store(nullptr);
  return RESULT_DONE;
}

// Replaces the port with a newly opened one. A handle still open from before
// is closed once nothing can reach it any more.
void InstallPort(DriverInstance *instance, platform::Handle port) {
  platform::Handle previous = instance->port.exchange(port);
  if (previous != nullptr && previous != port) ComClose(previous);
}

// Ends the three worker threads; true when all of them (that were started)
// have ended.
bool StopWorkerThreads(DriverInstance *instance) {
  RuntimeState *runtime = instance->runtime;
  if (runtime == nullptr) return true;
  runtime->stopping.store(1);
  platform::SetEvent(runtime->stopEvent);
  platform::SetEvent(runtime->commOkEvent);
  // Wake whatever waits on the line's events; each waiter sees the stop flag.
  platform::SetEvent(instance->commEvent);
  platform::SetEvent(instance->ackEvent);
  if (instance->commThread != nullptr) {
    platform::PostThreadMessage(std::atomic_ref<uint32_t>(instance->commThreadId).load(),
                                MSG_STOP_COMM_THREAD, 0, 0);
  }
  bool allEnded = true;
  for (platform::Handle DriverInstance::*thread :
       {&DriverInstance::unsolicitedThread, &DriverInstance::commThread,
        &DriverInstance::pollingThread}) {
    platform::Handle handle = instance->*thread;
    if (handle == nullptr) continue;
    if (platform::JoinThread(handle, kThreadEndWaitMs) != platform::kWaitSignaled) {
      allEnded = false;
      continue;
    }
    platform::CloseThread(handle);
    instance->*thread = nullptr;
  }
  return allEnded;
}

void ReleaseRuntime(DriverInstance *instance) {
  RuntimeState *runtime = instance->runtime;
  if (runtime == nullptr) return;
  instance->runtime = nullptr;
  platform::CloseEvent(runtime->stopEvent);
  platform::CloseEvent(runtime->commOkEvent);
  delete runtime;
}

}  // namespace

int PurgeInput(DriverRequest *request) {
  DriverInstance *instance = InstanceOf(request);
  if (instance == nullptr || !ColdStartReached(instance, kStagePortOpen)) return RESULT_DONE;
  platform::Handle port = instance->port.load();
  if (port != nullptr) ComPurge(port);
  return RESULT_DONE;
}

int ClosePort(DriverRequest *request) {
  DriverInstance *instance = InstanceOf(request);
  if (instance == nullptr) return RESULT_DONE;
  return CloseInstancePort(instance);
}

int ReopenPort(DriverRequest *request) {
  DriverInstance *instance = InstanceOf(request);
  // Without stored settings there is nothing to open the port with.
  if (instance == nullptr || !ColdStartReached(instance, kStageSettingsStored)) {
    return RESULT_FAILED;
  }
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
  const ColdStartStage stage = ColdStartStageOf(instance);
  bool threadsEnded = true;
  // The unsolicited thread unregisters the client as it ends; when cold
  // start stopped before that thread existed, shutdown does it.
  if (stage >= kStageClientReady && instance->unsolicitedThread == nullptr) {
    TovRmClient(instance->clientId);
  }
  if (stage >= kStageEventsReady) {
    threadsEnded = StopWorkerThreads(instance);
    platform::CloseEvent(instance->commEvent);
    platform::CloseEvent(instance->ackEvent);
    instance->commEvent = nullptr;
    instance->ackEvent = nullptr;
  }
  const int result = CloseInstancePort(instance);
  if (!threadsEnded) return result;
  // The instance no longer runs: its run-time state, remaining events and
  // maps go, and gate requests are refused from now on; the port settings
  // and the lock stay for a later reopen.
  if (stage >= kStageEventsReady) {
    ReleaseRuntime(instance);
    platform::CloseEvent(instance->commReadyEvent);
    platform::CloseEvent(instance->pollEvent);
    instance->commReadyEvent = nullptr;
    instance->pollEvent = nullptr;
  }
  if (stage >= kStageConfigRead) DestroyConfigMaps(instance);
  if (stage > kStageLockReady) {
    SetColdStartStage(instance, kStageLockReady);
  } else if (stage == kStageConfigRead) {
    SetColdStartStage(instance, kStagePortOpen);
  }
  return result;
}

}  // namespace tarvo
