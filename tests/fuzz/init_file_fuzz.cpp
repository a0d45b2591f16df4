// The init file reader on arbitrary bytes. Besides the block's own invariants
// (a table of at most 1000 stations, three-digit addresses, ordered type
// letters, periods within their bounds), the periods and the gateway address
// are the ones the reader reported last, or the defaults when it reported none,
// and a period that is not its default is a number written in the file.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/work_dir.h"
#include "config/init_file.h"
#include "config/maps.h"
#include "fuzz_support.h"
#include "init_file_checks.h"
#include "instance/instance.h"
#include "tovpro.h"

namespace {

using tarvo::testing::WorkDir;

// The number after the text in the last log line that starts with it.
std::optional<std::string> LastReported(const std::vector<tovpro::LogLine> &log,
                                        const std::string &text) {
  std::optional<std::string> found;
  for (const tovpro::LogLine &line : log) {
    if (line.text.rfind(text, 0) != 0) continue;
    std::string value;
    for (std::size_t i = text.size();
         i < line.text.size() && std::isdigit(static_cast<unsigned char>(line.text[i])); ++i) {
      value.push_back(line.text[i]);
    }
    found = value;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  // A directory of its own for every input, and the old one back afterwards:
  // libFuzzer reads and writes its files relative to the directory it started in.
  const tarvo::testing::WorkDir dir("tarvo-fuzz-init");
  const std::string_view bytes = fuzz::AsText(data, size);
  std::filesystem::remove("ruzEV901.INT");
  WorkDir::WriteFile("ruzEV901.INT", std::string(bytes));

  tovpro::Reset();
  tovpro::LogToCapture();
  const auto instance = std::make_unique<tarvo::DriverInstance>();
  DriverRequest request{};
  request.instance = instance.get();
  request.opcode = REQ_COLD_START;
  request.instanceNumber = 1;

  robust::Findings findings;
  findings.Expect(tarvo::ReadInitFile(&request), "the file was read");
  tarvo::testing::CheckInitBlock(*instance, &findings);

  const std::vector<tovpro::LogLine> log = tovpro::CapturedLog();
  const auto periodAsRead = [&](int32_t value, int32_t byDefault, const std::string &report,
                                const char *name) {
    const std::optional<std::string> reported = LastReported(log, report);
    const std::string shown = std::to_string(value);
    findings.Expect(reported ? *reported == shown : value == byDefault, [&] {
      return std::string(name) + " " + shown + " is the one reported last (" +
             reported.value_or("none: the default") + ")";
    });
    findings.Expect(value == byDefault || bytes.find(shown) != std::string_view::npos,
                    [&] { return std::string(name) + " " + shown + " is written in the file"; });
  };
  periodAsRead(instance->pollingTime, 30, "RUZEV9>The Polling Time is ", "pollingTime");
  periodAsRead(instance->sectorPollingTime, 15, "RUZEV9>The time for one sector polling is ",
               "sectorPollingTime");
  const std::optional<std::string> gateway = [&]() -> std::optional<std::string> {
    std::optional<std::string> found;
    const std::string text = "RUZEV9>The address of MK7022 is ";
    for (const tovpro::LogLine &line : log) {
      if (line.text.rfind(text, 0) == 0) found = line.text.substr(text.size(), 3);
    }
    return found;
  }();
  findings.Expect(std::string(instance->gatewayAddress) == gateway.value_or("000"),
                  "the gateway address is the one reported last, or 000");

  tarvo::DestroyConfigMaps(instance.get());
  tovpro::Reset();
  fuzz::FailOn(findings, bytes);
  return 0;
}
