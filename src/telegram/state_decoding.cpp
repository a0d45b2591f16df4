/*
 * Turns the state fields of a 13-character telegram text into a state number by table look-up. W
 * telegrams look up V2 in one table, then let whole four-character texts at positions 9-12
 * override the result. Z telegrams read V1 and V2 as hexadecimal bytes and choose the M table or
 * the N/Q/U table by the code letter. DecodeZState also changes a station's poll flag and posts
 * work to the comm thread for two codes, so its effects go beyond its return value.
 */
#include "telegram/state_decoding.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "engine/messages.h"

namespace tarvo {

namespace {

// A handful of V1 values that share one row of a table.
struct ByteSet {
  constexpr ByteSet(std::initializer_list<uint8_t> list) {
    for (uint8_t value : list) values[count++] = value;
  }
  // Takes a 16-bit value, so a value above 255 never matches a stored byte.
  constexpr bool Contains(uint16_t value) const {
    for (int i = 0; i < count; ++i) {
      if (values[i] == value) return true;
    }
    return false;
  }
  uint8_t values[6] = {};
  int count = 0;
};

struct WRow {
  uint8_t v2;
  int state;
};
// The whole table is scanned, so if two rows shared a V2 the later one would win. A V2 missing
// from the table leaves state 0.
constexpr WRow kWTable[] = {
    {0x01, 4}, {0x0B, 1}, {0x4F, 1}, {0x46, 2}, {0x47, 2},
    {0x55, 2}, {0x62, 2}, {0x56, 3}, {0x57, 6}, {0x81, 5},
};

// Whole texts at positions 9-12 whose state replaces the table's.
struct WTextRow {
  char text[5];
  int state;
};
// Compared byte for byte with the text as written, so a lower-case hexadecimal text never matches
// an override.
constexpr WTextRow kWTextOverrides[] = {
    {"643C", 1}, {"3A3A", 2}, {"633A", 3}, {"0500", 4}, {"0600", 5},
};

struct MRow {
  ByteSet v1;
  uint8_t v2;
  int state;
};
// Rows are tried in order and the first match returns. A row's v1 set lets two V1 values share one
// V2 and one state.
constexpr MRow kMTable[] = {
    {{0x38, 0x44}, 0x3C, 1},  // M383C, M443C
    {{0x38, 0x44}, 0x46, 2},  // M3846, M4446
    {{0x39}, 0x00, 1},        // M3900
    {{0x3A}, 0x3B, 1},        // M3A3B
    {{0x3A}, 0x3A, 2},        // M3A3A
    {{0x3B}, 0x4D, 1},        // M3B4D
    {{0x3B}, 0x4F, 2},        // M3B4F
    {{0x3C}, 0x3C, 1},        // M3C3C
    {{0x3C}, 0x3D, 2},        // M3C3D
    {{0x3C}, 0x46, 2},        // M3C46
    {{0x5C}, 0x3B, 1},        // M5C3B
    {{0x5C}, 0x00, 2},        // M5C00
    {{0x63}, 0x3B, 1},        // M633B
    {{0x63}, 0x3A, 3},        // M633A
};

struct NquRow {
  ByteSet v1;
  uint8_t v2;
  int stateN;
  int stateQ;
  int stateU;
};
// The first row whose V1 set and V2 both match decides, even when its state for the given letter
// is 0.
constexpr NquRow kNquTable[] = {
    {{0x33, 0x34, 0x36, 0x38, 0x3C, 0x4C}, 0x3C, 1, 0, 0},
    {{0x33, 0x34, 0x36, 0x38, 0x3C, 0x4C}, 0x46, 0, 2, 2},
    {{0x3C}, 0x3D, 0, 2, 2},
    {{0x36}, 0x56, 0, 3, 0},
};

constexpr char kCodeOutOfPoll[] = "M4446";
constexpr char kCodeBackToPoll[] = "M443C";

std::optional<uint8_t> HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return std::nullopt;
}

}  // namespace

bool CodeIs(const char *text, const char *code) {
  return std::memcmp(text + kTextCode, code, kCodeLength) == 0;
}

