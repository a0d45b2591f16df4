// The bit configuration reader on arbitrary bytes: whatever the file says,
// the three maps exist, every stored code is five characters (a letter of
// MNQRU and four hex digits) with bits within a gate's 32, section names end
// in their letter, and no bit gate exists before a declaration. A code is
// only stored when the file holds it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/work_dir.h"
#include "config/bit_config.h"
#include "config/maps.h"
#include "config_file_checks.h"
#include "fuzz_support.h"
#include "instance/instance.h"
#include "tovpro.h"

namespace {

// Whether the bytes hold the code, in any case and with blanks anywhere in
// it, as the reader takes blanks out of a line.
bool FileHolds(std::string_view bytes, std::string_view code) {
  std::string letters;
  for (char c : bytes) {
    if (c == ' ' || c == '\t') continue;
    letters.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  std::string wanted(code);
  for (char &c : wanted) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return letters.find(wanted) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  // A directory of its own for every input, and the old one back afterwards:
  // libFuzzer reads and writes its files relative to the directory it started in.
  const tarvo::testing::WorkDir dir("tarvo-fuzz-config");
  const std::string_view bytes = fuzz::AsText(data, size);
  std::filesystem::remove("Config01.INT");
  tarvo::testing::WorkDir::WriteFile("Config01.INT", std::string(bytes));

  tovpro::Reset();
  tovpro::LogToCapture();
  const auto instance = std::make_unique<tarvo::DriverInstance>();
  DriverRequest request{};
  request.instance = instance.get();
  request.opcode = REQ_COLD_START;
  request.instanceNumber = 1;

  robust::Findings findings;
  findings.Expect(tarvo::ReadConfigFile(&request), "the file was read");
  if (tarvo::testing::CheckConfigMaps(*instance, &findings)) {
    for (const auto &[name, codes] : *instance->mSections) {
      for (const auto &entry : codes) {
        const tarvo::TextString &code = entry.first;
        findings.Expect(FileHolds(bytes, code.view()), [&] {
          return "M code '" + robust::Escaped(code.view()) + "' is in the file";
        });
      }
    }
    for (const auto &[name, bits] : *instance->cSections) {
      for (const auto &entry : bits) {
        const tarvo::TextString &code = entry.second;
        findings.Expect(FileHolds(bytes, code.view()), [&] {
          return "C code '" + robust::Escaped(code.view()) + "' is in the file";
        });
      }
    }
  }

  tarvo::DestroyConfigMaps(instance.get());
  tovpro::Reset();
  fuzz::FailOn(findings, bytes);
  return 0;
}
