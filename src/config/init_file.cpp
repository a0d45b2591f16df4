/*
 * Reads an instance's init file in pieces of at most 255 characters, upper-cases each piece and
 * tries it against four keyword patterns in a fixed order. A match stores the gateway address, one
 * of the two polling periods or a new station in the instance block. ReadInitFile sets the
 * defaults first, so a setting the file leaves out keeps its default. Each line that stores
 * nothing is logged with its number, and with a sink InitNotes also describes it there, showing
 * the line as written rather than upper-cased.
 */
#include "config/init_file.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "config/line_notes.h"
#include "config/line_reader.h"
#include "instance/instance.h"

namespace tarvo {

namespace {

// One read takes at most 255 characters, the line feed included.
constexpr std::size_t kInitPieceChars = 255;

// The bracketed form is logged when a keyword matched but its value was refused; the plain form
// when no keyword matched.
constexpr char kIllegalBracketed[] = "RUZEV9>Illegal line (%d) in Int File.";
constexpr char kIllegalPlain[] = "RUZEV9>Illegal line %d in Int File";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Where a refused line is described when a checking tool asked for notes.
struct InitNotes {
  const LineNoteSink *sink = nullptr;
  const char *fileName = "";
  std::string_view original;  // the line as read, before upper-casing

  void Refused(int lineNumber, std::string reason) const {
    if (sink == nullptr || !*sink) return;
    LineNote note;
    note.kind = LineNote::Kind::kRefused;
    note.fileName = fileName;
    note.lineNumber = lineNumber;
    note.line = LineForNote(original);
    note.reason = std::move(reason);
    (*sink)(note);
  }
  bool Wanted() const { return sink != nullptr && *sink; }
};

void SkipSpace(std::string_view line, std::size_t *at) {
  while (*at < line.size() && IsSpace(line[*at])) ++*at;
}

// Reads an optionally signed decimal number at *at. Returns false (a
// mismatch) without a digit; a value beyond int is reported, never wrapped.
bool ScanNumber(std::string_view line, std::size_t *at, int *value, bool *fits) {
  bool negative = false;
  if (*at < line.size() && (line[*at] == '+' || line[*at] == '-')) {
    negative = line[*at] == '-';
    ++*at;
  }
  if (*at >= line.size() || !IsDigit(line[*at])) return false;
  // Accumulated as a negative number, whose range includes INT_MIN.
  long long accumulated = 0;
  bool overflow = false;
  while (*at < line.size() && IsDigit(line[*at])) {
    // After an overflow the remaining digits are still consumed, so *at ends after the whole
    // number.
    if (!overflow) {
      accumulated = accumulated * 10 - (line[*at] - '0');
      if (accumulated < INT_MIN) overflow = true;
    }
    ++*at;
  }
  // Worked: "2147483648" accumulates to -2147483648, which fits, but its negation exceeds INT_MAX,
  // so fits is false and the value 0; "-2147483648" skips this step and yields INT_MIN.
  if (!negative && !overflow) {
    if (-accumulated > INT_MAX) overflow = true;
    accumulated = -accumulated;
  }
  *fits = !overflow;
  *value = overflow ? 0 : static_cast<int>(accumulated);
  return true;
}

void Upcase(std::string *line) {
  for (char &c : *line) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

void DeclareStation(DriverInstance *instance, int lineNumber, std::string_view line,
                    const PatternScan &scan, const InitNotes &notes) {
  const char *address = scan.chars;
  const char panel = scan.chars[3];
  // The table has room for kMaxStations; further stations are refused rather
  // than written past it.
  bool accepted = IsDigit(address[0]) && IsDigit(address[1]) && IsDigit(address[2]) &&
                  (panel == 'A' || panel == 'C') && instance->stationCount < kMaxStations;

  // Offset 11 is at or before the colon, so the keyword's own letters never count.
  char types[kTypeLetterCount + 1] = {};
  int typeCount = 0;
  // "STATION=" is eight characters and the address three more, so the tail starts no later than
  // the colon; the four matched items guarantee the line is at least twelve characters long.
  const std::string_view tail = line.substr(11);
  // Each type letter counts once however often it appears, and the letters are kept in
  // kTypeLetters' order, not the line's.
  for (int i = 0; i < kTypeLetterCount; ++i) {
    if (tail.find(kTypeLetters[i]) != std::string_view::npos) types[typeCount++] = kTypeLetters[i];
  }
  if (typeCount == 0) accepted = false;

  if (!accepted) {
    err(32, kIllegalBracketed, lineNumber);
    if (notes.Wanted()) {
      std::string reason;
      // The reasons are tested in the order of the acceptance checks, so the note names the first
      // one that failed.
      if (!(IsDigit(address[0]) && IsDigit(address[1]) && IsDigit(address[2]))) {
        reason = "the station address must be three decimal digits";
      } else if (panel != 'A' && panel != 'C') {
        reason = std::string("the panel type must be A or C, not '") + panel + "'";
      } else if (instance->stationCount >= kMaxStations) {
        reason = "the station table is full (" + std::to_string(kMaxStations) + " stations)";
      } else {
        reason = "no telegram type letter (Z W L S G P K) after the colon";
      }
      notes.Refused(lineNumber, reason);
    }
    return;
  }

  // The station takes the next free slot. Its address goes into both the flat address table and
  // the record, and its polling starts at the first type, enabled, with no replies flagged.
  const int index = instance->stationCount;
  std::memcpy(instance->stationAddresses[index], address, 3);
  StationRecord &station = instance->stations[index];
  std::memcpy(station.address, address, 3);
  station.address[3] = '\0';
  station.panelType = panel;
  std::memset(station.telegramTypes, 0, sizeof station.telegramTypes);
  std::memcpy(station.telegramTypes, types, static_cast<std::size_t>(typeCount));
  station.typeCount = typeCount;
  station.pollTypeIndex.store(0);
  station.pollEnabled.store(1);
  for (SharedWord &flag : station.replyFlags) flag.store(0);
  ++instance->stationCount;

  err(32, "RUZEV9>Declare %s station address  %c%c%c ,Telegram Types :%s",
      panel == 'A' ? "Algorex" : "CZ10", address[0], address[1], address[2], types);
}

void ReadInitLine(DriverInstance *instance, int lineNumber, std::string_view line,
                  const InitNotes &notes) {
  PatternScan scan;
  // The patterns are upper case because the line was upper-cased. A blank in a pattern skips any
  // white space, but "%1c" takes the next character as it is, so "MK7022= 1 23" takes '1', ' ',
  // '2' and fails the digit test.
  if (ScanPattern("MK7022= %1c%1c%1c", line, &scan) == 3) {
    if (IsDigit(scan.chars[0]) && IsDigit(scan.chars[1]) && IsDigit(scan.chars[2])) {
      std::memcpy(instance->gatewayAddress, scan.chars, 3);
      instance->gatewayAddress[3] = '\0';
      err(32, "RUZEV9>The address of MK7022 is %s.", instance->gatewayAddress);
    } else {
      err(32, kIllegalBracketed, lineNumber);
      notes.Refused(lineNumber, "the gateway address must be three decimal digits");
    }
    return;
  }
  // ScanPattern adds to the counts already in scan, so each attempt needs a fresh one; otherwise a
  // failed attempt's items would count toward the next pattern.
  scan = PatternScan{};
  // Text after a matched pattern is ignored. "SECTOR_POLLING_TIME=" cannot match here because
  // matching starts at the line's first character.
  if (ScanPattern("POLLING_TIME=%d", line, &scan) == 1) {
    if (scan.numberFits && scan.number >= 30 && scan.number <= 1000) {
      instance->pollingTime = scan.number;
      err(32, "RUZEV9>The Polling Time is %d seconds.", scan.number);
    } else {
      err(32, kIllegalBracketed, lineNumber);
      notes.Refused(lineNumber, "the polling time must be 30 to 1000 seconds");
    }
    return;
  }
  scan = PatternScan{};
  if (ScanPattern("SECTOR_POLLING_TIME=%d", line, &scan) == 1) {
    if (scan.numberFits && scan.number >= 15 && scan.number <= 1000) {
      instance->sectorPollingTime = scan.number;
      err(32, "RUZEV9>The time for one sector polling is %d seconds.", scan.number);
    } else {
      err(32, kIllegalBracketed, lineNumber);
      notes.Refused(lineNumber, "the sector polling time must be 15 to 1000 seconds");
    }
    return;
  }
  scan = PatternScan{};
  if (ScanPattern("STATION= %1c%1c%1c:%1c", line, &scan) == 4) {
    DeclareStation(instance, lineNumber, line, scan, notes);
    return;
  }
  // Also reached when a keyword matched but its value did not scan, as in "POLLING_TIME=ABC".
  err(32, kIllegalPlain, lineNumber);
  if (notes.Wanted()) {
    std::size_t at = 0;
    SkipSpace(line, &at);
    // The piece keeps its line feed, which counts as white space here, so a line holding only a
    // line feed is reported as empty.
    if (at == line.size()) {
      notes.Refused(lineNumber, "an empty line: the file has no blank lines");
    } else if (at > 0) {
      notes.Refused(lineNumber, "a blank before the keyword");
    } else {
      notes.Refused(lineNumber,
                    "a line of no kind: it must begin with MK7022=, POLLING_TIME=, "
                    "SECTOR_POLLING_TIME= or STATION= (the file has no comments)");
    }
  }
}

}  // namespace

// Matching stops at the first literal that differs, a missing character or a missing number; the
// line after the pattern's end is never looked at.
int ScanPattern(std::string_view pattern, std::string_view line, PatternScan *scan) {
  std::size_t at = 0;
  std::size_t p = 0;
  while (p < pattern.size()) {
    if (pattern[p] == ' ') {
      SkipSpace(line, &at);
      ++p;
    } else if (pattern.substr(p, 3) == "%1c") {
      if (at >= line.size() || scan->charCount >= PatternScan::kMaxChars) break;
      scan->chars[scan->charCount++] = line[at++];
      ++scan->items;
      p += 3;
    } else if (pattern.substr(p, 2) == "%d") {
      // Like scanf's "%d", a number may follow blanks, which "%1c" does not allow.
      SkipSpace(line, &at);
      if (!ScanNumber(line, &at, &scan->number, &scan->numberFits)) break;
      ++scan->items;
      p += 2;
    } else {
      if (at >= line.size() || line[at] != pattern[p]) break;
      ++at;
      ++p;
    }
  }
  return scan->items;
}

bool ReadInitFile(const DriverRequest *request, const LineNoteSink *notes) {
  DriverInstance *instance = InstanceOf(request);
  // The defaults are set before the file is opened, so they hold even when it cannot be read.
  instance->stationCount = 0;
  instance->pollingTime = 30;
  instance->sectorPollingTime = 15;
  std::memcpy(instance->gatewayAddress, "000", 4);

  char name[32];
  std::snprintf(name, sizeof name, "ruzEV9%02d.INT", static_cast<int>(request->instanceNumber));
  LineReader reader(name);
  if (!reader.IsOpen()) {
    err(32, "RUZEV9>Fail to read init file.");
    return false;
  }
  err(32, "RUZEV9>ColdStart() reading initfile '%s'", name);

  InitNotes lineNotes;
  lineNotes.sink = notes;
  lineNotes.fileName = name;
  std::string piece;
  std::string original;
  int lineNumber = 0;
  // A line longer than 255 characters with its line feed arrives as several pieces, and each piece
  // gets its own line number and is matched on its own.
  while (reader.Next(kInitPieceChars, &piece)) {
    lineNumber = NextLineNumber(lineNumber);
    if (lineNotes.Wanted()) {
      // Copied before Upcase changes piece, and only when notes are wanted; original is declared
      // outside the loop because lineNotes.original views it.
      original = piece;
      lineNotes.original = TextUpToZero(original);
    }
    Upcase(&piece);
    ReadInitLine(instance, lineNumber, TextUpToZero(piece), lineNotes);
  }
  // Refused lines do not make the read fail; only a file that cannot be opened does.
  return true;
}

}  // namespace tarvo
