// Telegram analysis on arbitrary texts. The first four bytes of the input
// seed the instance's section entries, the host gates' start values and the
// stations' poll state (an odd seed: the instance has run-time state, as the
// running driver's instance has); every further 13 bytes are one received
// text (a short last one is padded with blanks). Analysis may write only
// states 1 to 6 into the state gates a text names, only a text's own bits
// into declared bit gates, never an undeclared gate or one that is not its to
// write, and post work only for a station that exists.
#include <cstdint>
#include <string>

#include "analysis_bench.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  fuzz::Reader reader(data, size);
  const uint32_t seed = reader.Word();
  const std::string_view texts = reader.Rest();

  robust::AnalysisBench bench;
  robust::Rng rng(seed);
  bench.FillSections(rng, seed % 2 == 1);
  bench.DeclareGates(rng);
  bench.ResetStations(rng);
  robust::Findings findings;
  std::string shown = "seed " + std::to_string(seed) + ", texts:\n";
  for (std::size_t at = 0; at < texts.size() && findings.Empty(); at += robust::kTextLength) {
    std::string text(texts.substr(at, robust::kTextLength));
    text.resize(robust::kTextLength, ' ');
    shown += text + "\n";
    bench.AnalyseAndCheck(text, &findings);
  }
  fuzz::FailOn(findings, shown);
  return 0;
}
