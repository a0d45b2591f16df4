// Drives ezohost's live view the way the run loop does, for the tmux test:
// a few gates, one of them changing a second after the start, each command
// line echoed as a message; `quit` or Ctrl-C ends it, and a last message
// after End() goes to the plain terminal.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "view.h"

namespace {

std::atomic<bool> interrupted{false};

// After the change, the probe waits this long for a command: a view that did
// not end its wait on Ctrl-C would keep the probe running well past the tmux
// test's bound.
constexpr int kLongWaitMs = 20000;

void OnInterrupt(int) {
  interrupted.store(true);
}

long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

ezohost::GateRow Row(const std::string &address, const std::string &kind, bool bits) {
  ezohost::GateRow row;
  row.address = address;
  row.kind = kind;
  row.bits = bits;
  return row;
}

}  // namespace

int main(int argc, char **argv) {
  int extraRows = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--extra-rows") == 0 && i + 1 < argc) {
      extraRows = std::atoi(argv[++i]);
    } else {
      std::printf(
          "usage: live_view_probe [--extra-rows N]\n"
          "Shows five gates (and N more) in ezohost's live view; W0020001B0A1 takes 421 a\n"
          "second after the start. Each command line typed is echoed; `quit` or Ctrl-C ends\n"
          "the probe, which stops by itself after 60 s.\n");
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }

  // The run loop's way: its own SIGINT handler, without SA_RESTART, so that a
  // wait for a key ends on Ctrl-C.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  std::string error;
  std::unique_ptr<ezohost::View> view = ezohost::MakeLiveView(&error);
  if (!view) {
    std::fprintf(stderr, "live_view_probe: no live view: %s\n", error.c_str());
    return 2;
  }
  std::vector<ezohost::GateRow> rows = {
      Row("COMM", "COMM", false),           Row("TIME", "TIME", false),
      Row("001", "station", false),         Row("W0020001B0A1", "bit", true),
      Row("W0020001CmdC", "command", true),
  };
  rows[0].hasValue = true;
  rows[0].value = 1;
  rows[0].changedMs = 0;
  for (int i = 1; i <= extraRows; ++i) {
    char address[32];
    std::snprintf(address, sizeof address, "W00210%02d", i % 100);
    rows.push_back(Row(address, "sensor", false));
  }
  const std::size_t changing = 3;

  view->Message("probe: starting");
  const auto start = std::chrono::steady_clock::now();
  view->Begin(rows);
  bool changed = false;
  int commands = 0;
  std::string ending;
  int status = 0;
  ezohost::Status line;
  line.line = "01 line up";
  for (;;) {
    const long long now = MsSince(start);
    if (!changed && now >= 1000) {
      changed = true;
      rows[changing].hasValue = true;
      rows[changing].value = 421;
      rows[changing].changedMs = now;
      view->Changed(changing, rows[changing]);
      ++line.telegramsIn;
    }
    line.elapsedMs = now;
    view->SetStatus(line);
    if (interrupted.load()) {
      ending = "probe: stopped by Ctrl-C";
      break;
    }
    if (now >= 60000) {
      ending = "probe: timed out";
      status = 1;
      break;
    }
    std::string command;
    bool inputEnded = false;
    if (view->NextCommand(changed ? kLongWaitMs : static_cast<int>(1000 - now), &command,
                          &inputEnded)) {
      if (command == "quit") {
        ending = "probe: quit after " + std::to_string(commands) +
                 (commands == 1 ? " command" : " commands");
        break;
      }
      ++commands;
      ++line.commandsOut;
      view->Message("probe: got '" + command + "'");
    } else if (inputEnded) {
      ending = "probe: input ended";
      status = 1;
      break;
    }
  }
  view->End();
  view->Message(ending);
  return status;
}
