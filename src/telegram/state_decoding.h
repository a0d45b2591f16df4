// Alarm state decoding: the state number that a W telegram gives its sensor
// and a Z telegram its station (or the gateway), 0 meaning "no state".
//
// Every text argument points at the 13 characters of a telegram text; only
// those 13 are read, no terminator is needed.
#pragma once

#include <cstdint>
#include <optional>

#include "instance/instance.h"

namespace tarvo {

// Positions inside the 13-character telegram text.
constexpr int kTextTypeLetter = 0;
constexpr int kTextStation = 1;      // three digits
constexpr int kTextSensorField = 4;  // four characters
constexpr int kTextCode = 8;         // code letter and four hexadecimal digits
constexpr int kTextV1 = 9;
constexpr int kTextV2 = 11;
constexpr int kStationDigits = 3;
constexpr int kCodeLength = 5;

// Whether the five characters of the message code are exactly code.
bool CodeIs(const char *text, const char *code);

// Reads a state field the way a "%2X" conversion does: one or two
// hexadecimal digits of either case, stopping at the first other character.
// A field that does not start with a hexadecimal digit has no value.
std::optional<uint8_t> ReadHexByte(const char *field);

// The index of the first declared station whose address is the three
// characters at address, or -1.
int FindStation(const DriverInstance *instance, const char *address);

// The W table on V2, overridden by the five texts of positions 9-12: 0 to 6.
int DecodeWState(const char *text);

// The M or N/Q/U table on V1 and V2: 0 to 3. "M4446" and "M443C" also take
// the station out of the poll cycle or bring it back with a sector poll,
// posting the matching work to the comm thread.
int DecodeZState(DriverInstance *instance, const char *text);

// Code letter 'M': 0 to 3.
int MTableState(uint16_t v1, uint16_t v2);
// Code letters 'N', 'Q' and 'U': 0 to 3; any other letter gives 0.
int NquTableState(char letter, uint16_t v1, uint16_t v2);

}  // namespace tarvo
