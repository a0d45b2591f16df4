// The bit configuration reader against generated files: headers of both
// kinds with odd and overlong names, bit lines with bit numbers beyond a
// gate's 32 bits and beyond int, codes valid and nearly valid, slashes,
// comments, tabs, zero bytes and lines longer than one read. Whatever the
// file says, the maps must hold only what the rest of the driver can use, and
// well-formed sections must not be lost.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/bit_config.h"
#include "config/config_fixture.h"
#include "config/maps.h"
#include "config_file_checks.h"
#include "robust_support.h"

namespace tarvo::testing {
namespace {

using robust::Findings;
using robust::Rng;

// A section the file must yield: a fresh header directly followed by one bit
// line. M: the codes before the slash set the bit, the one behind clears it.
// C: the bit number maps to the first code.
struct CleanSection {
  std::string name;
  bool isM;
  int bit;
  std::vector<std::string> setting;
  std::string clearing;
};

struct ConfigFile {
  std::string bytes;
  std::vector<CleanSection> clean;
};

class ConfigFileGenerator {
 public:
  explicit ConfigFileGenerator(Rng &rng) : rng_(rng) {}

  ConfigFile Make(int lineCount) {
    ConfigFile file;
    bool atLineStart = true;
    for (int i = 0; i < lineCount; ++i) {
      if (atLineStart && rng_.Percent(8)) {
        file.clean.push_back(Clean(&file.bytes));
        continue;
      }
      std::string line = Line();
      if (rng_.Percent(4)) line.insert(rng_.Below(static_cast<uint32_t>(line.size()) + 1), 1, '\0');
      const std::string end = RandomLineEnd(rng_);
      file.bytes += line + end;
      atLineStart = !end.empty() && end.back() == '\n';
    }
    return file;
  }

 private:
  std::string Code() {
    std::string code(1, rng_.CharOf(kCodeLetters));
    return code + rng_.StringOf(kHexDigits, 4);
  }

  // Codes that are almost codes: a lower-case or other letter, a digit short,
  // a letter that is no hexadecimal digit.
  std::string NearCode() {
    switch (rng_.Below(4)) {
      case 0:
        return std::string(1, rng_.CharOf("mnqruXZ")) + rng_.StringOf(kHexDigits, 4);
      case 1:
        return std::string(1, rng_.CharOf(kCodeLetters)) + rng_.StringOf(kHexDigits, 3);
      case 2:
        return std::string(1, rng_.CharOf(kCodeLetters)) + rng_.StringOf("0123GgHzZ", 4);
      default:
        return std::string(1, rng_.CharOf(kCodeLetters)) + rng_.StringOf(" 0123", 5);
    }
  }

  std::string Name() {
    const uint32_t kind = rng_.Below(10);
    if (kind < 2) {
      // Around the 199 characters a name may have, blanks not counted.
      return rng_.StringOf("Lo ", static_cast<std::size_t>(rng_.Between(180, 420)));
    }
    return rng_.StringOf("ZoneAlrmCM]C1 0\t_/-", rng_.Below(14));
  }

  std::string Header() {
    const char letter = rng_.Percent(50) ? 'M' : 'C';
    std::string line = rng_.Percent(90) ? "[" : rng_.StringOf(" x]", 1);
    line += Name() + std::string(rng_.Percent(20) ? " " : "") + letter + "]";
    if (rng_.Percent(20)) line += rng_.StringOf(" M]C[xyz", rng_.Below(6));
    if (rng_.Percent(10)) line += " // " + Name();
    return line;
  }

  std::string BitNumber() {
    static const std::vector<std::string> numbers = {
        "32",         "33",
        "100",        "255",
        "-1",         "2147483647",
        "2147483648", "4294967295",
        "4294967296", "99999999999999999999999",
        "",           "007",
        "031",        "0000000000000000000000000000005"};
    if (rng_.Percent(60)) return std::to_string(rng_.Below(32));
    return rng_.Pick(numbers);
  }

  std::string BitLine() {
    static const std::vector<std::string> words = {"Bit", "Bit",  "Bit",  "bit",
                                                   "BIT", " Bit", "xBit", "B it"};
    std::string line = rng_.Pick(words) + BitNumber() +
                       rng_.Pick(std::vector<std::string>{" = ", "=", "\t=\t", ":", " "});
    const int items = rng_.Between(0, 6);
    for (int i = 0; i < items; ++i) {
      const uint32_t kind = rng_.Below(10);
      if (kind < 5) {
        line += Code();
      } else if (kind < 7) {
        line += NearCode();
      } else if (kind < 9) {
        line += rng_.Pick(std::vector<std::string>{"/", "//", "/ /", " / ", "\t"});
      } else {
        line += rng_.StringOf("Bit 0123456789abc", rng_.Below(8));
      }
      line += rng_.StringOf(" \t,", rng_.Below(3));
    }
    return line;
  }

  // More than one read of 999 characters: codes run across the cut.
  std::string LongLine() {
    std::string line = rng_.Percent(50) ? "Bit" + std::to_string(rng_.Below(40)) + "=" : "[";
    const int length = rng_.Between(990, 3000);
    while (static_cast<int>(line.size()) < length) {
      line += rng_.Percent(80) ? Code() + " " : rng_.StringOf("/ M]C]Bit9", rng_.Between(1, 4));
    }
    return line;
  }

