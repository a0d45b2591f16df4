/*
 * Decides which address kind a gate's address string names and splits bit addresses into prefix
 * and section name. ClassifyAddress tries the fixed names, then a declared station, then a bit
 * address, then a sensor address, and the first match wins. BitAddressKind looks up the section
 * name in the M-section and C-section maps of the instance.
 */
#include "gates/gate_address.h"

#include <algorithm>
#include <cstring>

#include "config/maps.h"

namespace tarvo {

namespace {

// The only characters accepted at position 0 of a bit-address prefix.
constexpr std::string_view kBitTypeLetters = "GKLPSTWZ";
constexpr std::size_t kStationDigits = 3;
constexpr std::size_t kSensorAddressLength = 7;

// ASCII classes only: the host's locale must not change what an address means.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool NamesDeclaredStation(const DriverInstance &instance, std::string_view address) {
  if (address.size() < kStationDigits) return false;
  // Clamped so the loop never reads past kMaxStations entries, whatever stationCount holds.
  const int count = std::min<int>(instance.stationCount, kMaxStations);
  for (int i = 0; i < count; ++i) {
    // Only the first three characters are compared, so any longer address that starts with a
    // declared station's digits counts as that station.
    if (std::memcmp(address.data(), instance.stationAddresses[i], kStationDigits) == 0) return true;
  }
  return false;
}

bool IsSensorAddress(std::string_view address) {
  return address.size() == kSensorAddressLength &&
         std::all_of(address.begin(), address.end(), IsDigit);
}

}  // namespace

bool HasBitAddressPrefix(std::string_view address) {
  if (address.size() < kBitAddressPrefixLength) return false;
  if (kBitTypeLetters.find(address[0]) == std::string_view::npos) return false;
  // Positions 1 to 3 must be decimal and 4 to 7 hexadecimal: "G012A0f3" passes, while "G01xA0f3"
  // fails at position 3.
  for (std::size_t i = 1; i <= kStationDigits; ++i) {
    if (!IsDigit(address[i])) return false;
  }
  for (std::size_t i = kStationDigits + 1; i < kBitAddressPrefixLength; ++i) {
    if (!IsHexDigit(address[i])) return false;
  }
  return true;
}

std::string_view SectionNameOf(std::string_view address) {
  if (address.size() < kBitAddressPrefixLength) return {};
  return address.substr(kBitAddressPrefixLength);
}

std::optional<int32_t> BitAddressKind(const DriverInstance &instance, std::string_view address) {
  if (!HasBitAddressPrefix(address)) return std::nullopt;
  const std::string_view section = SectionNameOf(address);
  if (instance.mSections != nullptr &&
      instance.mSections->find(section) != instance.mSections->end()) {
    // Only M-section addresses have this length limit; a C-section address of any length still
    // classifies.
    if (address.size() > TextString::kMaxLength) return std::nullopt;
    return KIND_BIT;
  }
  if (instance.cSections != nullptr &&
      instance.cSections->find(section) != instance.cSections->end()) {
    return KIND_COMMAND;
  }
  return std::nullopt;
}

std::optional<int32_t> ClassifyAddress(const DriverInstance &instance, std::string_view address,
                                       int32_t gateType) {
  if (address == "COMM") return KIND_COMM;
  if (address == "CBUS") return KIND_CBUS;
  if (address == "TIME" && gateType == kGateTypeText) return KIND_TIME;
  // Tried before the sensor form: with station "012" declared, "0123456" becomes KIND_STATION, not
  // KIND_SENSOR.
  if (NamesDeclaredStation(instance, address)) return KIND_STATION;
  if (std::optional<int32_t> kind = BitAddressKind(instance, address)) return kind;
  if (IsSensorAddress(address)) return KIND_SENSOR;
  return std::nullopt;
}

}  // namespace tarvo
