/*
 * Checks one instance's init and config files by reading them the way a cold start does, then
 * prints a report. Check::Run enters the directory, ReadFiles runs the two readers on a fresh
 * DriverInstance while keeping every line note and the captured log, and the previous directory is
 * restored. The report methods then print the parsed stations and sections, the log, the refused
 * and ignored lines, the warnings FindWarnings derived from the instance and the notes, and the
 * section names a gate address can use. Order matters: FindWarnings must fill warnings_ before
 * ReportWarnings prints it, and ReportLines counts ignored_ before the result line uses it.
 */
#include "ezohost_check.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "config/bit_config.h"
#include "config/init_file.h"
#include "config/line_notes.h"
#include "config/maps.h"
#include "instance/instance.h"
#include "tovpro.h"

namespace ezohost {

namespace {

using tarvo::LineNote;

// A bit address: a type letter, three station digits and four hexadecimal
// digits before the section name; the bit-gate map keeps whole addresses of
// at most this many characters.
constexpr std::size_t kBitAddressPrefix = 8;
// A section name fits a bit gate address only if 8 plus its length stays within this limit.
constexpr std::size_t kLongestAddress = tarvo::TextString::kMaxLength;
// A command gate's value is a 16-bit word; its lowest set bit picks the code.
constexpr int32_t kCommandBits = 16;

// A note kept beyond the reader's call (its views die with the line).
struct KeptNote {
  LineNote::Kind kind;
  std::string file;
  int line;
  std::string text;
  std::string reason;
  std::string section;
  // FindWarnings treats a negative bit as no bit at all.
  int32_t bit;
  std::string code;
  // True when a slash came before the code on its line, which makes that line clear bits instead
  // of setting them.
  bool afterSlash;
};

// Gathered by FindWarnings and printed later by ReportWarnings.
struct Warning {
  std::string where;  // "file:line" or "file"
  std::string text;
};

std::string Where(const std::string &file, int line) {
  return file + ":" + std::to_string(line);
}

// Characters a person can type into a gate address field: printable ASCII.
bool Typable(std::string_view name) {
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Space, control bytes below 0x20 and DEL fail; bytes of 0x80 and above pass.
    if (byte < 0x21 || byte == 0x7F) return false;
  }
  return true;
}

// Makes text printable: a tab becomes \t and any other control byte or DEL becomes \xNN, so byte
// 0x01 prints as \x01.
std::string Shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// Lists the set bits in ascending order below kBitEntryBits: mask 0x05 gives "0 2", mask 0 an
// empty string.
std::string BitList(uint32_t mask) {
  std::string out;
  for (int bit = 0; bit < tarvo::kBitEntryBits; ++bit) {
    if ((mask >> bit) & 1U) out += (out.empty() ? "" : " ") + std::to_string(bit);
  }
  return out;
}

// notes_, warnings_ and ignored_ are never cleared, so each Check serves a single Run.
class Check {
 public:
  Check(int instanceNumber, std::FILE *out) : instanceNumber_(instanceNumber), out_(out) {}

  int Run(const std::string &directory) {
    char initName[32];
    char configName[32];
    // Instance 7 gives ruzEV907.INT and Config07.INT.
    std::snprintf(initName, sizeof initName, "ruzEV9%02d.INT", instanceNumber_);
    std::snprintf(configName, sizeof configName, "Config%02d.INT", instanceNumber_);
    std::fprintf(out_, "checking %s and %s in %s (instance %d)\n", initName, configName,
                 directory.c_str(), instanceNumber_);

    std::error_code error;
    const std::filesystem::path previous = std::filesystem::current_path(error);
    // The reads run with this as the process-wide working directory; the previous one is restored
    // right after ReadFiles.
    std::filesystem::current_path(directory, error);
    if (error) {
      std::fprintf(out_, "error: cannot enter directory %s: %s\n", directory.c_str(),
                   error.message().c_str());
      return kCheckMissingFile;
    }
    ReadFiles();
    std::filesystem::current_path(previous, error);

    // A missing file is reported, but the other file's report still runs.
    bool missing = false;
    if (!initRead_) {
      std::fprintf(out_, "error: %s is missing or cannot be read: a cold start fails\n", initName);
      missing = true;
    }
    if (!configRead_) {
      std::fprintf(out_,
                   "error: %s is missing or cannot be read: a cold start goes on without "
                   "sections, so no bit or command gate can be declared\n",
                   configName);
      missing = true;
    }
    if (initRead_) ReportInit(initName);
    if (configRead_) ReportConfig(configName);
    ReportLog();
    FindWarnings(initName, configName);
    const int refused = ReportLines();
    ReportWarnings();
    if (configRead_) ReportGateSections();

    std::fprintf(out_, "\nresult: %d refused, %d ignored, %zu warnings%s\n", refused, ignored_,
                 warnings_.size(), missing ? ", a file missing" : "");
    // Called only after every report that reads the instance's section maps.
    tarvo::DestroyConfigMaps(instance_.get());
    // A missing file outranks refused lines in the return code.
    if (missing) return kCheckMissingFile;
    return refused > 0 ? kCheckRefused : kCheckClean;
  }

