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
// checks: short enough that the host's stop request is seen promptly, long
// enough that an idle line costs nothing.
constexpr uint32_t kInputWaitMs = 50;
constexpr std::size_t kWorkerStackSize = 0x8000;

// Internal message that ends the comm thread's loop at shutdown; outside the
// driver's step messages.
constexpr uint32_t MSG_STOP_COMM_THREAD = 2047;

// Thread procedures; each takes the DriverInstance.
uint32_t UnsolicitedThread(void *instance);
uint32_t CommThread(void *instance);
uint32_t PollingThread(void *instance);

// The line watch's single source of commOk: stores the flag and wakes (or
// parks) the comm thread accordingly.
void SetCommOk(DriverInstance *instance, int32_t value);
// What the polling thread does after 5000 ms without input.
void MarkLineLost(DriverInstance *instance);

void HandleThreadMessage(DriverInstance *instance, uint32_t message, uintptr_t wParam,
                         intptr_t lParam);
// Called with the lock held.
void PollStep(DriverInstance *instance);
void SectorStep(DriverInstance *instance, int stationIndex);
// Sends Z + the station's address + "0000R0086" under the lock.
void RequestR0086(DriverInstance *instance, int stationIndex);

void ResetAllBitGates(DriverInstance *instance);
void ResetStationTypeGates(DriverInstance *instance, int stationIndex, char typeLetter);
void ClearPollTypeIndexes(DriverInstance *instance);
void ClearSectorTypeIndexes(DriverInstance *instance);

}  // namespace tarvo
