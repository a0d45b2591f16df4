// Gate writes with arbitrary addresses, kinds and values, through real
// handshakes with a gateway that acknowledges or keeps silent. The input is a
// list of writes, one a line: the first byte picks the kind, the second holds
// flags (bit 0: the gateway keeps silent; bit 1: no address pointer; bit 2:
// no value pointer), and the rest of the line is the address, a zero byte,
// and the value: for "TIME" the value string, for other kinds two bytes of
// the driver's word and two of the word before it. The write bench checks
// every answer against the rules of the two writable kinds.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "write_bench.h"

namespace {

constexpr int32_t kKinds[] = {KIND_COMMAND, KIND_TIME,   KIND_COMMAND, KIND_TIME,
                              KIND_BIT,     KIND_SENSOR, KIND_STATION, KIND_COMM,
                              KIND_CBUS,    -1,          0x7FFFFFFF};

uint16_t Word(const std::string &bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) -> uint16_t {
    return i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0;
  };
  return static_cast<uint16_t>(byte(at) | byte(at + 1) << 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  // The schedule's seed comes from the input too, so an input replays exactly.
  uint64_t seed = 1469598103934665603ULL;
  for (uint8_t byte : input) seed = (seed ^ byte) * 1099511628211ULL;
  robust::WriteBench bench(seed);
  robust::Findings findings;
  std::string shown = "(address | kind | value | words, the last one failed)\n";
  if (!bench.Ready()) findings.Expect(false, "the bench's line did not open");
  std::size_t at = 0;
  int writes = 0;
  // A silent gateway costs the driver its whole repeat cycle: a few writes
  // per input keep the executions fast.
  while (at < input.size() && findings.Empty() && writes < 16) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(at, end - at);
    at = end + 1;
    if (line.size() < 2) continue;
    ++writes;
    robust::WriteCase c;
    c.kind = kKinds[static_cast<uint8_t>(line[0]) % std::size(kKinds)];
    const uint8_t flags = static_cast<uint8_t>(line[1]);
    c.silentGateway = (flags & 1) != 0;
    const std::string rest(line.substr(2));
    const std::size_t zero = rest.find('\0');
    const std::string address = rest.substr(0, zero);
    const std::string value = zero == std::string::npos ? std::string() : rest.substr(zero + 1);
    if ((flags & 2) == 0) c.address = address;
    if ((flags & 4) == 0) {
      if (c.kind == KIND_TIME) {
        c.text = value.substr(0, value.find('\0'));
      } else {
        c.text = std::string();
        c.words[1] = Word(value, 0);
        c.words[0] = Word(value, 2);
      }
    }
    bench.WriteAndCheck(c, &findings, &shown);
  }
  fuzz::FailOn(findings, shown);
  return 0;
}