 private:
  void ReadFiles() {
    // Each run gets a fresh instance, and request.instance points at it so the readers fill it.
    instance_.reset(new tarvo::DriverInstance());
    DriverRequest request{};
    request.instance = instance_.get();
    request.opcode = REQ_COLD_START;
    request.instanceNumber = static_cast<decltype(request.instanceNumber)>(instanceNumber_);
    // Keeps a copy of every note in the order the readers report them.
    const tarvo::LineNoteSink sink = [this](const LineNote &note) {
      notes_.push_back(KeptNote{note.kind, note.fileName, note.lineNumber, std::string(note.line),
                                note.reason, std::string(note.section), note.bit,
                                std::string(note.code), note.afterSlash});
    };
    // The log goes to a cleared capture during the two reads and back to stderr afterwards, so
    // log_ holds only what these reads wrote.
    tovpro::SetLogThreshold(0);
    tovpro::LogToCapture();
    tovpro::ClearCapturedLog();
    // The same two calls, in the same order, as a cold start makes.
    initRead_ = tarvo::ReadInitFile(&request, &sink);
    configRead_ = tarvo::ReadConfigFile(&request, &sink);
    log_ = tovpro::CapturedLog();
    tovpro::LogToStderr();
  }

  void ReportInit(const char *name) {
    const tarvo::DriverInstance &in = *instance_;
    std::fprintf(out_, "\n%s\n", name);
    std::fprintf(out_, "  gateway address      %s\n", in.gatewayAddress);
    std::fprintf(out_, "  polling time         %d s\n", static_cast<int>(in.pollingTime));
    std::fprintf(out_, "  sector polling time  %d s\n", static_cast<int>(in.sectorPollingTime));
    std::fprintf(out_, "  stations             %d\n", static_cast<int>(in.stationCount));
    // Stops at the smaller of stationCount and kMaxStations, so it never runs past the stations
    // array.
    for (int i = 0; i < in.stationCount && i < tarvo::kMaxStations; ++i) {
      const tarvo::StationRecord &station = in.stations[i];
      std::fprintf(out_, "    station %s  %-7s  panel %c  telegram types %s\n", station.address,
                   station.panelType == 'A' ? "Algorex" : "CZ10", station.panelType,
                   station.telegramTypes);
    }
  }

  void ReportConfig(const char *name) {
    const tarvo::DriverInstance &in = *instance_;
    std::fprintf(out_, "\n%s\n", name);
    for (const auto &[section, codes] : *in.mSections) {
      std::fprintf(out_, "  M-section %s: %zu codes\n", Shown(section.view()).c_str(),
                   codes.size());
      for (const auto &[code, entry] : codes) {
        const uint32_t mask = entry.Mask();
        // (mask & (mask - 1)) is nonzero only when two or more bits are set: 0x04 prints "bit 2",
        // 0x06 prints "bits 1 2".
        std::fprintf(out_, "    %s %s bit%s %s (mask 0x%08X)\n", code.c_str(),
                     entry.setsBits != 0 ? "sets  " : "clears", (mask & (mask - 1)) != 0 ? "s" : "",
                     BitList(mask).c_str(), static_cast<unsigned>(mask));
      }
    }
    for (const auto &[section, bits] : *in.cSections) {
      std::fprintf(out_, "  C-section %s: %zu bits\n", Shown(section.view()).c_str(), bits.size());
      for (const auto &[bit, code] : bits) {
        std::fprintf(out_, "    bit %d sends %s\n", static_cast<int>(bit), code.c_str());
      }
    }
    if (in.mSections->empty() && in.cSections->empty()) std::fprintf(out_, "  no sections\n");
  }

  void ReportLog() {
    std::fprintf(out_, "\nwhat a cold start logs from these files\n");
    for (const tovpro::LogLine &line : log_) {
      std::string text = line.text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      std::fprintf(out_, "  [%d] %s\n", line.level, text.c_str());
    }
  }

