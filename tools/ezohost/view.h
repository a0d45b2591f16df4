// What ezohost shows while it runs an instance, and where the user's commands
// come from. Two views share this interface: the plain view (one stamped line
// per change on standard output, commands from standard input) and, on a
// terminal, the live view (a table of the gates redrawn in place, a status
// line, the messages below it and a command prompt).
//
// Only the run's main thread calls a view, so a view needs no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace ezohost {

// One declared gate, as the views show it.
struct GateRow {
  int instanceNumber = 1;
  std::string address;  // as declared
  // What the driver made of the address: "COMM", "CBUS", "TIME", "station",
  // "sensor", "bit", "command", or "refused" when the declaration failed.
  std::string kind;
  bool bits = false;      // a bit or command gate: show the value in binary too
  bool hasValue = false;  // false until the driver first puts a value
  double value = 0.0;
  long long changedMs = -1;  // ms since the run began of the last change; -1 never
};

// The status line.
struct Status {
  long long elapsedMs = 0;
  // The line state of every instance in words, e.g. "01 line up  12 line down".
  std::string line;
  uint64_t telegramsIn = 0;  // telegrams the driver read from the gateway
  uint64_t commandsOut = 0;  // command texts the driver sent
  uint64_t lineLosses = 0;   // times a line went from up to down
};

class View {
 public:
  virtual ~View() = default;
  // Every row, once, before the run; a row keeps its index for the run.
  virtual void Begin(const std::vector<GateRow> &rows) = 0;
  // Row `index` took a new value; `row` holds it and the time of the change.
  virtual void Changed(std::size_t index, const GateRow &row) = 0;
  virtual void SetStatus(const Status &status) = 0;
  // A line of text for the user: a command's result, a driver log line, a
  // trace line, a note of the tool's own.
  virtual void Message(const std::string &text) = 0;
  // Waits at most timeoutMs for one command line from the user. True with
  // the line (without its end of line); false on time-out or when the input
  // has ended, which sets *inputEnded. An interrupt (Ctrl-C) ends the wait
  // early; the caller then finds its stop flag set.
  virtual bool NextCommand(int timeoutMs, std::string *line, bool *inputEnded) = 0;
  // The run is over: restores the terminal. Later messages go to out/err.
  virtual void End() = 0;
};

// One line per change with a time stamp, commands from standard input.
std::unique_ptr<View> MakePlainView(std::FILE *out);
// The live view on the terminal of standard input and output; nullptr with
// a reason when it cannot run (not a terminal, no terminal library, Windows).
std::unique_ptr<View> MakeLiveView(std::string *error);

}  // namespace ezohost
