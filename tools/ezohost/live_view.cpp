// The live view: the table of the gates, the status line, the messages and a
// command prompt on the terminal of standard input and output, drawn with
// ncurses. The terminal stays in cbreak mode (not raw), so Ctrl-C still
// raises SIGINT and stops the run.
#include "live_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#if !defined(_WIN32) && !defined(TARVO_NO_CURSES)
#define TARVO_LIVE_VIEW 1
#include <curses.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#endif

namespace ezohost::live {

// Returns "" for negative, fractional or above-32-bit values. Groups of 8 are counted from the low
// end. For example, 300 needs 9 digits and gives "1 00101100". Zero gives "0".
std::string Binary(double value) {
  if (!(value >= 0.0 && value <= 4294967295.0) || std::floor(value) != value) return "";
  const auto bits = static_cast<unsigned long>(value);
  int digits = 1;
  while (digits < 32 && (bits >> digits) != 0) ++digits;
  std::string text;
  for (int bit = digits - 1; bit >= 0; --bit) {
    text += ((bits >> bit) & 1U) != 0 ? '1' : '0';
    if (bit > 0 && bit % 8 == 0) text += ' ';
  }
  return text;
}

// Minutes do not wrap at the hour. For example, 125432 gives "02:05.432", and 3600000 gives
// "60:00.000".
std::string ClockTime(long long ms) {
  if (ms < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld.%03lld", ms / 60000, ms / 1000 % 60, ms % 1000);
  return text;
}

std::string ValueText(const GateRow &row) {
  if (!row.hasValue) return "-";
  char text[48];
  // Whole numbers below 1e15 print without an exponent or decimals. Others use %g, so 2.5 gives
  // "2.5" and 1e16 gives "1e+16".
  if (std::floor(row.value) == row.value && std::fabs(row.value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", row.value);
  } else {
    std::snprintf(text, sizeof text, "%g", row.value);
  }
  return text;
}

// The widths fit the longest address and kind. Value is at least 12 once there is any row. A
// binary column appears only if some row has bits.
Columns ColumnsFor(const std::vector<GateRow> &rows) {
  Columns columns;
  for (const GateRow &row : rows) {
    columns.address = std::max(columns.address, row.address.size());
    columns.kind = std::max(columns.kind, row.kind.size());
    columns.value = std::max<std::size_t>(columns.value, 12);
    if (row.bits) columns.binary = 35;  // 32 digits in groups of 8
  }
  return columns;
}

namespace {

// Every field, even one wider than its width, is followed by two blanks, so columns never run
// together.
void Pad(std::string *line, const std::string &field, std::size_t width) {
  *line += field;
  if (field.size() < width) line->append(width - field.size(), ' ');
  *line += "  ";
}

void PadLeft(std::string *line, const std::string &field, std::size_t width) {
  if (field.size() < width) line->append(width - field.size(), ' ');
  *line += field;
  *line += "  ";
}

}  // namespace

std::string HeaderText(const Columns &columns) {
  std::string line;
  // Width 2 matches the "%02d" instance number that RowText writes under it.
  Pad(&line, "in", 2);
  Pad(&line, "address", columns.address);
  Pad(&line, "kind", columns.kind);
  PadLeft(&line, "value", columns.value);
  if (columns.binary > 0) Pad(&line, "binary", columns.binary);
  line += "changed";
  return line;
}

std::string RowText(const GateRow &row, const Columns &columns) {
  std::string line;
  char instance[16];
  std::snprintf(instance, sizeof instance, "%02d", row.instanceNumber);
  Pad(&line, instance, 2);
  Pad(&line, row.address, columns.address);
  Pad(&line, row.kind, columns.kind);
  PadLeft(&line, ValueText(row), columns.value);
  if (columns.binary > 0) {
    // Rows without bits, or without a value yet, leave the binary column blank but still padded.
    const std::string binary = row.bits && row.hasValue ? Binary(row.value) : "";
    PadLeft(&line, binary, columns.binary);
  }
  line += ClockTime(row.changedMs);
  return line;
}

// Elapsed time is shown as hours, minutes and seconds. For example, 3725000 ms gives "01:02:05".
std::string StatusText(const Status &status) {
  const long long seconds = status.elapsedMs / 1000;
  char text[160];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld  |  ", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  std::string line = text;
  line += status.line.empty() ? std::string("no line yet") : status.line;
  std::snprintf(text, sizeof text, "  |  telegrams in %llu  commands out %llu  line losses %llu",
                static_cast<unsigned long long>(status.telegramsIn),
                static_cast<unsigned long long>(status.commandsOut),
                static_cast<unsigned long long>(status.lineLosses));
  return line + text;
}

// The screen from the top is the header, the rows, an optional note line, the status line, the
// messages and, on the last line, the prompt. Rows give way to a minimum number of message lines.
Layout PlanScreen(int lines, std::size_t rowCount, std::size_t wantedFirstRow) {
  Layout layout;
  lines = std::max(lines, 1);
  layout.promptLine = lines - 1;
  if (lines < 3) {  // room for the prompt and the status line at most
    layout.headerLine = -1;
    layout.firstRowLine = -1;
    layout.rowsBelow = rowCount;
    layout.statusLine = lines == 2 ? 0 : -1;
    return layout;
  }
  const int room = lines - 3;  // besides the header, the status and the prompt
  // At least three message lines on 8 or more screen lines, one on 5 to 7, none on 3 or 4.
  const int minMessages = room >= 5 ? 3 : (room >= 2 ? 1 : 0);
  const auto space = static_cast<std::size_t>(room - minMessages);
  bool note = false;
  if (rowCount <= space) {
    layout.shownRows = rowCount;
  } else if (space >= 1) {
    note = true;
    layout.shownRows = space - 1;
  }
  // Clamps the wanted first row so the last page is full. In the example above, a wanted row of 20
  // becomes 13.
  layout.firstRow = std::min(wantedFirstRow, rowCount - layout.shownRows);
  layout.rowsAbove = layout.firstRow;
  layout.rowsBelow = rowCount - layout.firstRow - layout.shownRows;
  int next = layout.firstRowLine + static_cast<int>(layout.shownRows);
  if (note) layout.noteLine = next++;
  layout.statusLine = next++;
  // Whatever is left above the prompt goes to messages, which can be more than the minimum when
  // the rows are few.
  layout.messageLines = layout.promptLine - next;
  layout.firstMessageLine = layout.messageLines > 0 ? next : -1;
  return layout;
}

std::string NoteText(const Layout &layout) {
  std::string text;
  if (layout.rowsAbove > 0) text += std::to_string(layout.rowsAbove) + " rows above, ";
  text += std::to_string(layout.rowsBelow) + " more below (PgUp/PgDn)";
  return text;
}

// Tabs become blanks, and any other control byte or byte from 0x7f up becomes '?', one per byte,
// so a multi-byte UTF-8 character shows as several '?'.
std::string Printable(const std::string &text) {
  std::string shown = text;
  for (char &c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\t') {
      c = ' ';
    } else if (byte < 0x20 || byte >= 0x7f) {
      c = '?';
    }
  }
  return shown;
}

// Splits at '\n' and drops one '\r' before it. "a\r\nb\n" gives "a" and "b". "a\n\n" gives "a" and
// "". "" gives one empty line.
std::vector<std::string> PrintableLines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find('\n', begin);
    std::string line =
        text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (end == std::string::npos) {
      // A text that ends its last line adds no empty line after it.
      if (!line.empty() || lines.empty()) lines.push_back(Printable(line));
      return lines;
    }
    lines.push_back(Printable(line));
    begin = end + 1;
  }
}

