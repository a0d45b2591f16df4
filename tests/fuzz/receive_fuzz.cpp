// The receive side fed arbitrary bytes from the gateway's end of a virtual
// line. The first byte of the input picks the line (at once or at 19200
// baud), whether a sequence of the driver's own runs, and whether the stream
// arrives at once or in pieces (and their length); the rest is the stream.
// Every frame must get what the link owes it: a sound telegram (13 characters
// of text with a right block check) is analysed as it is on the line and
// acknowledged, anything else is refused with NAK or answered or dropped as
// its first bytes say; the driver writes nothing else.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "receive_bench.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  fuzz::Reader reader(data, size);
  const uint8_t setup = reader.Byte();
  const std::string_view rest = reader.Rest();
  const robust::Bytes stream(rest.begin(), rest.end());

  robust::ReceiveBench bench;
  robust::Findings findings;
  const robust::LineSetup &line = robust::kLines[setup & 1];
  findings.Expect(bench.Ready() && bench.Open(line), "the line opens");
  if (findings.Empty() && !stream.empty()) {
    bench.instance_->linkBusy.store((setup & 2) != 0 ? 1 : 0);
    tovpro::ClearCapturedLog();
    const std::size_t piece = (setup & 4) != 0 ? stream.size() : 1 + (setup >> 3);
    // Piece by piece, what has been written so far is the stream the checks see.
    for (std::size_t from = 0; from < stream.size() && findings.Empty(); from += piece) {
      const std::size_t to = std::min(stream.size(), from + piece);
      const robust::Bytes sofar(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(to));
      bench.Feed(sofar, from, &findings);
    }
    bench.Close();
  }
  fuzz::FailOn(findings, "setup " + std::to_string(setup) + ", stream: " + std::string(rest));
  return 0;
}
