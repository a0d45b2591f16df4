// The live view's parts that need no terminal: how a row and the status line
// read, which rows fit on a screen of a given height, which message lines
// show, and how a key edits the prompt. live_view.cpp draws with them.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "view.h"

namespace ezohost::live {

// How long a row that just changed stays highlighted.
constexpr long long kHighlightMs = 2000;

// A bit or command gate's value in binary: as few digits as the value needs
// (at least one), grouped by 8 from the right, at most 32 digits. "" when the
// value is not a whole number from 0 to 2^32-1.
std::string Binary(double value);

// Milliseconds since the run began as mm:ss.mmm (the minutes grow past 99);
// "-" for a gate that never changed (a negative time).
std::string ClockTime(long long ms);

// The value column: "-" until the driver first puts a value; whole numbers
// without a fraction.
std::string ValueText(const GateRow &row);

// The widths of the table's columns, wide enough for every row.
struct Columns {
  std::size_t address = 7;
  std::size_t kind = 4;
  std::size_t value = 5;
  std::size_t binary = 0;  // 0 when no row is a bit or command gate
};
Columns ColumnsFor(const std::vector<GateRow> &rows);
std::string HeaderText(const Columns &columns);
std::string RowText(const GateRow &row, const Columns &columns);

std::string StatusText(const Status &status);

// Where everything goes on a screen of `lines` lines, from the top: the
// table's header, its rows, a note of the rows that do not fit (when some do
// not), the status line, the messages, and the prompt on the last line. The
// messages keep at least three lines when the screen allows; the table scrolls
// when its rows do not fit. A line number is -1 for what has no line.
struct Layout {
  int headerLine = 0;
  int firstRowLine = 1;
  std::size_t firstRow = 0;  // index of the first row shown
  std::size_t shownRows = 0;
  std::size_t rowsAbove = 0;  // rows scrolled off above and below
  std::size_t rowsBelow = 0;
  int noteLine = -1;
  int statusLine = -1;
  int firstMessageLine = -1;
  int messageLines = 0;
  int promptLine = 0;
};
Layout PlanScreen(int lines, std::size_t rowCount, std::size_t wantedFirstRow);

// The text of the note line, e.g. "3 rows above, 12 more below (PgUp/PgDn)".
std::string NoteText(const Layout &layout);

// What the screen can show of a text: a tab becomes a space, other control
// characters and bytes outside ASCII become '?'.
std::string Printable(const std::string &text);
// A message as the lines it holds (an end of line, with or without a carriage
// return, ends a line), each made printable.
std::vector<std::string> PrintableLines(const std::string &text);

// The last `count` screen lines of the messages, the newest at the bottom;
// a message longer than `width` takes several lines.
std::vector<std::string> MessageLines(const std::deque<std::string> &messages, int width,
                                      int count);

// What a key did to the line being typed.
enum class Edit { kNone, kChanged, kSubmit };
// Printable keys are appended, Backspace takes the last character away, Esc
// clears the line, Enter submits it. Keys are ncurses key codes.
Edit EditLine(std::string *line, int key);

}  // namespace ezohost::live
