// Telegram analysis: what a received information telegram means, and the
// gates and station fields it changes. Runs on the unsolicited thread for
// every telegram the gateway sends, poll replies included.
//
// Every text argument points at the 13 characters of a telegram text; only
// those 13 are read, no terminator is needed.
#pragma once

#include <cstdint>

#include "instance/instance.h"

namespace tarvo {

// Acts on one telegram: poll reply, sensor or station state, zone reset and
// the M-section bits, all through the host's gates.
void Analyse(DriverInstance *instance, const char *text);

// Puts the bit gates of a CZ10 zone back to 0 on an "M0085" telegram: 1 when
// at least one gate was put, else 0.
int ZoneReset(DriverInstance *instance, const char *text);

// Whether A (positions 4-5) and B (positions 6-7) name a zone that can be
// reset: 1 or 0. Each argument points at two characters.
int ZoneFieldsResettable(const char *fieldA, const char *fieldB);

// A gate value as the host gives it, truncated toward zero to the 32 bits of
// a bit field. NaN reads as 0. The range is [-2^31, 2^32): values from 2^31 up
// keep their bit pattern (bit 31 set), as a host that holds the field
// unsigned reports it; anything beyond is clamped to the nearest end
// (-2^31, or all 32 bits set).
int32_t GateValueToBits(double value);

// The value an M-section code leaves in its bit gate. A code that sets makes
// the gate exactly its mask; a code that clears removes its bits from what
// was read, or leaves 0 when nothing could be read.
int32_t BitGateValue(bool readOk, int32_t current, uint32_t mask, bool setsBits);

}  // namespace tarvo
