// ezohost --check, run as the built program on the example installation and
// on broken copies of it: what it reports, where, and its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/work_dir.h"

namespace {

using tarvo::testing::WorkDir;

// Status stays -1 when the tool could not be started or did not end with a normal exit, such as
// being killed by a signal. Otherwise it is the exit code, and the tests expect 0 for a clean
// installation, 1 for refused or ignored lines and 2 for missing files.
struct ToolRun {
  int status = -1;
  std::string output;
};

// The command appends "2>&1", so error lines land in the same output the tests search. Output is
// read in 4096-byte chunks until fread returns 0, which means end of file once the tool has closed
// its output.
ToolRun RunCheck(const std::string &arguments) {
  ToolRun run;
  const std::string command = std::string(TARVO_EZOHOST_TOOL) + " --check " + arguments + " 2>&1";
  std::FILE *pipe = popen(command.c_str(), "r");
  // Records a non-fatal failure and returns status -1 with empty output, so the caller's
  // expectations fail instead of the test stopping.
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return run;
  }
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
  // pclose waits for the tool and returns a wait status, not an exit code, so WIFEXITED and
  // WEXITSTATUS decode it.
  const int wait = pclose(pipe);
  run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  return run;
}

// Binary mode keeps the file's line endings as they are, so CountLines counts the same newlines
// the tool sees.
std::string ReadText(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts newline characters only. For a file ending in a newline, the result plus 1 is the number
// of the next appended line: "a\nb\n" gives 2, so the next line is 3.
int CountLines(const std::string &text) {
  int lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

// The report's line for a refused or ignored line of a file, or "".
std::string ReportLine(const std::string &output, const std::string &file, int line,
                       const std::string &verdict) {
  // The head is a prefix of a report line, for example "  Config01.INT:57: ignored: ". rfind at
  // position 0 tests for that prefix, and the first matching line is returned.
  const std::string head = "  " + file + ":" + std::to_string(line) + ": " + verdict + ": ";
  std::istringstream lines(output);
  for (std::string text; std::getline(lines, text);) {
    if (text.rfind(head, 0) == 0) return text;
  }
  return "";
}

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

const std::filesystem::path kExamples = TARVO_EXAMPLES_DIR;

// Each fragment only has to appear somewhere in the output. Their order is not checked.
TEST(CheckTool, ExampleInstallationIsClean) {
  const ToolRun run = RunCheck(kExamples.string());
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char *expected : {
           "gateway address      017",
           "polling time         60 s",
           "sector polling time  20 s",
           "station 002  Algorex  panel A  telegram types ZWL",
           "station 003  CZ10     panel C  telegram types ZWLSGPK",
           "M-section ZoneM: 6 codes",
           "M0002 clears bit 0",
           "bit 0 sends Q0001",
           // what the driver logs, word for word
           "RUZEV9>Declare CZ10 station address  003 ,Telegram Types :ZWLSGPK",
           "bit gates (M-sections): DoorM ZoneM",
           "command gates (C-sections): CmdC",
           "result: 0 refused, 0 ignored, 0 warnings",
       }) {
    EXPECT_TRUE(Contains(run.output, expected)) << expected << "\n" << run.output;
  }
}

// Every bit and command gate address of the example gate list ends in a
// section the check lists, and every station it names is declared.
TEST(CheckTool, ExampleGateListMatchesTheFiles) {
  // Blank lines and '#' lines are skipped. The address is the text before the first blank.
  // Three-character addresses are stations. For longer ones, the name after the first eight
  // characters must appear in the output between a blank and a blank or newline, as in the gate
  // lists. Addresses of four to eight characters are not checked.
  const ToolRun run = RunCheck(kExamples.string());
  std::istringstream gates(ReadText(kExamples / "gates01.txt"));
  int bitGates = 0;
  for (std::string line; std::getline(gates, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::string address = line.substr(0, line.find(' '));
    if (address.size() == 3) {
      EXPECT_TRUE(Contains(run.output, "station " + address + " ")) << address;
    } else if (address.size() > 8) {
      const std::string section = address.substr(8);
      EXPECT_TRUE(Contains(run.output, " " + section + "\n") ||
                  Contains(run.output, " " + section + " "))
          << address;
      ++bitGates;
    }
  }
  // Requiring at least two bit-gate matches keeps the test from passing on an empty or reformatted
  // gate list.
  EXPECT_GE(bitGates, 2);
}

// A broken copy of the example: each row is a line appended to one of the
// files, with what the check must say about it. Rows without a verdict are
// accepted lines that only set up the next rows.
struct BrokenLine {
  bool initFile;
  std::string text;
  const char *verdict;    // "refused", "ignored" or nullptr
  const char *reason;     // part of the reason
  const char *driverLog;  // what the driver logs for the line, "%d" for its number
};

// The rows are appended in order, so later rows depend on earlier ones. The first config rows land
// in the example's last section, CmdC. "[Extra M]" opens ExtraM for the next rows. The refused
// over-long header leaves "Bit1 = M0300" outside any section.
const std::vector<BrokenLine> kBrokenLines = {
    {true, "POLLING_TIME=29", "refused", "30 to 1000", "RUZEV9>Illegal line (%d) in Int File."},
    {true, "SECTOR_POLLING_TIME=1001", "refused", "15 to 1000", "(%d)"},
    {true, "MK7022= 0A7", "refused", "three decimal digits", "(%d)"},
    {true, "STATION= 004:B ZW", "refused", "A or C", "(%d)"},
    {true, "STATION= 0X4:A ZW", "refused", "three decimal digits", "(%d)"},
    {true, "STATION= 006:A", "refused", "no telegram type", "(%d)"},
    {true, "", "refused", "empty line", "RUZEV9>Illegal line %d in Int File"},
    {true, " STATION= 007:A Z", "refused", "blank before the keyword", "line %d in"},
    {true, "; the stations", "refused", "a line of no kind", "line %d in"},
    {true, "STATION= 002:a zw", nullptr, nullptr, nullptr},
    {false, "Bit3 =", "ignored", "no message code", nullptr},
    {false, "Bit0 = Q0009", "ignored", "sends Q0001 already", nullptr},
    {false, "[Zone]", "refused", "no section header", nullptr},
    {false, "Bit20 = Q0020", nullptr, nullptr, nullptr},
    {false, "[Extra M]", nullptr, nullptr, nullptr},
    {false, "Bit32 = M0200", "refused", "bits 0 to 31", nullptr},
    {false, "Bit5 = M0201 / M0201", nullptr, nullptr, nullptr},
    {false, "[Zone M]", "ignored", "exists already", nullptr},
    {false, "Bits are listed below", "ignored", "without a bit number", nullptr},
    {false, "free text", "ignored", "neither a section header nor a bit line", nullptr},
    {false, "[" + std::string(200, 'x') + "M]", "refused", "longer than 199",
     "RUZEV9>Section name too long in line %d of Config01.INT, section ignored."},
    {false, "Bit1 = M0300", "refused", "outside any section", nullptr},
};

class BrokenCopy : public ::testing::Test {
 protected:
  // Each row's line number is taken before its text is appended, and lines are numbered separately
  // for each file. Both files are written only after every row is added. The check then runs once,
  // and every test reads the stored run.
  void SetUp() override {
    std::string init = ReadText(kExamples / "ruzEV901.INT");
    std::string config = ReadText(kExamples / "Config01.INT");
    for (const BrokenLine &row : kBrokenLines) {
      std::string &file = row.initFile ? init : config;
      lineNumbers_.push_back(CountLines(file) + 1);
      file += row.text + "\n";
    }
    WorkDir::WriteFile("ruzEV901.INT", init);
    WorkDir::WriteFile("Config01.INT", config);
    run_ = RunCheck(work_.Path().string());
  }

  WorkDir work_{"tarvo-check"};
  std::vector<int> lineNumbers_;
  ToolRun run_;
};

TEST_F(BrokenCopy, ReportsEachLineWithFileLineNumberAndReason) {
  // Any refused or ignored line gives exit status 1.
  EXPECT_EQ(run_.status, 1) << run_.output;
  int refused = 0;
  int ignored = 0;
  for (std::size_t i = 0; i < kBrokenLines.size(); ++i) {
    const BrokenLine &row = kBrokenLines[i];
    const char *file = row.initFile ? "ruzEV901.INT" : "Config01.INT";
    const int line = lineNumbers_[i];
    SCOPED_TRACE(std::string(file) + ":" + std::to_string(line) + " " + row.text);
    // An accepted setup row must produce no refused or ignored report for its line.
    if (row.verdict == nullptr) {
      EXPECT_EQ(ReportLine(run_.output, file, line, "refused"), "");
      EXPECT_EQ(ReportLine(run_.output, file, line, "ignored"), "");
      continue;
    }
    (std::string(row.verdict) == "refused" ? refused : ignored)++;
    const std::string report = ReportLine(run_.output, file, line, row.verdict);
    EXPECT_TRUE(Contains(report, row.reason)) << run_.output;
    if (row.driverLog != nullptr) {
      char logged[512];
      std::snprintf(logged, sizeof logged, row.driverLog, line);
      EXPECT_TRUE(Contains(run_.output, logged)) << logged;
    }
  }
  // The summary counts must equal the verdict rows exactly, so an extra or missing verdict on any
  // line fails here.
  EXPECT_TRUE(Contains(run_.output, "result: " + std::to_string(refused) + " refused, " +
                                        std::to_string(ignored) + " ignored"))
      << run_.output;
}

TEST_F(BrokenCopy, WarnsAboutWhatIsLegalButProbablyAMistake) {
  // A text missing from the table yields "?", so the expected warning cannot match and the check
  // fails visibly.
  auto lineOf = [&](const std::string &text) {
    for (std::size_t i = 0; i < kBrokenLines.size(); ++i) {
      if (kBrokenLines[i].text == text) return std::to_string(lineNumbers_[i]);
    }
    return std::string("?");
  };
  for (const std::string &expected : std::vector<std::string>{
           "ruzEV901.INT: warning: station 002 is declared 2 times",
           "Config01.INT:" + lineOf("Bit3 =") + ": warning: bit 3 of CmdC has no code",
           "Config01.INT:" + lineOf("Bit20 = Q0020") +
               ": warning: bit 20 of CmdC can never be sent",
           "Config01.INT:" + lineOf("Bit5 = M0201 / M0201") +
               ": warning: M0201 in ExtraM both sets and clears bit 5",
       }) {
    EXPECT_TRUE(Contains(run_.output, expected)) << expected << "\n" << run_.output;
  }
  // The header too long for the driver is refused; nothing else warns about it.
  EXPECT_FALSE(Contains(run_.output, "warning: no bit gate address")) << run_.output;
}

// Section names that no address can carry: too long for the bit-gate map
// once the eight characters before them are added, or holding a tab.
TEST(CheckTool, WarnsAboutSectionNamesNoGateAddressCanCarry) {
  // The header stays under the 199-character limit, so it is accepted and the exit status stays 0.
  // With the eight address characters in front, though, no bit gate address can hold it.
  WorkDir work("tarvo-check");
  WorkDir::WriteFile("ruzEV901.INT", "STATION= 002:A ZW\n");
  const std::string longName(191, 'y');  // 8 + 192 characters with its M
  // The tab is written as a real tab character, and the report is expected to show it escaped as
  // "\t".
  WorkDir::WriteFile("Config01.INT", "[" + longName +
                                         "M]\nBit0 = M0001\n[Tab\tM]\nBit0 = M0001\n"
                                         "[ShortM]\nBit0 = M0001\n");
  const ToolRun run = RunCheck(work.Path().string());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(
      Contains(run.output, "warning: no bit gate address can end in M-section " + longName + "M"))
      << run.output;
  EXPECT_TRUE(Contains(run.output, "warning: no gate address can carry M-section name Tab\\tM"))
      << run.output;
  // ShortM followed directly by a newline shows that the two names no address can carry are left
  // out of the bit-gate list.
  EXPECT_TRUE(Contains(run.output, "bit gates (M-sections): ShortM\n")) << run.output;
}

struct MissingCase {
  const char *name;
  bool writeInit;
  bool writeConfig;
  const char *message;
};

// Each case gets a fresh work directory, so only the one file it writes is present. A missing file
// and a missing directory both give status 2.
TEST(CheckTool, MissingFileGivesTwo) {
  for (const MissingCase &row : {
           MissingCase{"init file", false, true, "ruzEV901.INT is missing"},
           MissingCase{"config file", true, false, "Config01.INT is missing"},
       }) {
    SCOPED_TRACE(row.name);
    WorkDir work("tarvo-check");
    if (row.writeInit) WorkDir::WriteFile("ruzEV901.INT", ReadText(kExamples / "ruzEV901.INT"));
    if (row.writeConfig) WorkDir::WriteFile("Config01.INT", ReadText(kExamples / "Config01.INT"));
    const ToolRun run = RunCheck(work.Path().string());
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_TRUE(Contains(run.output, row.message)) << run.output;
  }
  const ToolRun noDirectory = RunCheck((kExamples / "no-such-directory").string());
  EXPECT_EQ(noDirectory.status, 2) << noDirectory.output;
}

TEST(CheckTool, InstanceNumberNamesTheFiles) {
  WorkDir work("tarvo-check");
  WorkDir::WriteFile("ruzEV912.INT", ReadText(kExamples / "ruzEV901.INT"));
  WorkDir::WriteFile("Config12.INT", ReadText(kExamples / "Config01.INT"));
  // "--instance 12" makes the tool read ruzEV912.INT and Config12.INT. Run on the same directory
  // without it, the tool looks for other names, finds none and returns 2.
  const ToolRun run = RunCheck(work.Path().string() + " --instance 12");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Contains(run.output, "RUZEV9>ColdStart() reading initfile 'ruzEV912.INT'"))
      << run.output;
  EXPECT_EQ(RunCheck(work.Path().string()).status, 2);
}

}  // namespace