  std::string Line() {
    switch (rng_.Below(12)) {
      case 0:
      case 1:
      case 2:
        return Header();
      case 3:
      case 4:
      case 5:
      case 6:
        return BitLine();
      case 7:
        return rng_.Percent(40) ? LongLine() : BitLine();
      case 8: {
        std::string line;
        const int length = rng_.Between(0, 40);
        for (int i = 0; i < length; ++i) line.push_back(rng_.AnyByte());
        return line;
      }
      case 9:
        return "// " + BitLine();
      default: {
        std::string line = rng_.Percent(50) ? Header() : BitLine();
        const int edits = rng_.Between(1, 3);
        for (int i = 0; i < edits; ++i) {
          const uint32_t at = rng_.Below(static_cast<uint32_t>(line.size()) + 1);
          if (rng_.Percent(50) || at == line.size()) {
            line.insert(at, 1,
                        rng_.Percent(50) ? rng_.CharOf("[]MC/ \t0123456789") : rng_.AnyByte());
          } else {
            line.erase(at, 1);
          }
        }
        return line;
      }
    }
  }

  // A fresh header (its name holds '#', which no other line makes) and one
  // bit line behind it.
  CleanSection Clean(std::string *bytes) {
    CleanSection section;
    section.isM = rng_.Percent(60);
    section.name = "#" + std::to_string(nextClean_++) + (section.isM ? "M" : "C");
    section.bit = static_cast<int>(rng_.Below(32));
    // Distinct codes, so that each one's first place in the section is this line.
    const int setting = rng_.Between(1, 3);
    while (static_cast<int>(section.setting.size()) < setting) {
      const std::string code = Code();
      bool repeated = false;
      for (const std::string &other : section.setting) repeated = repeated || other == code;
      if (!repeated) section.setting.push_back(code);
    }
    do {
      section.clearing = Code();
    } while (std::find(section.setting.begin(), section.setting.end(), section.clearing) !=
             section.setting.end());

    *bytes += "[ " + section.name.substr(0, section.name.size() - 1) + " " + section.name.back() +
              " ]" + (rng_.Percent(30) ? " // comment\n" : "\n");
    std::string line = "Bit" + std::to_string(section.bit) + " =";
    for (const std::string &code : section.setting) line += " " + code;
    line += " / " + section.clearing;
    *bytes += line + (rng_.Percent(20) ? "\r\n" : "\n");
    return section;
  }

  Rng &rng_;
  int nextClean_ = 0;
};

class ConfigFileRobustTest : public ConfigFixture {
 protected:
  void ReadAndCheck(const ConfigFile &file, Findings *findings) {
    DestroyConfigMaps(instance_.get());
    tovpro::ClearCapturedLog();
    std::filesystem::remove("Config01.INT");  // new, not truncated: see the init file test
    WriteFile("Config01.INT", file.bytes);
    findings->Expect(ReadConfigFile(&request_), "the file was read");
    if (!CheckConfigMaps(*instance_, findings)) return;
    const DriverInstance &instance = *instance_;

    for (const CleanSection &clean : file.clean) {
      const std::string at = "well-formed section " + clean.name + ": ";
      if (clean.isM) {
        const auto section = instance.mSections->find(std::string_view(clean.name));
        findings->Expect(section != instance.mSections->end(), at + "exists");
        if (section == instance.mSections->end()) continue;
        const auto expectCode = [&](const std::string &code, uint32_t setsBits) {
          const auto entry = section->second.find(std::string_view(code));
          findings->Expect(entry != section->second.end() && entry->second.bits[clean.bit] == 1 &&
                               entry->second.setsBits == setsBits,
                           at + code + " has bit " + std::to_string(clean.bit) +
                               (setsBits != 0 ? " and sets" : " and clears"));
        };
        for (const std::string &code : clean.setting) expectCode(code, 1);
        expectCode(clean.clearing, 0);
      } else {
        const auto section = instance.cSections->find(std::string_view(clean.name));
        findings->Expect(section != instance.cSections->end(), at + "exists");
        if (section == instance.cSections->end()) continue;
        const auto code = section->second.find(clean.bit);
        findings->Expect(
            code != section->second.end() && code->second == clean.setting.front(),
            at + "bit " + std::to_string(clean.bit) + " sends " + clean.setting.front());
      }
    }
  }
};

TEST_F(ConfigFileRobustTest, GeneratedFilesGiveUsableMaps) {
  int reported = 0;
  for (uint32_t seed : robust::CaseSeeds(0xC0F16000, 2500)) {
    Rng rng(seed);
    ConfigFileGenerator generator(rng);
    const ConfigFile file = generator.Make(rng.Between(0, 40));
    Findings findings;
    ReadAndCheck(file, &findings);
    if (robust::Report(seed, findings, file.bytes) && ++reported == robust::kMaxReportedCases) {
      break;
    }
  }
}

}  // namespace
}  // namespace tarvo::testing
