// The host's gate requests: declaring a gate (REQ_DECLARE_GATE), writing the
// "TIME" gate or a command gate (REQ_WRITE_GATE) and reading "COMM"
// (REQ_READ_GATE). Each takes the request record and returns 0, 1 or 2.
//
// A block whose cold start did not complete is never touched: its maps, lock
// and port may not exist, so every request answers 1 on it. Null parameter,
// address and value pointers are refused with 1 as well.
#pragma once

#include <cstdint>

#include "dizuvor9.h"

namespace tarvo {

// Returned by LowestSetBit for a value without any bit set.
constexpr int kNoBitSet = 100;

// The number (0 to 15) of the lowest set bit, bit 0 the least significant; 100
// when no bit is set.
int LowestSetBit(uint16_t value);

// REQ_DECLARE_GATE: 0 accepted, 1 rejected (the parameter block unchanged).
int DeclareGate(DriverRequest *request);
// REQ_WRITE_GATE: 0 when the gateway took the telegram, 1 when nothing was
// sent, 2 when the gateway did not acknowledge it.
int WriteGate(DriverRequest *request);
// REQ_READ_GATE: "COMM" only; 0 line up, 2 line down, 1 any other gate.
int ReadGate(DriverRequest *request);

}  // namespace tarvo