  void FindWarnings(const std::string &initName, const std::string &configName) {
    const tarvo::DriverInstance &in = *instance_;
    if (initRead_) {
      // The map counts declarations per address, so a duplicated address is warned about once with
      // its count.
      std::map<std::string, int> seen;
      const int count =
          in.stationCount < tarvo::kMaxStations ? in.stationCount : tarvo::kMaxStations;
      for (int i = 0; i < count; ++i) ++seen[in.stations[i].address];
      for (const auto &[address, times] : seen) {
        if (times > 1) {
          Warn(initName, "station " + address + " is declared " + std::to_string(times) +
                             " times: the poll cycle polls it as " + std::to_string(times) +
                             " stations");
        }
        if (address == in.gatewayAddress) {
          Warn(initName, "station " + address +
                             " has the gateway's address: its Z telegrams go to CBUS, not to "
                             "the station's gate");
        }
      }
      if (count == 0) Warn(initName, "no station is declared: the poll cycle has nothing to poll");
    }
    if (!configRead_) return;

    // Where each code of an M-section stands, and whether a slash came first.
    struct Use {
      int line;
      int32_t bit;
      bool afterSlash;
    };
    // Groups the config file's code notes by (section, code), only for sections present in the
    // M-section map, keeping each note's line, bit and slash flag in note order.
    std::map<std::pair<std::string, std::string>, std::vector<Use>> uses;
    for (const KeptNote &note : notes_) {
      if (note.kind != LineNote::Kind::kCode || note.file != configName) continue;
      if (in.mSections->find(note.section) == in.mSections->end()) continue;
      uses[{note.section, note.code}].push_back(Use{note.line, note.bit, note.afterSlash});
    }
    for (const auto &[key, list] : uses) {
      const auto &[section, code] = key;
      // The first line decides for every bit of the code.
      const bool firstAfterSlash = list.front().afterSlash;
      const char *role = firstAfterSlash ? "clears" : "sets";
      std::map<int32_t, int> firstLineAsWritten;  // bit -> first line in the deciding role
      for (const Use &use : list) {
        if (use.afterSlash == firstAfterSlash) firstLineAsWritten.try_emplace(use.bit, use.line);
      }
      std::set<int32_t> warned;
      for (const Use &use : list) {
        // Skips uses in the deciding role, and warns only once per bit however many lines repeat
        // it.
        if (use.afterSlash == firstAfterSlash || !warned.insert(use.bit).second) continue;
        const std::string bit = std::to_string(use.bit);
        const auto both = firstLineAsWritten.find(use.bit);
        if (both != firstLineAsWritten.end()) {
          const std::string lines = both->second == use.line
                                        ? std::string("on this line")
                                        : "on line " + std::to_string(both->second) + " and here";
          Warn(Where(configName, use.line), code + " in " + section + " both sets and clears bit " +
                                                bit + " (" + lines + "); it " + role + " it");
        } else {
          Warn(Where(configName, use.line),
               code + " in " + section + " is written to " + (use.afterSlash ? "clear" : "set") +
                   " bit " + bit + " here, but its first line (" +
                   std::to_string(list.front().line) + ") decides: it " + role + " bit " + bit);
        }
      }
    }

    for (const KeptNote &note : notes_) {
      // An ignored line naming a bit is warned about when its C-section exists but holds no code
      // for that bit.
      if (note.kind != LineNote::Kind::kIgnored || note.bit < 0) continue;
      const auto section = in.cSections->find(note.section);
      if (section == in.cSections->end() || section->second.count(note.bit) != 0) continue;
      Warn(Where(note.file, note.line), "bit " + std::to_string(note.bit) + " of " + note.section +
                                            " has no code: writing it to a command gate sends "
                                            "nothing");
    }
    for (const auto &[name, bits] : *in.cSections) {
      for (const auto &[bit, code] : bits) {
        // Bits 16 and above are stored but can never be reached through a 16-bit command value.
        if (bit >= kCommandBits) {
          Warn(CodeLine(configName, name.view(), bit),
               "bit " + std::to_string(bit) + " of " + Shown(name.view()) +
                   " can never be sent: a command gate's value has bits 0 to " +
                   std::to_string(kCommandBits - 1));
        }
      }
      if (bits.empty()) Warn(configName, "C-section " + Shown(name.view()) + " has no bits");
    }
    for (const auto &[name, codes] : *in.mSections) {
      if (codes.empty()) Warn(configName, "M-section " + Shown(name.view()) + " has no codes");
      // A name of kLongestAddress - 7 characters already makes 8 plus the name one too long; such
      // a name gets only this warning, not the typability one.
      if (kBitAddressPrefix + name.size() > kLongestAddress) {
        Warn(configName, "no bit gate address can end in M-section " + Shown(name.view()) +
                             ": with the 8 characters before it the address has more than " +
                             std::to_string(kLongestAddress) + " characters");
      } else if (!Typable(name.view())) {
        Warn(configName, "no gate address can carry M-section name " + Shown(name.view()) +
                             ": it holds a tab or control character");
      }
    }
    // C-section names get no length check here, only the typability one.
    for (const auto &[name, bits] : *in.cSections) {
      if (!Typable(name.view())) {
        Warn(configName, "no gate address can carry C-section name " + Shown(name.view()) +
                             ": it holds a tab or control character");
      }
    }
  }