// Example: "4F" gives 0x4F; "4G" stops at G and gives 0x04; "G4" gives no value.
std::optional<uint8_t> ReadHexByte(const char *field) {
  std::optional<uint8_t> high = HexDigit(field[0]);
  if (!high) return std::nullopt;
  std::optional<uint8_t> low = HexDigit(field[1]);
  if (!low) return high;
  return static_cast<uint8_t>(*high * 16 + *low);
}

// With duplicate addresses the lowest index wins; a stationCount of 0 or below gives -1.
int FindStation(const DriverInstance *instance, const char *address) {
  // The table holds kMaxStations entries whatever the count word claims.
  const int count = std::min<int>(instance->stationCount, kMaxStations);
  for (int index = 0; index < count; ++index) {
    if (std::memcmp(instance->stations[index].address, address, kStationDigits) == 0) {
      return index;
    }
  }
  return -1;
}

// Both loops always run in full, so an override beats the table, and it still applies when V2 does
// not read as hex. Example: positions 9-12 "3A3A" read V2 as 0x3A, which the table lacks, and the
// override then gives 2.
int DecodeWState(const char *text) {
  int state = 0;
  if (std::optional<uint8_t> v2 = ReadHexByte(text + kTextV2)) {
    for (const WRow &row : kWTable) {
      if (row.v2 == *v2) state = row.state;
    }
  }
  for (const WTextRow &row : kWTextOverrides) {
    if (std::memcmp(text + kTextV1, row.text, 4) == 0) state = row.state;
  }
  return state;
}

int MTableState(uint16_t v1, uint16_t v2) {
  for (const MRow &row : kMTable) {
    if (row.v1.Contains(v1) && row.v2 == v2) return row.state;
  }
  return 0;
}

int NquTableState(char letter, uint16_t v1, uint16_t v2) {
  for (const NquRow &row : kNquTable) {
    if (!row.v1.Contains(v1) || row.v2 != v2) continue;
    switch (letter) {
      case 'N':
        return row.stateN;
      case 'Q':
        return row.stateQ;
      case 'U':
        return row.stateU;
      default:
        return 0;
    }
  }
  return 0;
}

// Example: "M3A3B" has code letter M, V1 0x3A and V2 0x3B, so the M table gives 1. The poll codes
// below are checked whether or not the fields read.
int DecodeZState(DriverInstance *instance, const char *text) {
  int state = 0;
  const std::optional<uint8_t> v1 = ReadHexByte(text + kTextV1);
  const std::optional<uint8_t> v2 = ReadHexByte(text + kTextV2);
  // A state field that is no number carries no state.
  if (v1 && v2) {
    const char letter = text[kTextCode];
    if (letter == 'M') {
      state = MTableState(*v1, *v2);
    } else if (letter == 'N' || letter == 'Q' || letter == 'U') {
      state = NquTableState(letter, *v1, *v2);
    }
  }

  // "M4446" reads as V1 0x44 and V2 0x46, so it also gets state 2 from the M table, and "M443C"
  // gets 1.
  if (CodeIs(text, kCodeOutOfPoll)) {
    const int station = FindStation(instance, text + kTextStation);
    if (station >= 0) {
      // The request goes out even when the station was already out of the cycle.
      PostToCommThread(instance, MSG_R0086_REQUEST, static_cast<uintptr_t>(station), 0);
      instance->stations[station].pollEnabled.store(0);
    }
  } else if (CodeIs(text, kCodeBackToPoll)) {
    const int station = FindStation(instance, text + kTextStation);
    // Only a station out of the cycle is brought back, so a repeated "M443C" posts no second
    // sector step.
    if (station >= 0 && instance->stations[station].pollEnabled.load() == 0) {
      StationRecord &record = instance->stations[station];
      // Both fields are in place before the comm thread can take the first sector step.
      record.pollEnabled.store(1);
      record.sectorTypeIndex.store(0);
      PostToCommThread(instance, MSG_SECTOR_STEP, static_cast<uintptr_t>(station), 0);
    }
  }
  return state;
}

}  // namespace tarvo