// Walks from the newest message back, cutting each into pieces of the screen width, and reverses
// at the end so the oldest is on top. With width 10 and count 3, "abc" followed by a 15-character
// message gives "abc", then the first 10 characters, then the last 5. When count runs out, the top
// line can be a middle piece.
std::vector<std::string> MessageLines(const std::deque<std::string> &messages, int width,
                                      int count) {
  std::vector<std::string> lines;
  if (width < 1 || count < 1) return lines;
  const auto w = static_cast<std::size_t>(width);
  const auto wanted = static_cast<std::size_t>(count);
  for (auto message = messages.rbegin(); message != messages.rend() && lines.size() < wanted;
       ++message) {
    // The pieces of one message, last piece first.
    const std::size_t pieces = message->empty() ? 1 : (message->size() + w - 1) / w;
    for (std::size_t piece = pieces; piece-- > 0 && lines.size() < wanted;) {
      lines.push_back(message->substr(piece * w, w));
    }
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

#if defined(TARVO_LIVE_VIEW)

// kNone means the line did not change, so the caller can skip a redraw. 127 and 8 both act as
// Backspace, and Esc clears the whole line.
Edit EditLine(std::string *line, int key) {
  if (key == '\n' || key == '\r' || key == KEY_ENTER) return Edit::kSubmit;
  if (key == KEY_BACKSPACE || key == 127 || key == 8) {
    if (line->empty()) return Edit::kNone;
    line->pop_back();
    return Edit::kChanged;
  }
  if (key == 27) {  // Esc
    if (line->empty()) return Edit::kNone;
    line->clear();
    return Edit::kChanged;
  }
  // Only printable ASCII is typed in. Other keys, including function keys, are ignored.
  if (key >= 0x20 && key < 0x7f) {
    *line += static_cast<char>(key);
    return Edit::kChanged;
  }
  return Edit::kNone;
}

#endif

}  // namespace ezohost::live

namespace ezohost {

#if defined(TARVO_LIVE_VIEW)

namespace {

using Clock = std::chrono::steady_clock;

// A steady clock, so highlights and timeouts are not moved by changes to the wall clock.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

class LiveView final : public View {
 public:
  ~LiveView() override { End(); }

  // Addresses are made printable once here. Column widths are computed from these rows only, and
  // Changed keeps them.
  void Begin(const std::vector<GateRow> &rows) override {
    rows_ = rows;
    for (GateRow &row : rows_) row.address = live::Printable(row.address);
    litUntil_.assign(rows_.size(), 0);
    columns_ = live::ColumnsFor(rows_);
    Start();
    Draw();
  }

  // An out-of-range index is ignored. The row stays highlighted for kHighlightMs from now.
  void Changed(std::size_t index, const GateRow &row) override {
    if (index >= rows_.size()) return;
    rows_[index] = row;
    rows_[index].address = live::Printable(row.address);
    litUntil_[index] = NowMs() + live::kHighlightMs;
    Draw();
  }

  void SetStatus(const Status &status) override {
    status_ = status;
    Draw();
  }

  // Once the screen has ended or never started, messages go to standard output as plain lines, so
  // none are lost.
  void Message(const std::string &text) override {
    if (ended_ || failed_) {
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
      return;
    }
    for (const std::string &line : live::PrintableLines(text)) messages_.push_back(line);
    while (messages_.size() > kKeptMessages) messages_.pop_front();
    Draw();
  }

  // Returns true with a line when Enter is pressed. It returns false on timeout or when input has
  // ended. The screen is started lazily here too, so a command can be read before Begin.
  bool NextCommand(int timeoutMs, std::string *line, bool *inputEnded) override {
    *inputEnded = false;
    Start();
    if (ended_ || failed_) {
      *inputEnded = true;
      return false;
    }
    const long long deadline = NowMs() + std::max(timeoutMs, 0);
    int keys = 0;
    // Counts polls in a row that reported input without yielding a key.
    int emptyReads = 0;
    // Keys ncurses already holds do not show on the descriptor.
    if (TakeKeys(line, &keys)) return true;
    for (;;) {
      const long long now = NowMs();
      if (now >= deadline) return false;
      // Wake for the end of a highlight too, to take it away on time.
      long long wake = deadline;
      for (long long until : litUntil_) {
        if (until > now && until < wake) wake = until;
      }
      pollfd input{STDIN_FILENO, POLLIN, 0};
      // Sleeps until a key, the deadline, or the earliest highlight end, whichever comes first.
      const int ready = poll(&input, 1, static_cast<int>(wake - now));
      if (ready < 0) {
        if (errno != EINTR) {
          *inputEnded = true;
          return false;
        }
        // A signal: Ctrl-C for the caller to see, or a resize for ncurses.
        return TakeKeys(line, &keys);
      }
      // Woken only for time: the redraw removes highlights that have run out.
      if (ready == 0) {
        Draw();
        continue;
      }
      // Reset so that only the keys of this wake-up decide whether the read was empty.
      keys = 0;
      if (TakeKeys(line, &keys)) return true;
      // Readable without a key, again and again, or hung up: the terminal
      // is gone.
      emptyReads = keys == 0 ? emptyReads + 1 : 0;
      if ((input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 || emptyReads >= 3) {
        *inputEnded = true;
        return false;
      }
    }
  }

  // Can be called more than once, from the destructor as well. After it, Draw does nothing and
  // Message prints plainly.
  void End() override {
    if (ended_) return;
    ended_ = true;
    if (screen_ != nullptr) {
      endwin();
      delscreen(screen_);
      screen_ = nullptr;
    }
    std::fflush(stdout);
  }

 private:
  static constexpr std::size_t kKeptMessages = 1000;

  // Does nothing once started, ended or failed, so a failed terminal is tried only once. Output
  // already buffered for standard output is flushed before ncurses takes the terminal.
  void Start() {
    if (screen_ != nullptr || ended_ || failed_) return;
    std::fflush(stdout);
    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr) {
      failed_ = true;
      std::fprintf(stderr, "ezohost: the live view cannot start on this terminal\n");
      return;
    }
    set_term(screen_);
    cbreak();  // not raw(): Ctrl-C still interrupts
    noecho();
    // Turns on keypad mode, so PgUp, PgDn and resize arrive as KEY_ codes rather than escape
    // sequences.
    keypad(stdscr, TRUE);
    // Sets a short Esc delay, so Esc clears the prompt at once instead of waiting to see whether
    // an escape sequence follows.
    set_escdelay(25);
    Draw();
  }

  // Reads the keys that are there without waiting; true with a line when
  // Enter came. The keys after an Enter stay for the next call.
  bool TakeKeys(std::string *line, int *keys) {
    // Sets a zero timeout, so wgetch returns ERR as soon as no key is waiting.
    wtimeout(stdscr, 0);
    for (;;) {
      const int key = wgetch(stdscr);
      if (key == ERR) return false;
      ++*keys;
      if (key == KEY_RESIZE) {
        Draw();
        continue;
      }
      if (key == KEY_PPAGE || key == KEY_NPAGE) {
        // Pages by the number of rows currently shown. PgDn may go past the end, and the next Draw
        // clamps it through PlanScreen. PgUp stops at row 0, so row 5 minus a page of 17 gives 0.
        const live::Layout layout = live::PlanScreen(LINES, rows_.size(), firstRow_);
        const std::size_t page = std::max<std::size_t>(layout.shownRows, 1);
        firstRow_ = key == KEY_NPAGE ? layout.firstRow + page
                                     : layout.firstRow - std::min(layout.firstRow, page);
        Draw();
        continue;
      }
      const live::Edit edit = live::EditLine(&input_, key);
      if (edit == live::Edit::kSubmit) {
        *line = input_;
        input_.clear();
        // The command shows among the messages, as a terminal would echo it.
        Message("> " + *line);
        return true;
      }
      if (edit == live::Edit::kChanged) Draw();
    }
  }

  void Draw() {
    if (screen_ == nullptr || ended_) return;
    const int lines = LINES;
    const int width = COLS;
    // The clamped first row is stored back, so paging and resizing always start from a row that is
    // shown.
    const live::Layout layout = live::PlanScreen(lines, rows_.size(), firstRow_);
    firstRow_ = layout.firstRow;
    const long long now = NowMs();
    werase(stdscr);
    if (layout.headerLine >= 0) {
      wattron(stdscr, A_BOLD);
      mvwaddnstr(stdscr, layout.headerLine, 0, live::HeaderText(columns_).c_str(), width);
      wattroff(stdscr, A_BOLD);
    }
    for (std::size_t i = 0; i < layout.shownRows; ++i) {
      const std::size_t row = layout.firstRow + i;
      const bool lit = litUntil_[row] > now;
      if (lit) wattron(stdscr, A_REVERSE);
      mvwaddnstr(stdscr, layout.firstRowLine + static_cast<int>(i), 0,
                 live::RowText(rows_[row], columns_).c_str(), width);
      if (lit) wattroff(stdscr, A_REVERSE);
    }
    if (layout.noteLine >= 0) {
      mvwaddnstr(stdscr, layout.noteLine, 0, live::NoteText(layout).c_str(), width);
    }
    if (layout.statusLine >= 0) {
      wattron(stdscr, A_BOLD);
      // The status line may carry bytes from the serial line, so it is made printable like the
      // messages.
      mvwaddnstr(stdscr, layout.statusLine, 0, live::Printable(live::StatusText(status_)).c_str(),
                 width);
      wattroff(stdscr, A_BOLD);
    }
    if (layout.messageLines > 0) {
      const std::vector<std::string> shown =
          live::MessageLines(messages_, width, layout.messageLines);
      for (std::size_t i = 0; i < shown.size(); ++i) {
        mvwaddnstr(stdscr, layout.firstMessageLine + static_cast<int>(i), 0, shown[i].c_str(),
                   width);
      }
    }
    // The prompt: the end of a line longer than the screen.
    std::string prompt = "> " + input_;
    // Keeps only the tail of a long prompt, leaving the last column free. With 20 columns and 25
    // typed characters, only the last 19 are shown.
    const auto room = static_cast<std::size_t>(std::max(width - 1, 1));
    if (prompt.size() > room) prompt = prompt.substr(prompt.size() - room);
    mvwaddnstr(stdscr, layout.promptLine, 0, prompt.c_str(), width);
    wrefresh(stdscr);
  }

  // Owned here; released by End through endwin and delscreen.
  SCREEN *screen_ = nullptr;
  bool ended_ = false;
  // Set when newterm fails. After that, Start is not retried and input counts as ended.
  bool failed_ = false;
  std::vector<GateRow> rows_;
  std::vector<long long> litUntil_;  // NowMs() until which a row is highlighted
  live::Columns columns_;
  // The row the user scrolled to, clamped on every Draw.
  std::size_t firstRow_ = 0;
  Status status_;
  std::deque<std::string> messages_;
  // The command being typed, kept across NextCommand calls until Enter.
  std::string input_;
};

}  // namespace

}  // namespace ezohost

// term.h defines a macro for every terminal capability (lines, columns, ...),
// so it comes after the code above.
#include <term.h>

namespace ezohost {

// Checks, before any screen is set up, that both ends are a terminal and that TERM has a terminfo
// entry. The terminal set up for the check is freed again, because Start opens its own with
// newterm.
std::unique_ptr<View> MakeLiveView(std::string *error) {
  if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) {
    if (error != nullptr) *error = "standard input and output are not both a terminal";
    return nullptr;
  }
  const char *term = std::getenv("TERM");
  int status = 0;
  if (term == nullptr || *term == '\0' || setupterm(term, STDOUT_FILENO, &status) != OK) {
    if (error != nullptr) {
      *error = std::string("the terminal type ") + (term != nullptr ? term : "(TERM not set)") +
               " is not known";
    }
    return nullptr;
  }
  del_curterm(cur_term);
  return std::make_unique<LiveView>();
}

#elif defined(_WIN32)

// There is no live view on Windows, so this always fails with the reason.
std::unique_ptr<View> MakeLiveView(std::string *error) {
  if (error != nullptr) *error = "the live view is not available on Windows";
  return nullptr;
}

#else

// Builds without ncurses always fail here with the reason, so callers fall back to another view.
std::unique_ptr<View> MakeLiveView(std::string *error) {
  if (error != nullptr)
    *error = "this ezohost was built without ncurses (scripts/setup installs it)";
  return nullptr;
}

#endif

}  // namespace ezohost
