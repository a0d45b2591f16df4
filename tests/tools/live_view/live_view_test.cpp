// The live view's parts that need no terminal: the binary and time columns,
// which rows fit on a screen, the message lines, and the prompt's editing.
#include "live_view.h"

#include <curses.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ezohost::GateRow;
using namespace ezohost::live;

TEST(LiveViewFormat, BinaryTakesTheDigitsTheValueNeedsInGroupsOfEight) {
  const struct {
    double value;
    const char *expected;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {5, "101"},
      {255, "11111111"},
      {256, "1 00000000"},
      {421, "1 10100101"},
      {65535, "11111111 11111111"},
      {4294967295.0, "11111111 11111111 11111111 11111111"},
      {2147483648.0, "10000000 00000000 00000000 00000000"},
      // Not a 32-bit pattern: no binary rather than a wrong one.
      {4294967296.0, ""},
      {-1, ""},
      {2.5, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(Binary(c.value), c.expected) << "value " << c.value;
}

TEST(LiveViewFormat, TheTimeColumnIsMinutesSecondsAndMilliseconds) {
  const struct {
    long long ms;
    const char *expected;
  } cases[] = {
      {-1, "-"},
      {0, "00:00.000"},
      {1, "00:00.001"},
      {59999, "00:59.999"},
      {60000, "01:00.000"},
      {754321, "12:34.321"},
      {6000000, "100:00.000"},  // a long run: the minutes grow
  };
  for (const auto &c : cases) EXPECT_EQ(ClockTime(c.ms), c.expected) << "ms " << c.ms;
}

TEST(LiveViewFormat, ARowShowsItsValueAndBinaryOnlyForBitGates) {
  GateRow bits;
  bits.address = "W0020001B0A1";
  bits.kind = "bit";
  bits.bits = true;
  GateRow station;
  station.address = "001";
  station.kind = "station";
  const Columns columns = ColumnsFor({bits, station});

  // Before the first value: no value, no binary, no time.
  const std::string empty = RowText(bits, columns);
  EXPECT_EQ(empty.substr(empty.find("bit") + 3).find_first_not_of(" -"), std::string::npos)
      << empty;
  bits.hasValue = true;
  bits.value = 421;
  bits.changedMs = 61005;
  station.hasValue = true;
  station.value = 3;
  station.changedMs = 5;
  const std::string bitRow = RowText(bits, columns);
  const std::string stationRow = RowText(station, columns);
  EXPECT_NE(bitRow.find(" 421  "), std::string::npos) << bitRow;
  EXPECT_NE(bitRow.find("1 10100101  01:01.005"), std::string::npos) << bitRow;
  EXPECT_EQ(stationRow.find(" 11 "), std::string::npos) << stationRow;
  EXPECT_NE(stationRow.find(" 3  "), std::string::npos) << stationRow;
  // The columns line up: every row and the header as wide as each other
  // up to the time column.
  EXPECT_EQ(bitRow.size(), stationRow.size());
  EXPECT_EQ(HeaderText(columns).find("changed"), bitRow.find("01:01.005"));

  station.value = 0.25;
  EXPECT_NE(RowText(station, columns).find(" 0.25  "), std::string::npos);
}

TEST(LiveViewLayout, TheRowsThatFitAndWhereTheRestGoes) {
  const struct {
    int lines;
    std::size_t rows;
    std::size_t wantedFirst;
    std::size_t first, shown, above, below;
    int note, status, firstMessage, messageLines;
  } cases[] = {
      // All rows fit: the messages take the rest, no note.
      {30, 5, 0, 0, 5, 0, 0, -1, 6, 7, 22},
      {30, 24, 0, 0, 24, 0, 0, -1, 25, 26, 3},
      // One row too many: a note line, the messages keep three lines.
      {30, 25, 0, 0, 23, 0, 2, 24, 25, 26, 3},
      // Scrolled down a page, and past the end: the last rows show.
      {30, 35, 23, 12, 23, 12, 0, 24, 25, 26, 3},
      {30, 35, 1000, 12, 23, 12, 0, 24, 25, 26, 3},
      // No rows at all.
      {30, 0, 0, 0, 0, 0, 0, -1, 1, 2, 27},
      // Small screens: fewer message lines, then none.
      {6, 10, 0, 0, 1, 0, 9, 2, 3, 4, 1},
      {4, 10, 0, 0, 0, 0, 10, 1, 2, -1, 0},
      {3, 10, 0, 0, 0, 0, 10, -1, 1, -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("lines " + std::to_string(c.lines) + " rows " + std::to_string(c.rows) +
                 " first " + std::to_string(c.wantedFirst));
    const Layout layout = PlanScreen(c.lines, c.rows, c.wantedFirst);
    EXPECT_EQ(layout.firstRow, c.first);
    EXPECT_EQ(layout.shownRows, c.shown);
    EXPECT_EQ(layout.rowsAbove, c.above);
    EXPECT_EQ(layout.rowsBelow, c.below);
    EXPECT_EQ(layout.noteLine, c.note);
    EXPECT_EQ(layout.statusLine, c.status);
    EXPECT_EQ(layout.firstMessageLine, c.firstMessage);
    EXPECT_EQ(layout.messageLines, c.messageLines);
    EXPECT_EQ(layout.promptLine, c.lines - 1);
    // Nothing shares a line with the prompt or runs off the screen.
    EXPECT_LT(layout.statusLine, layout.promptLine);
    EXPECT_LE(layout.firstRowLine + static_cast<int>(layout.shownRows), layout.promptLine);
    if (layout.messageLines > 0) {
      EXPECT_EQ(layout.firstMessageLine + layout.messageLines, layout.promptLine);
    }
  }
}

TEST(LiveViewLayout, TheNoteTellsTheRowsOffTheScreen) {
  EXPECT_EQ(NoteText(PlanScreen(30, 25, 0)), "2 more below (PgUp/PgDn)");
  EXPECT_EQ(NoteText(PlanScreen(30, 35, 23)), "12 rows above, 0 more below (PgUp/PgDn)");
}

TEST(LiveViewMessages, TheNewestMessagesFillTheAreaFromTheBottom) {
  const std::deque<std::string> messages = {"first", "second", "0123456789abcdefghij", "last"};
  const struct {
    int width, count;
    std::vector<std::string> expected;
  } cases[] = {
      {80, 10, {"first", "second", "0123456789abcdefghij", "last"}},
      {80, 2, {"0123456789abcdefghij", "last"}},
      // A long message wraps; the area cuts its head off, not its end.
      {8, 4, {"01234567", "89abcdef", "ghij", "last"}},
      {8, 3, {"89abcdef", "ghij", "last"}},
      {8, 0, {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(MessageLines(messages, c.width, c.count), c.expected)
        << "width " << c.width << " count " << c.count;
  }
  EXPECT_EQ(MessageLines({"", "x"}, 10, 5), (std::vector<std::string>{"", "x"}));
}

TEST(LiveViewMessages, AMessageShowsAsPrintableLines) {
  const struct {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"read COMM: 1 (ok)", {"read COMM: 1 (ok)"}},
      // A log line with its own end of line: no empty line after it.
      {"RUZEV9>Communication Error !! \r\n", {"RUZEV9>Communication Error !! "}},
      {"one\ntwo\n\nfour", {"one", "two", "", "four"}},
      {"", {""}},
      // Control characters and bytes outside ASCII would move the cursor or
      // take more than one cell.
      {"a\tb\x1b[2Jc\x02" "d\x7f\xc3\xa9", {"a b?[2Jc?d???"}},
  };
  for (const auto &c : cases) EXPECT_EQ(PrintableLines(c.text), c.expected) << c.text;
}

TEST(LiveViewPrompt, KeysEditTheLine) {
  const struct {
    const char *before;
    int key;
    Edit edit;
    const char *after;
  } cases[] = {
      {"rea", 'd', Edit::kChanged, "read"},
      {"read", ' ', Edit::kChanged, "read "},
      {"read", KEY_BACKSPACE, Edit::kChanged, "rea"},
      {"read", 127, Edit::kChanged, "rea"},  // DEL, what most terminals send
      {"read", 8, Edit::kChanged, "rea"},    // Ctrl-H
      {"", KEY_BACKSPACE, Edit::kNone, ""},
      {"read COMM", 27, Edit::kChanged, ""},  // Esc clears
      {"read COMM", '\n', Edit::kSubmit, "read COMM"},
      {"read COMM", '\r', Edit::kSubmit, "read COMM"},
      {"read COMM", KEY_ENTER, Edit::kSubmit, "read COMM"},
      // Keys that are no text leave the line alone.
      {"read", KEY_LEFT, Edit::kNone, "read"},
      {"read", KEY_F(1), Edit::kNone, "read"},
      {"read", '\t', Edit::kNone, "read"},
      {"read", 0xe9, Edit::kNone, "read"},
  };
  for (const auto &c : cases) {
    std::string line = c.before;
    EXPECT_EQ(EditLine(&line, c.key), c.edit) << c.before << " key " << c.key;
    EXPECT_EQ(line, c.after) << c.before << " key " << c.key;
  }
}

}  // namespace
