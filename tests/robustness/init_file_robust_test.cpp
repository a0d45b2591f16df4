// The init file reader against generated files: valid keyword lines mixed
// with mutated ones, odd case, blanks, signs and huge numbers, lines longer
// than one read, zero bytes, lone carriage returns and more stations than the
// table holds. Whatever the file says, the instance block must come out
// well-formed, and the well-formed station lines must not be lost.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_fixture.h"
#include "config/init_file.h"
#include "init_file_checks.h"
#include "robust_support.h"

namespace tarvo::testing {
namespace {

using robust::Findings;
using robust::Rng;

// One generated file, and the station lines in it that every reader must take:
// well-formed, short, alone on their line and not cut by a zero byte.
struct InitFile {
  std::string bytes;
  std::vector<StationExpect> cleanStations;
};

std::string Upper(std::string text) {
  for (char &c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The types a well-formed station line declares: the type letters found from
// its twelfth character on, in the fixed order.
std::string TypesOf(const std::string &line) {
  const std::string tail = Upper(line).substr(11);
  std::string types;
  for (char letter : std::string_view(kTypeLetters)) {
    if (tail.find(letter) != std::string::npos) types.push_back(letter);
  }
  return types;
}

// What mutations insert most often: the characters the patterns care about.
constexpr char kMutationChars[] = "0123456789:= \tAC\r\xFF\x80";
constexpr std::string_view kMutationBytes(kMutationChars, sizeof kMutationChars - 1);

class InitFileGenerator {
 public:
  explicit InitFileGenerator(Rng &rng) : rng_(rng) {}

  InitFile Make(int lineCount) {
    InitFile file;
    bool atLineStart = true;
    for (int i = 0; i < lineCount; ++i) {
      bool clean = false;
      std::string line = Line(&clean);
      if (rng_.Percent(4)) {
        line.insert(rng_.Below(static_cast<uint32_t>(line.size()) + 1), 1, '\0');
        clean = false;
      }
      const std::string end = RandomLineEnd(rng_);
      if (clean && atLineStart && line.size() <= 200 && !end.empty() && end.back() == '\n') {
        file.cleanStations.push_back(Parsed(line));
      }
      file.bytes += line + end;
      atLineStart = !end.empty() && end.back() == '\n';
    }
    return file;
  }

  // A well-formed station line: blanks after '=', three digits, a colon, the
  // panel letter and one or more type letters, any of it in either case.
  std::string ValidStation() {
    std::string line = Cased("STATION") + "=" + rng_.StringOf(" \t", rng_.Below(3)) +
                       rng_.StringOf("0123456789", 3) + ":" + rng_.CharOf("ACac") +
                       rng_.StringOf(" \t", rng_.Below(3));
    const int letters = rng_.Between(1, 9);
    for (int i = 0; i < letters; ++i) {
      line.push_back(rng_.CharOf("ZWLSGPKzwlsgpk"));
      if (rng_.Percent(30)) line.push_back(' ');
    }
    if (rng_.Percent(20)) line += " remark " + rng_.StringOf("abcdefxyz -", rng_.Below(12));
    return line;
  }

  static StationExpect Parsed(const std::string &line) {
    const std::string upper = Upper(line);
    std::size_t at = upper.find('=') + 1;
    while (upper[at] == ' ' || upper[at] == '\t') ++at;
    return StationExpect{upper.substr(at, 3), upper[at + 4], TypesOf(line)};
  }

 private:
  std::string Cased(const std::string &keyword) {
    switch (rng_.Below(4)) {
      case 0: {
        std::string lower = keyword;
        for (char &c : lower) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return lower;
      }
      case 1: {
        std::string mixed = keyword;
        for (char &c : mixed) {
          if (c >= 'A' && c <= 'Z' && rng_.Percent(50)) c = static_cast<char>(c - 'A' + 'a');
        }
        return mixed;
      }
      default:
        return keyword;
    }
  }

  std::string Blanks() { return rng_.StringOf(" \t", rng_.Below(4)); }

  std::string Number() {
    static const std::vector<std::string> numbers = [] {
      std::vector<std::string> list = {
          "30",   "1000",  "29",         "1001",        "15",         "14",        "60",  "0",
          "-1",   "+45",   "-30",        "+",           "-",          "- 30",      "1e3", "0x20",
          "0060", "45abc", "2147483647", "-2147483648", "2147483648", "4294967326"};
      list.push_back(std::string(42, '9'));
      list.push_back(std::string(30, '0') + "45");
      return list;
    }();
    if (rng_.Percent(30)) return std::to_string(static_cast<int>(rng_.Next()) % 3000);
    return rng_.Pick(numbers);
  }

  std::string Line(bool *clean) {
    switch (rng_.Below(20)) {
      case 0:
      case 1:
        return Cased("MK7022") + (rng_.Percent(15) ? Blanks() : "") + "=" + Blanks() +
               (rng_.Percent(80) ? rng_.StringOf("0123456789", rng_.Between(1, 4))
                                 : rng_.StringOf("0123456789AZ:-+ ", rng_.Between(0, 4)));
      case 2:
      case 3:
        return Cased("POLLING_TIME") + (rng_.Percent(15) ? " " : "") + "=" + Blanks() + Number() +
               (rng_.Percent(20) ? " seconds" : "");
      case 4:
      case 5:
        return Cased("SECTOR_POLLING_TIME") + (rng_.Percent(15) ? " " : "") + "=" + Blanks() +
               Number();
      case 6:
      case 7:
      case 8:
      case 9:
      case 10: {
        std::string line = ValidStation();
        *clean = true;
        return line;
      }
      case 11:
      case 12:
        return BadStation();
      case 13:
        return rng_.Percent(50) ? Blanks() : "; remark about zone 7 and the Wall";
      case 14:
        return LongLine();
      case 15: {
        std::string line;
        const int length = rng_.Between(0, 40);
        for (int i = 0; i < length; ++i) line.push_back(rng_.AnyByte());
        return line;
      }
      default: {
        std::string line = Mutated(rng_.Percent(60) ? ValidStation() : Line(clean));
        *clean = false;
        return line;
      }
    }
  }

  std::string BadStation() {
    std::string address;
    for (int i = 0; i < 3; ++i) {
      address.push_back(rng_.Percent(80) ? rng_.CharOf("0123456789") : rng_.CharOf("AOo :\t-"));
    }
    return Cased("STATION") + (rng_.Percent(15) ? Blanks() : "") + "=" + Blanks() +
           address.substr(0, rng_.Between(1, 3)) +
           (rng_.Percent(70) ? ":" : rng_.StringOf(" ;.", 1)) + rng_.CharOf("ACBZ1 :ac") +
           rng_.StringOf("ZWLSGPK xyz", rng_.Below(6));
  }

  // Longer than one read of 255 characters, sometimes longer than 1000.
  std::string LongLine() {
    const int length = rng_.Percent(50) ? rng_.Between(256, 600) : rng_.Between(1001, 3000);
    switch (rng_.Below(3)) {
      case 0: {
        // A station line whose type letters lie beyond the first read.
        std::string line = "STATION= 123:A";
        line.append(static_cast<std::size_t>(length), ' ');
        return line + "ZWL";
      }
      case 1: {
        // Keywords behind a first full read: the pieces after it start mid-line.
        std::string line(255, 'x');
        while (static_cast<int>(line.size()) < length) line += "STATION= 777:C ZK POLLING_TIME=45";
        return line;
      }
      default:
        return rng_.StringOf("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789=: ",
                             static_cast<std::size_t>(length));
    }
  }

  std::string Mutated(std::string line) {
    const int edits = rng_.Between(1, 3);
    for (int i = 0; i < edits; ++i) {
      const uint32_t at = rng_.Below(static_cast<uint32_t>(line.size()) + 1);
      const char byte = rng_.Percent(50) ? rng_.CharOf(kMutationBytes) : rng_.AnyByte();
      switch (rng_.Below(4)) {
        case 0:
          line.insert(at, 1, byte);
          break;
        case 1:
          if (at < line.size()) line.erase(at, 1);
          break;
        case 2:
          if (at < line.size()) line[at] = byte;
          break;
        default:
          line.insert(at, line.substr(at, rng_.Below(6)));
          break;
      }
    }
    return line;
  }

  Rng &rng_;
};

class InitFileRobustTest : public ConfigFixture {
 protected:
  // Reads the file into the fixture's instance and checks the block. Returns
  // the stations as read, for the caller's own checks.
  std::vector<StationExpect> ReadAndCheck(const InitFile &file, Findings *findings) {
    tovpro::ClearCapturedLog();
    // A new file rather than a truncated one: truncating makes the file system
    // write the old one out first, which costs more than the whole test.
    std::filesystem::remove("ruzEV901.INT");
    WriteFile("ruzEV901.INT", file.bytes);
    findings->Expect(ReadInitFile(&request_), "the file was read");
    const std::vector<StationExpect> read = CheckInitBlock(*instance_, findings);
    // A well-formed line is never lost while the table has room.
    std::size_t matched = 0;
    for (const StationExpect &station : read) {
      if (matched < file.cleanStations.size() && station == file.cleanStations[matched]) ++matched;
    }
    if (instance_->stationCount < kMaxStations) {
      findings->Expect(matched == file.cleanStations.size(), [&] {
        return "well-formed station line " + std::to_string(matched) + " (address " +
               file.cleanStations[matched].address + ") is in the table, in file order";
      });
    }

    return read;
  }
};

TEST_F(InitFileRobustTest, GeneratedFilesLeaveAWellFormedBlock) {
  int reported = 0;
  for (uint32_t seed : robust::CaseSeeds(0x1A17F000, 2500)) {
    Rng rng(seed);
    InitFileGenerator generator(rng);
    const InitFile file = generator.Make(rng.Between(0, 40));
    Findings findings;
    ReadAndCheck(file, &findings);
    if (robust::Report(seed, findings, file.bytes) && ++reported == robust::kMaxReportedCases) {
      break;
    }
  }
}

// More station lines than the table holds: the first 1000 are taken, in file
// order, and the count stays at the table's size.
TEST_F(InitFileRobustTest, MoreStationsThanTheTableHolds) {
  int reported = 0;
  for (uint32_t seed : robust::CaseSeeds(0x1A17F800, 6)) {
    Rng rng(seed);
    InitFileGenerator generator(rng);
    InitFile file;
    const int stations = rng.Between(1001, 1300);
    for (int i = 0; i < stations; ++i) {
      const std::string line = generator.ValidStation();
      file.bytes += line + (rng.Percent(20) ? "\r\n" : "\n");
      file.cleanStations.push_back(InitFileGenerator::Parsed(line));
      if (rng.Percent(5)) {
        file.bytes += "POLLING_TIME=" + std::to_string(rng.Between(0, 2000)) + "\n";
      }
    }
    Findings findings;
    const std::vector<StationExpect> read = ReadAndCheck(file, &findings);
    findings.Expect(
        instance_->stationCount == kMaxStations,
        "stationCount " + std::to_string(instance_->stationCount) + " is the table size");
    const std::vector<StationExpect> first(file.cleanStations.begin(),
                                           file.cleanStations.begin() + kMaxStations);
    findings.Expect(read == first, "the table holds the first 1000 stations of the file");
    if (robust::Report(seed, findings, file.bytes) && ++reported == robust::kMaxReportedCases) {
      break;
    }
  }
}

}  // namespace
}  // namespace tarvo::testing
