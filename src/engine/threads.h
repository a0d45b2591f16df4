// The instance's three worker threads and the comm thread's steps.
//
// The unsolicited thread watches the line and hands every frame to the link;
// the polling thread decides from the line's activity whether it is alive and
// when a poll cycle is due; the comm thread runs the poll cycle, the sector
// polls and the R0086 requests, one step per thread message.
#pragma once

#include <cstdint>

#include "instance/instance.h"

namespace tarvo {

// Fixed timings of the threads.
constexpr uint32_t kUnsolicitedStartPauseMs = 1000;
constexpr uint32_t kUnregisterPauseMs = 1000;
constexpr uint32_t kLineLostAfterMs = 5000;
// The unsolicited thread's bounded wait for input between two host message
// checks. Bytes end the wait the moment they come; only the host's stop has
// to wait for it, so it is as long as a prompt stop allows (seen within
// 300 ms): an idle instance wakes under four times a second.
constexpr uint32_t kInputWaitMs = 280;
constexpr std::size_t kWorkerStackSize = 0x8000;

// Internal message that ends the comm thread's loop at shutdown; outside the
// driver's step messages.
constexpr uint32_t MSG_STOP_COMM_THREAD = 2047;

// Thread procedures; each takes the DriverInstance.
uint32_t UnsolicitedThread(void *instance);
uint32_t CommThread(void *instance);
uint32_t PollingThread(void *instance);

// gateResetPending: 1 while a reset of all bit gates waits for the line's
// next activity (armed by cold start and by a lost line). The unsolicited
// thread swaps in kLineActivitySeen each time it finds bytes, and does the
// reset when it swapped out 1, before it hands those bytes to the link. The
// polling thread takes the mark back to 0 when it sees the COMM Event, and
// arms the reset only from 0: bytes found after its last look, whose COMM
// Event it has not seen yet, keep the line alive instead. So no telegram is
// ever analysed before a reset that was armed for the silence it ended.
constexpr int32_t kGateResetNone = 0;
constexpr int32_t kGateResetPending = 1;
constexpr int32_t kLineActivitySeen = 2;

// The line watch's single source of commOk: stores the flag and wakes (or
// parks) the comm thread accordingly.
void SetCommOk(DriverInstance *instance, int32_t value);
// What the polling thread does after 5000 ms without a COMM Event: the line
// is lost, a cycle and the reset of the bit gates are armed. False (nothing
// changed) when bytes were found meanwhile whose COMM Event is still to come.
bool MarkLineLost(DriverInstance *instance);
// What the unsolicited thread does each time it finds bytes waiting, before
// it reads them, and the receive side for every whole telegram: notes the
// time, marks the activity, does a pending reset of the bit gates, and sets
// the COMM Event when the polling thread has something to do with it at once
// (RuntimeState::activityWanted).
//
// That is while the line counts as lost (commOk not 1: it comes back now) and
// while a poll cycle start is armed but not yet timed (its pause starts now).
// Otherwise the event would only move the line's 5000 ms deadline, so the
// polling thread is left asleep: at the deadline it finds the mark and the
// time and moves the deadline to 5000 ms after the last bytes, as the events
// would have done. The polling thread stores whether it wants the event and
// then looks for the mark before it waits; the line watch stores the mark and
// then looks whether the event is wanted. One of the two always sees the
// other's store, so bytes that meet the line's loss are never left for the
// deadline.
void NoteLineActivity(DriverInstance *instance);

void HandleThreadMessage(DriverInstance *instance, uint32_t message, uintptr_t wParam,
                         intptr_t lParam);
// Comm thread only. Neither holds the lock as a whole: each handshake on the
// line takes it (PollStationType), the reply waits and the gate puts do not.
void PollStep(DriverInstance *instance);
void SectorStep(DriverInstance *instance, int stationIndex);
// Sends Z + the station's address + "0000R0086" under the lock.
void RequestR0086(DriverInstance *instance, int stationIndex);

void ResetAllBitGates(DriverInstance *instance);
void ResetStationTypeGates(DriverInstance *instance, int stationIndex, char typeLetter);
void ClearPollTypeIndexes(DriverInstance *instance);
void ClearSectorTypeIndexes(DriverInstance *instance);

}  // namespace tarvo
