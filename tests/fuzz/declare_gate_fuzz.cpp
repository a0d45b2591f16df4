// Gate declarations with arbitrary addresses, gate types and ids. The input is
// a list of declarations, one a line: the first byte picks the gate type, the
// second the gate id, and the rest of the line (up to a zero byte, as the host
// passes a C string) is the address; the line "\xFF" alone declares without an
// address. Every answer is 0 or 1, out fields are written only with 0, the
// kind is one of the KIND_* values and fits the address, and only bit gates
// enter the bit-gate map, each with its first address.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "declare_bench.h"
#include "fuzz_support.h"

namespace {

constexpr int32_t kGateTypes[] = {0, 5, 7, 0, 5, 7, -1, 1, 2, 4, 6, 8, 67, INT_MIN, INT_MAX};

uint32_t GateIdOf(uint8_t pick) {
  if (pick == 0xFF) return 0xFFFFFFFFu;
  if (pick == 0xFE) return 0x80000000u;
  return pick % (robust::kHostGates + 6);  // 0, the host's gates and a few beyond
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  robust::DeclareBench bench;
  robust::Findings findings;
  std::string shown = "(address | type | id, the last one failed)\n";
  std::size_t at = 0;
  while (at < input.size() && findings.Empty()) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(at, end - at);
    at = end + 1;
    if (line.size() < 2) {
      if (line == "\xFF") bench.DeclareAndCheck({}, true, 1, 0, &findings, &shown);
      continue;
    }
    const int32_t gateType = kGateTypes[static_cast<uint8_t>(line[0]) % std::size(kGateTypes)];
    const uint32_t gateId = GateIdOf(static_cast<uint8_t>(line[1]));
    std::string address(line.substr(2));
    address = address.substr(0, address.find('\0'));
    tovpro::ClearCapturedLog();
    bench.DeclareAndCheck(address, false, gateId, gateType, &findings, &shown);
  }
  fuzz::FailOn(findings, shown);
  return 0;
}