  // Each note other than a code note counts as refused or ignored; returns the refused count and
  // adds the ignored ones to ignored_ for the result line.
  int ReportLines() {
    int refused = 0;
    std::fprintf(out_, "\nrefused and ignored lines\n");
    for (const KeptNote &note : notes_) {
      if (note.kind == LineNote::Kind::kCode) continue;
      const bool isRefused = note.kind == LineNote::Kind::kRefused;
      if (isRefused) {
        ++refused;
      } else {
        ++ignored_;
      }
      // Prints the source line beneath its reason, with control bytes made visible by Shown.
      std::fprintf(out_, "  %s: %s: %s\n      | %s\n", Where(note.file, note.line).c_str(),
                   isRefused ? "refused" : "ignored", note.reason.c_str(),
                   Shown(note.text).c_str());
    }
    if (refused + ignored_ == 0) std::fprintf(out_, "  none\n");
    return refused;
  }

  void ReportWarnings() {
    std::fprintf(out_, "\nwarnings\n");
    for (const Warning &warning : warnings_) {
      std::fprintf(out_, "  %s: warning: %s\n", warning.where.c_str(), warning.text.c_str());
    }
    if (warnings_.empty()) std::fprintf(out_, "  none\n");
  }

  void ReportGateSections() {
    const tarvo::DriverInstance &in = *instance_;
    std::fprintf(out_,
                 "\nsection names a gate address may end in (after a type letter G K L P S T W Z,"
                 "\na three-digit station and four hexadecimal digits)\n");
    std::string example;
    // The example uses the first declared station, or 001 when none is declared.
    const std::string station = in.stationCount > 0 ? in.stations[0].address : "001";
    // Lists only names an address can carry: typable, and for bit gates short enough that 8 plus
    // the name fits; the first name listed, M-sections before C-sections, becomes the example
    // W<station>0001<name>.
    auto list = [&](const char *what, const auto &sections, bool bitGate) {
      std::fprintf(out_, "  %s:", what);
      bool any = false;
      for (const auto &entry : sections) {
        const std::string_view name = entry.first.view();
        if (!Typable(name)) continue;
        if (bitGate && kBitAddressPrefix + name.size() > kLongestAddress) continue;
        std::fprintf(out_, " %s", std::string(name).c_str());
        if (example.empty()) example = "W" + station + "0001" + std::string(name);
        any = true;
      }
      std::fprintf(out_, "%s\n", any ? "" : " none");
    };
    list("bit gates (M-sections)", *in.mSections, true);
    list("command gates (C-sections)", *in.cSections, false);
    if (!example.empty()) std::fprintf(out_, "  for example %s\n", example.c_str());
  }

  // "file:line" of the line that stored the code of a C-section bit.
  std::string CodeLine(const std::string &file, std::string_view section, int32_t bit) const {
    // Returns the first matching code note's place, or the bare file name when no note matches.
    for (const KeptNote &note : notes_) {
      if (note.kind == LineNote::Kind::kCode && note.file == file && note.section == section &&
          note.bit == bit) {
        return Where(file, note.line);
      }
    }
    return file;
  }

  void Warn(const std::string &where, std::string text) {
    warnings_.push_back(Warning{where, std::move(text)});
  }

  const int instanceNumber_;
  std::FILE *const out_;
  // Filled by ReadFiles; its section maps are released at the end of Run.
  std::unique_ptr<tarvo::DriverInstance> instance_;
  bool initRead_ = false;
  bool configRead_ = false;
  std::vector<KeptNote> notes_;
  std::vector<tovpro::LogLine> log_;
  std::vector<Warning> warnings_;
  // Counted by ReportLines and shown in the result line.
  int ignored_ = 0;
};

}  // namespace

// Builds a fresh Check for each call, so no state carries over between calls.
int CheckConfiguration(const std::string &directory, int instanceNumber, std::FILE *out) {
  Check check(instanceNumber, out);
  return check.Run(directory);
}

}  // namespace ezohost
