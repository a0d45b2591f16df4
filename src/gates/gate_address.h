// Gate address strings: which of the seven address kinds a string names, and
// the parts of a bit address. Pure functions over the instance's station list
// and configuration maps; nothing here writes to the instance or the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "instance/instance.h"

namespace tarvo {

// A bit address starts with a type letter, a three-digit station address and
// four hexadecimal digits: the same eight characters a received telegram text
// starts with. The section name follows.
constexpr std::size_t kBitAddressPrefixLength = 8;

// The host gate types the driver accepts: a 16-bit value, a 32-bit value, and
// the text gate that alone may carry "TIME".
constexpr int32_t kGateType16 = 0;
constexpr int32_t kGateType32 = 5;
constexpr int32_t kGateTypeText = 7;

// Whether the address starts with a well-formed bit-address prefix.
bool HasBitAddressPrefix(std::string_view address);

// The section name of a bit address (everything after the prefix); empty when
// the address is too short to have one.
std::string_view SectionNameOf(std::string_view address);

// KIND_BIT when the address is a bit address naming an M-section, KIND_COMMAND
// when it names a C-section, nothing otherwise. Missing maps count as empty. A
// bit gate whose whole address cannot be kept in the bit-gate map is not a bit
// address: it could never be found again by the gate resets.
std::optional<int32_t> BitAddressKind(const DriverInstance &instance, std::string_view address);

// The address kind of a gate with this address and host gate type, trying the
// forms in their fixed order (the first match wins); nothing when no form
// matches.
std::optional<int32_t> ClassifyAddress(const DriverInstance &instance, std::string_view address,
                                       int32_t gateType);

}  // namespace tarvo
