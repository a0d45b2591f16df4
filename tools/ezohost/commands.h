// The commands a user gives a running ezohost, from the view's prompt, a
// commands file or a scenario's "host" lines: parsing (no library needed) and
// execution as driver requests.
//
//   [NN:] write TIME <12 digits>       the time telegram T<12 digits>
//   [NN:] write <command gate> <bits>  bits in decimal, 0x hex or 0b binary
//   [NN:] read COMM                    the line state
//   [NN:] purge | close | open         REQ_PURGE_INPUT, REQ_CLOSE_PORT, REQ_OPEN_PORT
//   [NN:] change <port> [B:D:P:S]      REQ_CHANGE_PORT, e.g. change pts/7 2400:7:E:2
//   quit | help
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dizuvor9.h"

namespace ezohost {

enum class CommandKind {
  kWriteTime,
  kWriteCommand,
  kReadComm,
  kPurge,
  kClose,
  kOpen,
  kChange,
  kQuit,
  kHelp
};

struct Command {
  CommandKind kind = CommandKind::kHelp;
  int instanceNumber = -1;  // -1: no prefix (the first instance)
  std::string address;      // write: the gate's address
  std::string text;         // write TIME: the telegram text "T" + 12 digits
  uint16_t bits = 0;        // write of a command gate
  std::string port;         // change: the new device name
  bool hasLine = false;     // change: line parameters given
  LineParams line{};
};

// One command line. False with the reason when it is not a command.
bool ParseCommand(const std::string &line, Command *command, std::string *error);

// "B:D:P:S", e.g. 2400:7:E:2 (parity N, O, E, M or S; stop bits 1, 1.5 or 2).
bool ParseLineParams(const std::string &text, LineParams *line);

// A timed command: "<ms> <command>" of a commands file or "host <ms> <command>"
// of a scenario.
struct TimedCommand {
  long long atMs = 0;
  std::string line;
  std::string where;  // "FILE:LINE", for messages
};
// A commands file: "<ms> <command>" a line, '#' comments and blank lines
// skipped. With hostPrefix (a scenario) only lines starting with "host" count
// and the rest is the gateway's. False with "FILE:LINE: reason" on a wrong line.
bool ParseTimedCommands(const std::string &text, const std::string &fileName, bool hostPrefix,
                        std::vector<TimedCommand> *commands, std::string *error);

// Makes one request of the instance the command is for: (opcode, params) ->
// result code.
using RequestFunction = std::function<int(uint32_t opcode, void *params)>;

// Runs a command other than quit and help; returns the driver's result code.
int ExecuteCommand(const Command &command, const RequestFunction &request);

// "0 done", "1 not supported, not applicable or rejected", "2 failed".
std::string ResultInWords(int result);

// The commands, for "help".
extern const char kCommandHelp[];

}  // namespace ezohost
