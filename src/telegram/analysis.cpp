#include "telegram/analysis.h"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/maps.h"
#include "engine/threads.h"
#include "link/iso1745.h"
#include "telegram/state_decoding.h"

namespace tarvo {

namespace {

constexpr int kLogTrace = 8;
constexpr char kAnalysisTrace[] = "RUZEV9>Analysis Message  %s  .";

// The host's value kinds for reading and writing a gate.
constexpr int kGateReadKind = 11;
constexpr int kGateWriteKind = 2;

constexpr char kCodePollReplyN[] = "N533B";
constexpr char kCodePollReplyM[] = "M533B";
constexpr char kCodeZoneReset[] = "M0085";
constexpr char kGatewayGate[] = "CBUS";
constexpr std::string_view kZoneSectionMark = "ZoneM";

// Type letter, station and sensor field: the first part of every bit gate address.
constexpr int kBitAddressPrefix = 8;
// Type letter, station and zone field A: what a zone's bit gates share.
constexpr int kZonePrefix = 6;

bool HostOk(int result) {
  return (result & 0xFFFF) == 0;
}

bool FindGate(const DriverInstance *instance, const char *address, unsigned int *gateId) {
  return HostOk(
      TovGetGateIdByAddressStr(instance->clientId, instance->instanceNumber, address, gateId));
}

void PutGate(const DriverInstance *instance, unsigned int gateId, int32_t value) {
  TovPutGateVal(instance->clientId, gateId, kGateWriteKind, static_cast<double>(value), 0, 0);
}

// Host addresses never hold a zero byte. A text that carries one where an
// address is taken from (line noise can deliver it) names no gate: cut short
// at the zero, the address could be that of another gate, "COMM" among them.
bool NamesNoGate(const char *field, std::size_t length) {
  return std::memchr(field, '\0', length) != nullptr;
}

void WriteDirectState(DriverInstance *instance, const char *text) {
  int state = 0;
  char address[8] = {};
  std::size_t taken = 0;  // characters of the text the address is made of
  switch (text[kTextTypeLetter]) {
    case 'W':
      state = DecodeWState(text);
      taken = 7;
      std::memcpy(address, text + kTextStation, taken);
      break;
    case 'Z':
      // The gateway reports its own state with its own address.
      state = DecodeZState(instance, text);
      if (std::memcmp(text + kTextStation, instance->gatewayAddress, kStationDigits) == 0) {
        std::memcpy(address, kGatewayGate, sizeof kGatewayGate);
      } else {
        taken = kStationDigits;
        std::memcpy(address, text + kTextStation, taken);
      }
      break;
    default:
      return;
  }
  // 0 is "no state": a telegram never clears a sensor or station gate.
  if (state == 0 || NamesNoGate(text + kTextStation, taken)) return;
  unsigned int gateId = 0;
  if (FindGate(instance, address, &gateId)) PutGate(instance, gateId, state);
}

static_assert(SectionCodes::kCodeLength == kCodeLength);

// The index of the M-sections by code, from the bit configuration.
void IndexSections(const MSectionMap &sections, SectionCodes *index) {
  index->Start(&sections, sections.size());
  for (const auto &[name, codes] : sections) {
    index->AddSection(name.view());
    for (const auto &[code, entry] : codes) {
      index->AddUse(code.view(), entry.Mask(), entry.setsBits != 0);
    }
  }
}

void ApplyMSections(DriverInstance *instance, const char *text) {
  if (instance->mSections == nullptr || NamesNoGate(text, kBitAddressPrefix)) return;
  RuntimeState *runtime = instance->runtime;
  const std::size_t sections = instance->mSections->size();
  // The host is asked for a section's gate only when the code would change
  // it: a section without the code, or with no bits for it, writes nothing
  // whether or not the gate exists, and the look-up has no effect of its own.
  // The running driver indexes its sections once; an instance without
  // runtime state indexes them for this telegram.
  SectionCodes alone;
  SectionCodes &index = runtime != nullptr ? runtime->sectionCodes : alone;
  if (!index.BuiltFor(instance->mSections, sections)) IndexSections(*instance->mSections, &index);
  const std::vector<SectionCodes::Use> *uses = index.Find(text + kTextCode);
  if (uses == nullptr) return;

  char address[kBitAddressPrefix + TextString::kCapacity] = {};
  std::memcpy(address, text, kBitAddressPrefix);
  // Sections whose gate the host said it does not hold under this prefix
  // (since the last declaration) are not asked for again.
  const uint64_t prefix = AbsentSectionGates::Key(text);
  const uint64_t declarations = runtime != nullptr ? runtime->declarations.load() : 0;
  std::vector<uint64_t> remembered;  // an instance without runtime state remembers nothing
  std::vector<uint64_t> &absent =
      runtime != nullptr ? runtime->absentSectionGates.Known(prefix, declarations, sections)
                         : (remembered.assign((sections + 63) / 64, 0), remembered);
  bool learnt = false;
  for (const SectionCodes::Use &use : *uses) {
    uint64_t &word = absent[use.section / 64];
    const uint64_t bit = uint64_t{1} << (use.section % 64);
    if ((word & bit) != 0) continue;
    const std::string_view name = index.Name(use.section);
    std::memcpy(address + kBitAddressPrefix, name.data(), name.size());
    address[kBitAddressPrefix + name.size()] = '\0';
    unsigned int gateId = 0;
    if (!FindGate(instance, address, &gateId)) {
      word |= bit;
      learnt = true;
      continue;
    }
    double read = 0.0;
    const bool readOk =
        HostOk(TovGetGateVal(instance->clientId, kGateReadKind, gateId, &read, 0, 0));
    const int32_t current = readOk ? GateValueToBits(read) : 0;
    PutGate(instance, gateId, BitGateValue(readOk, current, use.mask, use.setsBits));
  }
  if (learnt && runtime != nullptr) {
    runtime->absentSectionGates.Learn(prefix, declarations, sections);
  }
}

}  // namespace

int ZoneFieldsResettable(const char *fieldA, const char *fieldB) {
  if (fieldB[0] != '0' || fieldB[1] != '0') return 0;
  const char letter = fieldA[0];
  const char second = fieldA[1];
  if ((letter == 'A' && second == '1') || (letter == '0' && second == '0') ||
      (letter == 'E' && second == '2')) {
    return 1;
  }
  if ((letter == 'B' || letter == 'D') && second >= '0' && second <= '8') return 1;
  return 0;
}

int ZoneReset(DriverInstance *instance, const char *text) {
  if (!CodeIs(text, kCodeZoneReset)) return 0;
  const int station = FindStation(instance, text + kTextStation);
  if (station < 0 || instance->stations[station].panelType != 'C') return 0;
  if (!ZoneFieldsResettable(text + kTextSensorField, text + kTextSensorField + 2)) return 0;
  if (instance->bitGates == nullptr) return 0;

  // The zone's gates share their first six characters with the telegram.
  const std::vector<uint32_t> gates = instance->bitGates->IdsWithPrefix(
      std::string_view(text, kZonePrefix),
      [](std::string_view address) { return address.find(kZoneSectionMark) != address.npos; });
  for (uint32_t gateId : gates) PutGate(instance, gateId, 0);
  return gates.empty() ? 0 : 1;
}

int32_t GateValueToBits(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLowest = -2147483648.0;  // -2^31
  constexpr double kBeyond = 4294967296.0;   // 2^32
  const double whole = std::trunc(value);
  if (whole < kLowest) return INT32_MIN;
  if (whole >= kBeyond) return -1;
  if (whole < 0) return static_cast<int32_t>(whole);
  // Converting through the unsigned type keeps bit 31 of values from 2^31 up.
  return static_cast<int32_t>(static_cast<uint32_t>(whole));
}

int32_t BitGateValue(bool readOk, int32_t current, uint32_t mask, bool setsBits) {
  if (setsBits) return static_cast<int32_t>(mask);
  if (!readOk) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(current) & ~mask);
}

void Analyse(DriverInstance *instance, const char *text) {
  char shown[kTelegramTextLength + 1] = {};
  std::memcpy(shown, text, kTelegramTextLength);
  err(kLogTrace, kAnalysisTrace, shown);

  if (CodeIs(text, kCodePollReplyN) || CodeIs(text, kCodePollReplyM)) {
    const int station = FindStation(instance, text + kTextStation);
    if (station >= 0) SetReply(instance, station, text[kTextTypeLetter]);
    return;
  }
  WriteDirectState(instance, text);
  if (ZoneReset(instance, text) != 0) return;
  ApplyMSections(instance, text);
}

void HandleReceivedTelegram(DriverInstance *instance, const char *text) {
  if (instance == nullptr || text == nullptr) return;
  // The telegram's bytes are the line's activity too. With a long read
  // time-out they may have taken longer than the line watch's 5000 ms to come,
  // so the line may count as lost meanwhile: the reset of the bit gates armed
  // by that loss runs now, before the analysis, and never wipes what this
  // telegram sets.
  NoteLineActivity(instance);
  Analyse(instance, text);
}

}  // namespace tarvo
