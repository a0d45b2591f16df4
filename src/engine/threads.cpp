#include "engine/threads.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "config/maps.h"
#include "dizuvor9.h"
#include "engine/messages.h"
#include "link/iso1745.h"

namespace tarvo {
namespace {

// The comm thread looks at commOk again at least this often while it waits
// for the line to come back, so shutdown and lost wake-ups cannot hold it.
constexpr uint32_t kCommOkRecheckMs = 1000;

void PutZero(DriverInstance *instance, uint32_t gateId) {
  TovPutGateVal(instance->clientId, gateId, 2, 0.0, 0, 0);
}

// How long the line watch waits before it looks at the host's messages
// again: up to the next multiple of kInputWaitMs on the monotonic clock. So
// the line watches of every instance (and of every process) wake in the same
// instants: an idle machine leaves its idle state once for all of them, which
// costs a fraction of waking it for each at its own time.
uint32_t InputWaitMs() {
  return kInputWaitMs - static_cast<uint32_t>(platform::NowMs() % kInputWaitMs);
}

// One pass of the line watch: wait briefly for input; when bytes wait, signal
// line activity and let the link handle one frame (or one stray byte).
void WatchLine(DriverInstance *instance) {
  platform::Handle port = instance->port.load();
  if (port == nullptr) {
    // No port open: nothing to read until a port request opens one.
    PauseUnlessStopping(instance, InputWaitMs());
    return;
  }
  int ready = platform::SerialWaitInput(port, InputWaitMs());
  if (ready == 0) return;
  uint32_t waiting = 0;
  if (ready < 0 || !platform::SerialClearError(port, &waiting)) {
    // A closed handle or a hung-up device: pause instead of asking again at once.
    PauseUnlessStopping(instance, InputWaitMs());
    return;
  }
  // Nothing waiting after all: a send's purge took the bytes meanwhile.
  if (waiting == 0) return;
  NoteLineActivity(instance);
  ReceiveFrame(instance);
}

}  // namespace

uint32_t UnsolicitedThread(void *arg) {
  auto *instance = static_cast<DriverInstance *>(arg);
  err(32, "RuzEV9> : Start Unsoliceted Thread");
  PauseUnlessStopping(instance, kUnsolicitedStartPauseMs);
  unsigned char buffer[24];
  while ((TovWaitMsg(instance->clientId, buffer, 1) & 0xFFFF) != 0 && !Stopping(instance)) {
    WatchLine(instance);
  }
  platform::Sleep(kUnregisterPauseMs);
  TovRmClient(instance->clientId);
  err(32, "RuzEV9> : UNSOL_Thread ShutDown !");
  return 0;
}

void SetCommOk(DriverInstance *instance, int32_t value) {
  instance->commOk.store(value);
  RuntimeState *runtime = instance->runtime;
  if (runtime == nullptr || runtime->commOkEvent == nullptr) return;
  if (value == 1) {
    platform::SetEvent(runtime->commOkEvent);
  } else {
    platform::ResetEvent(runtime->commOkEvent);
  }
}

bool MarkLineLost(DriverInstance *instance) {
  int32_t seen = kGateResetNone;
  if (!instance->gateResetPending.compare_exchange_strong(seen, kGateResetPending) &&
      seen == kLineActivitySeen) {
    // Bytes came after our last look; this is that look.
    instance->gateResetPending.compare_exchange_strong(seen, kGateResetNone);
    return false;
  }
  SetCommOk(instance, 0);
  instance->pollPending.store(1);
  instance->pollTimerArmed.store(1);
  ClearPollTypeIndexes(instance);
  ClearSectorTypeIndexes(instance);
  return true;
}

void NoteLineActivity(DriverInstance *instance) {
  RuntimeState *runtime = instance->runtime;
  if (runtime != nullptr) runtime->lineActivityMs.store(platform::NowMs());
  if (instance->gateResetPending.exchange(kLineActivitySeen) == kGateResetPending) {
    ResetAllBitGates(instance);
  }
  if (instance->commEvent != nullptr && (runtime == nullptr || runtime->activityWanted.load())) {
    platform::SetEvent(instance->commEvent);
  }
}

uint32_t PollingThread(void *arg) {
  auto *instance = static_cast<DriverInstance *>(arg);
  const uint64_t pollingTimeMs = static_cast<uint64_t>(std::max(instance->pollingTime, 0)) * 1000u;
  // While a cycle is due, the time its first step is posted. The line is
  // watched meanwhile: a loss cancels the start, and the line's return arms
  // it anew.
  bool startDue = false;
  uint64_t startAtMs = 0;
  uint64_t lastActivityMs = platform::NowMs();
  // Activity goes on while a posted step waits in the comm thread's queue,
  // before that step can clear pollTimerArmed: it would arm one more start
  // after another. While a step of ours is not yet handled, activity only
  // keeps the line alive.
  bool stepOutstanding = false;
  RuntimeState *runtime = instance->runtime;
  while (!Stopping(instance)) {
    const uint64_t lostAtMs = lastActivityMs + kLineLostAfterMs;
    const uint64_t wakeAtMs = startDue ? std::min(lostAtMs, startAtMs) : lostAtMs;
    const uint64_t now = platform::NowMs();
    // The next bytes matter at once while the line counts as lost or a
    // cycle start waits for them (see NoteLineActivity).
    const bool wanted =
        instance->commOk.load() != 1 || (!startDue && instance->pollTimerArmed.load() != 0);
    if (runtime != nullptr) runtime->activityWanted.store(wanted);
    uint32_t waited = platform::kWaitSignaled;
    // Bytes the line watch marked before it could see that they are wanted
    // are looked at now, not at the deadline.
    if (!wanted || instance->gateResetPending.load() != kLineActivitySeen) {
      waited = platform::WaitEvent(instance->commEvent,
                                   static_cast<uint32_t>(wakeAtMs > now ? wakeAtMs - now : 0));
    }
    if (Stopping(instance)) break;
    const uint64_t at = platform::NowMs();
    // Bytes marked without the event (the line was up and no start armed):
    // their time moves the deadline, as their events would have.
    if (waited == platform::kWaitTimeout &&
        instance->gateResetPending.load() == kLineActivitySeen) {
      waited = platform::kWaitSignaled;
    }

    if (waited == platform::kWaitSignaled) {
      int32_t seen = kLineActivitySeen;
      instance->gateResetPending.compare_exchange_strong(seen, kGateResetNone);
      // The mark first, then the time: the time is then that of the last
      // bytes marked, or later.
      const uint64_t bytesAtMs = runtime != nullptr ? runtime->lineActivityMs.load() : 0;
      lastActivityMs = std::max(bytesAtMs, lastActivityMs);
      if (stepOutstanding &&
          platform::WaitEvent(instance->pollEvent, 0) == platform::kWaitSignaled) {
        stepOutstanding = false;
      }
      const int32_t armed = instance->pollTimerArmed.load();
      SetCommOk(instance, 1);
      if (armed == 1 && !stepOutstanding && !startDue) {
        startDue = true;
        startAtMs = at + pollingTimeMs;
      }
      continue;
    }

    if (waited == platform::kWaitFailed || at >= lostAtMs) {
      if (MarkLineLost(instance)) startDue = false;
      lastActivityMs = at;
      if (waited == platform::kWaitFailed) PauseUnlessStopping(instance, kLineLostAfterMs);
      continue;
    }

    if (startDue && at >= startAtMs) {
      startDue = false;
      // Only a step handled after this post counts (cold start sets the event too).
      platform::ResetEvent(instance->pollEvent);
      stepOutstanding = PostToCommThread(instance, MSG_POLL_STEP, 0, 0);
    }
  }
  return 0;
}

uint32_t CommThread(void *arg) {
  auto *instance = static_cast<DriverInstance *>(arg);
  err(32, "RuzEV9> : Start COMM Thread");
  platform::EnsureMessageQueue();
  platform::SetEvent(instance->commReadyEvent);
  RuntimeState *runtime = instance->runtime;
  for (;;) {
    // While the line is lost, posted steps stay queued.
    while (instance->commOk.load() != 1 && !Stopping(instance)) {
      platform::WaitEvent(runtime->commOkEvent, kCommOkRecheckMs);
    }
    if (Stopping(instance)) break;
    platform::ThreadMessage message{};
    if (platform::GetThreadMessage(&message) != 1) continue;
    if (message.message == MSG_STOP_COMM_THREAD || Stopping(instance)) break;
    HandleThreadMessage(instance, message.message, message.wParam, message.lParam);
  }
  return 0;
}

void HandleThreadMessage(DriverInstance *instance, uint32_t message, uintptr_t wParam, intptr_t) {
  switch (message) {
    case MSG_POLL_STEP:
      // The bit gates were reset when the line came to life (NoteLineActivity).
      if (instance->pollPending.load() == 1) PollStep(instance);
      // Tells the polling thread that pollTimerArmed now shows this step's outcome.
      if (instance->pollEvent != nullptr) platform::SetEvent(instance->pollEvent);
      break;
    case MSG_R0086_REQUEST:
      RequestR0086(instance, static_cast<int>(wParam));
      break;
    case MSG_SECTOR_STEP:
      SectorStep(instance, static_cast<int>(wParam));
      break;
    default:
      break;
  }
}

void RequestR0086(DriverInstance *instance, int stationIndex) {
  if (stationIndex < 0 || stationIndex >= instance->stationCount) return;
  char text[14];
  std::memcpy(text, "Z", 1);
  std::memcpy(text + 1, instance->stations[stationIndex].address, 3);
  std::memcpy(text + 4, "0000R0086", 10);
  // Under the lock, so it never shares the line or the ACK Event with a gate
  // write's sequence.
  platform::LockGuard guard(&instance->lock);
  SendTelegramText(instance, text);
}

void PollStep(DriverInstance *instance) {
  // A telegram being received does not stop the step: its handshake waits
  // for the reception to end, so the cycle never stalls on one.
  const int count = instance->stationCount;
  if (count == 0) return;
  instance->pollTimerArmed.store(0);
  if (instance->pollIndex < 0 || instance->pollIndex > count) instance->pollIndex = 0;

  if (instance->pollIndex < count) {
    const int index = instance->pollIndex;
    StationRecord &station = instance->stations[index];
    if (station.pollEnabled.load() == 0) {
      instance->pollIndex += 1;
    } else {
      int typeIndex = station.pollTypeIndex.load();
      if (typeIndex < 0 || typeIndex >= station.typeCount) {
        // Only a lost race with the line watch's clearing can leave it here.
        typeIndex = 0;
        station.pollTypeIndex.store(0);
      }
      const char letter = station.telegramTypes[typeIndex];
      if (PollStationType(instance, instance->stationAddresses[index], index, letter) == 1) {
        const int before = station.pollTypeIndex.fetch_add(1);
        if (before == station.typeCount - 1) instance->pollIndex += 1;
      }
    }
  }

  if (instance->pollIndex >= count) {
    instance->pollIndex = 0;
    ClearPollTypeIndexes(instance);
    instance->pollPending.store(0);
    return;
  }
  PostToCommThread(instance, MSG_POLL_STEP, 0, 0);
}

void SectorStep(DriverInstance *instance, int stationIndex) {
  if (stationIndex < 0 || stationIndex >= instance->stationCount) return;
  StationRecord &station = instance->stations[stationIndex];
  const int typeIndex = station.sectorTypeIndex.load();
  const bool inRange = typeIndex >= 0 && typeIndex < station.typeCount;
  if (inRange) {
    const char letter = station.telegramTypes[typeIndex];
    // The host's puts go without the lock: a host thread may hold a lock of
    // the host's own while it waits for ours in a gate write.
    ResetStationTypeGates(instance, stationIndex, letter);
    if (PollStationType(instance, station.address, stationIndex, letter) == 1) {
      station.sectorTypeIndex.fetch_add(1);
    }
  }
  {
    // A gate write's handshake may hold the line now; its linkBusy stays.
    platform::LockGuard guard(&instance->lock);
    instance->linkBusy.store(0);
  }
  if (!inRange) {
    // The closing step (an index past the last type also ends it, so a
    // stray value can never keep the chain going).
    station.sectorTypeIndex.store(0);
    return;
  }
  PostToCommThread(instance, MSG_SECTOR_STEP, static_cast<uintptr_t>(stationIndex), 0);
}

void ResetAllBitGates(DriverInstance *instance) {
  if (instance->bitGates == nullptr) return;
  for (uint32_t gateId : instance->bitGates->Ids()) PutZero(instance, gateId);
}

void ResetStationTypeGates(DriverInstance *instance, int stationIndex, char typeLetter) {
  if (instance->bitGates == nullptr) return;
  char key[4] = {typeLetter, 0, 0, 0};
  std::memcpy(key + 1, instance->stations[stationIndex].address, 3);
  // The first four characters as a C string compares them: a key cut short by
  // a zero matches only an address that ends there too.
  std::size_t keyLength = 0;
  while (keyLength < sizeof key && key[keyLength] != '\0') ++keyLength;
  const std::vector<uint32_t> gates = instance->bitGates->IdsWithPrefix(
      std::string_view(key, keyLength), [keyLength](std::string_view address) {
        return keyLength == sizeof key || address.size() == keyLength;
      });
  for (uint32_t gateId : gates) PutZero(instance, gateId);
}

void ClearPollTypeIndexes(DriverInstance *instance) {
  for (int i = 0; i < instance->stationCount; ++i) instance->stations[i].pollTypeIndex.store(0);
}

void ClearSectorTypeIndexes(DriverInstance *instance) {
  for (int i = 0; i < instance->stationCount; ++i) instance->stations[i].sectorTypeIndex.store(0);
}

}  // namespace tarvo
