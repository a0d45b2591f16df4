// The comm thread's messages: every step of the poll cycle, of a sector poll
// and every R0086 request reaches the comm thread as one of these.
#pragma once

#include <cstdint>

#include "instance/instance.h"

namespace tarvo {

constexpr uint32_t MSG_POLL_STEP = 2024;
constexpr uint32_t MSG_R0086_REQUEST = 2025;  // wParam: station index
constexpr uint32_t MSG_SECTOR_STEP = 2026;    // wParam: station index

// Posts to the instance's comm thread (commThreadId); false when it has no
// queue. Callers do not look at the result: a lost step ends its chain.
bool PostToCommThread(DriverInstance *instance, uint32_t message, uintptr_t wParam,
                      intptr_t lParam);

}  // namespace tarvo
