#include "driver/cold_start.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "config/bit_config.h"
#include "config/init_file.h"
#include "driver/driver_info.h"
#include "driver/port_requests.h"
#include "engine/threads.h"
#include "instance/instance.h"
#include "link/serial_port.h"

namespace tarvo {
namespace {

constexpr uint16_t kColdStartControlFlags = 8;
constexpr uint32_t kCommReadyWaitMs = 5000;

struct EventToCreate {
  platform::Handle DriverInstance::*field;
  bool manualReset;
  const char *failure;
};

// In the order cold start creates them.
constexpr EventToCreate kEvents[] = {
    {&DriverInstance::ackEvent, false, "RUZEV9> Failed to create ACK Event!"},
    {&DriverInstance::commEvent, false, "RUZEV9> Failed to create COMM Event!"},
    {&DriverInstance::commReadyEvent, true, "RUZEV9> Failed to create COMM Thread Ready Event!"},
    {&DriverInstance::pollEvent, false, "RUZEV9> Failed to create Polling Thread Event!"},
};

struct ThreadToStart {
  platform::ThreadProc proc;
  platform::Handle DriverInstance::*handle;
  uint32_t DriverInstance::*id;
  const char *failure;
};

constexpr ThreadToStart kThreads[] = {
    {UnsolicitedThread, &DriverInstance::unsolicitedThread, &DriverInstance::unsolicitedThreadId,
     "RuzEV9>Can Not open Unsolicetd thread !!!"},
    {CommThread, &DriverInstance::commThread, &DriverInstance::commThreadId,
     "RuzEV9> Can Not open Comm thread !!!"},
    {PollingThread, &DriverInstance::pollingThread, &DriverInstance::pollingThreadId,
     "RuzEV9> Can Not open Polling thread !!!"},
};

// The driver's own run-time state: the stop event that cuts every pause short
// at shutdown and the event that wakes the comm thread when the line is back.
bool CreateRuntime(DriverInstance *instance) {
  auto *runtime = new RuntimeState;
  platform::Handle RuntimeState::*const events[] = {
      &RuntimeState::stopEvent, &RuntimeState::commOkEvent, &RuntimeState::requestsDone};
  bool created = true;
  for (platform::Handle RuntimeState::*event : events) {
    runtime->*event = platform::CreateEvent(true, false);
    created = created && runtime->*event != nullptr;
  }
  if (!created) {
    for (platform::Handle RuntimeState::*event : events) {
      if (runtime->*event != nullptr) platform::CloseEvent(runtime->*event);
    }
    delete runtime;
    return false;
  }
  instance->runtime = runtime;
  return true;
}

}  // namespace

int ColdStart(DriverRequest *request) {
  err(32, "RUZ EV9 : version compiled on %s at time %s", __DATE__, __TIME__);
  DriverInstance *instance = InstanceOf(request);
  const auto *config = static_cast<const PortConfig *>(request->params);
  if (instance == nullptr || config == nullptr) return RESULT_FAILED;
  if (!StageWordTagged(instance->coldStartStage.load())) {
    // A block cold start never saw: its port lock is the host's leftovers.
    instance->portRequestLock.store(0);
  } else {
    const ColdStartStage stage = ColdStartStageOf(instance);
    // A running block (or one being shut down) is not started again: its
    // threads would keep running on state the new start replaces.
    if (stage >= kStageRunning) return RESULT_FAILED;
    // An earlier start failed after it made its events, perhaps with some of
    // its threads running: shutdown ends and frees what it made, as it would
    // for the host, before anything is made again.
    if (stage >= kStageEventsReady && Shutdown(request) != RESULT_DONE) return RESULT_FAILED;
    // An earlier start that failed left its port open, and it does not close:
    // the device stays busy, and a close request can still reach it.
    if (ReleaseUnstartedInstance(instance) != RESULT_DONE) return RESULT_FAILED;
  }
  // From here on the block says how far cold start got; nothing else in it
  // is trusted until the stage that writes it.
  SetColdStartStage(instance, kStageNone);
  instance->runtime = nullptr;
  instance->unsolicitedThread = nullptr;
  instance->commThread = nullptr;
  instance->pollingThread = nullptr;

  instance->portActive = config->enable;
  if (config->enable == 0) return RESULT_DONE;

  PortSettings settings{};
  std::memcpy(settings.portName, config->portName, sizeof settings.portName);
  settings.lineParams = config->lineParams;
  settings.controlFlags = kColdStartControlFlags;
  platform::Handle port = OpenPort(settings);
  if (port == nullptr) {
    char name[sizeof settings.portName + 1] = {};
    std::memcpy(name, config->portName, sizeof settings.portName);
    err(32, "EZO%s : Fail to open %s", kDisplayName, name);
    return RESULT_FAILED;
  }
  instance->port.store(port);
  instance->stationCount = 0;
  instance->linkBusy.store(0);
  instance->pollTimerArmed.store(1);
  instance->gateResetPending.store(1);
  SetColdStartStage(instance, kStagePortOpen);

  if (!ReadInitFile(request)) return RESULT_FAILED;
  ReadConfigFile(request);  // without the file the maps stay empty
  SetColdStartStage(instance, kStageConfigRead);

  ComSetReadTimeout(port, config->readTimeout);
  instance->portSettings = settings;
  instance->readTimeout = config->readTimeout;
  instance->instanceNumber = static_cast<uint8_t>(request->instanceNumber & 0xFF);
  SetColdStartStage(instance, kStageSettingsStored);

  platform::LockInit(&instance->lock);
  SetColdStartStage(instance, kStageLockReady);

  for (const EventToCreate &event : kEvents) instance->*event.field = nullptr;
  for (const EventToCreate &event : kEvents) {
    instance->*event.field = platform::CreateEvent(event.manualReset, false);
    if (instance->*event.field == nullptr) {
      err(32, "%s", event.failure);
      return RESULT_FAILED;
    }
  }
  if (!CreateRuntime(instance)) {
    err(32, "RUZEV9> Failed to create Stop Event!");
    return RESULT_FAILED;
  }
  SetColdStartStage(instance, kStageEventsReady);

  SetCommOk(instance, 1);
  instance->pollPending.store(instance->stationCount != 0 ? 1 : 0);
  instance->pollIndex = 0;
  instance->receiving.store(0);

  char clientName[20];
  std::snprintf(clientName, sizeof clientName, "RuzEV9 No_%.2d", request->instanceNumber);
  if ((TovMkClient(clientName, 1, 0, &instance->clientId) & 0xFFFF) != 0)
    return RESULT_NOT_SUPPORTED;
  // Shutdown removes the client unless the unsolicited thread, which does so
  // as it ends, gets to run.
  instance->runtime->clientLeftToShutdown.store(true);
  SetColdStartStage(instance, kStageClientReady);
  TovSetPlcCommStatus(instance->clientId, instance->instanceNumber, 0, 1, 1);

  for (const ThreadToStart &thread : kThreads) {
    uint32_t id = 0;
    platform::Handle handle = platform::StartThread(thread.proc, instance, kWorkerStackSize, &id);
    if (handle == nullptr) {
      err(32, "%s", thread.failure);
      return RESULT_FAILED;
    }
    instance->*thread.handle = handle;
    // The unsolicited thread may already post to the comm thread.
    std::atomic_ref<uint32_t>(instance->*thread.id).store(id);
    if (thread.proc == UnsolicitedThread) instance->runtime->clientLeftToShutdown.store(false);
  }

  if (platform::WaitEvent(instance->commReadyEvent, kCommReadyWaitMs) != platform::kWaitSignaled) {
    return RESULT_FAILED;
  }
  platform::SetEvent(instance->pollEvent);
  SetColdStartStage(instance, kStageRunning);
  return RESULT_DONE;
}

}  // namespace tarvo
