/*
 * Turns a user's command text into a Command and a Command into one driver request. ParseCommand
 * splits the text into words, takes an optional instance prefix, matches the verb and checks its
 * arguments, using ParseBits for command-gate values and ParseLineParams for change.
 * ParseTimedCommands runs every line of a commands file or scenario through ParseCommand as it
 * loads, so one bad line fails the whole file with its FILE:LINE. ExecuteCommand builds the
 * request's parameters on its own stack and hands them to the caller's RequestFunction, which
 * picks the instance, and ResultInWords names the returned code.
 */
#include "commands.h"

#include <cctype>
#include <cstring>
#include <sstream>

namespace ezohost {
namespace {

// False for an empty string, so an empty field such as the second part of "2400::E:2" is refused
// too.
bool AllDigits(const std::string &text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Decimal, 0x hexadecimal or 0b binary, 1 to 0xFFFF.
bool ParseBits(const std::string &text, uint16_t *bits) {
  // The prefix picks the base: "0b10" is base 2 with digits "10" and gives 2, while "0x" alone is
  // too short for a prefix and fails as a decimal holding 'x'.
  int base = 10;
  std::string digits = text;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = text.substr(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    digits = text.substr(2);
  }
  // Sixteen digits is enough for any 16-bit value written in binary.
  if (digits.empty() || digits.size() > 16) return false;
  unsigned long value = 0;
  for (char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // Refuses a digit the base lacks, such as 'a' in decimal or '2' in binary.
    if (digit < 0 || digit >= base) return false;
    value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit);
    // The value is checked after every digit, so it never passes 0xFFFF * 16 + 15 and cannot
    // overflow; "65536" fails at its last digit.
    if (value > 0xFFFF) return false;
  }
  *bits = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

const char kCommandHelp[] =
    "commands ([NN:] before one is for instance NN, else the first):\n"
    "  write TIME <12 digits>       send the time telegram T<12 digits>\n"
    "  write <command gate> <bits>  e.g. write W0020001CmdC 0b10 (decimal, 0x, 0b)\n"
    "  read COMM                    the line state (0 up, 2 down)\n"
    "  purge | close | open         discard the port's input, close it, open it again\n"
    "  change <port> [B:D:P:S]      move to another port, e.g. change pts/7 2400:7:E:2\n"
    "  quit                         end the run\n"
    "  help                         this text";

// Needs exactly four ':'-separated parts: "2400:7:E:2" gives baud 2400, 7 data bits, parity code 2
// (the index of 'E' in "NOEMS") and stop code 2.
bool ParseLineParams(const std::string &text, LineParams *line) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ':')) parts.push_back(part);
  if (parts.size() != 4 || !AllDigits(parts[0]) || !AllDigits(parts[1])) return false;
  // Limiting the digit counts first means stol and stoi only ever see numbers small enough to
  // convert before the range check.
  if (parts[0].size() > 5 || parts[1].size() > 1) return false;
  const long baud = std::stol(parts[0]);
  const int bits = std::stoi(parts[1]);
  if (baud < 50 || baud > 65535 || bits < 5 || bits > 8) return false;
  static const char kParities[] = "NOEMS";
  if (parts[2].size() != 1) return false;
  const char *parity =
      std::strchr(kParities, std::toupper(static_cast<unsigned char>(parts[2][0])));
  // strchr also finds the string's own terminator, so a NUL parity character is refused here.
  if (parity == nullptr || *parity == '\0') return false;
  // Stop codes are 0 for "1", 1 for "1.5" and 2 for "2"; the text must match exactly, so "1.50"
  // fails.
  uint16_t stop = 0;
  if (parts[3] == "1") {
    stop = 0;
  } else if (parts[3] == "1.5") {
    stop = 1;
  } else if (parts[3] == "2") {
    stop = 2;
  } else {
    return false;
  }
  line->baudRate = static_cast<uint16_t>(baud);
  line->dataBits = static_cast<uint16_t>(bits);
  line->stopBits = stop;
  line->parity = static_cast<uint16_t>(parity - kParities);
  return true;
}

// On failure only *error is written; *command is assigned only after every check has passed.
bool ParseCommand(const std::string &text, Command *command, std::string *error) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) {
    *error = "empty command (help lists them)";
    return false;
  }
  Command parsed;
  // An instance prefix: "12:" on its own or glued to the verb ("12:read").
  const std::size_t colon = words[0].find(':');
  if (colon != std::string::npos && colon > 0 && AllDigits(words[0].substr(0, colon))) {
    // More than three digits is refused before stoi runs, so "1234:read" fails here while
    // "12:read" sets instance 12.
    if (colon > 3 || std::stoi(words[0].substr(0, colon)) > 255) {
      *error = "instance number " + words[0].substr(0, colon) + " is not 0 to 255";
      return false;
    }
    parsed.instanceNumber = std::stoi(words[0].substr(0, colon));
    const std::string rest = words[0].substr(colon + 1);
    // "12: read", with the prefix as its own word, drops that word; "12:read" keeps "read" as the
    // verb.
    if (rest.empty()) {
      words.erase(words.begin());
    } else {
      words[0] = rest;
    }
    if (words.empty()) {
      *error = "nothing after the instance number";
      return false;
    }
  }
  // Only the verb is case-folded; TIME and COMM below must be written in upper case.
  const std::string verb = Lower(words[0]);
  const std::size_t args = words.size() - 1;
  auto fail = [&](const std::string &reason) {
    *error = reason;
    return false;
  };
  auto noArguments = [&](CommandKind kind) {
    if (args != 0) return fail(verb + " takes no arguments");
    parsed.kind = kind;
    return true;
  };
  bool ok = false;
  if (verb == "write") {
    if (args != 2) return fail("write takes a gate address and a value (write TIME 240101120000)");
    parsed.address = words[1];
    if (words[1] == "TIME") {
      if (words[2].size() != 12 || !AllDigits(words[2])) {
        return fail("write TIME takes 12 digits, not '" + words[2] + "'");
      }
      parsed.kind = CommandKind::kWriteTime;
      parsed.text = "T" + words[2];
    } else {
      // Only the length is checked: any address of 9 or more characters is accepted as it stands.
      if (words[1].size() < 9) {
        return fail("'" + words[1] +
                    "' is no command gate (type letter, station, four hex "
                    "digits and a section name)");
      }
      if (!ParseBits(words[2], &parsed.bits)) {
        return fail("the bits '" + words[2] +
                    "' are not a number from 0 to 65535 (decimal, "
                    "0x or 0b)");
      }
      parsed.kind = CommandKind::kWriteCommand;
    }
    ok = true;
  } else if (verb == "read") {
    if (args != 1 || words[1] != "COMM") return fail("only COMM can be read: read COMM");
    parsed.kind = CommandKind::kReadComm;
    ok = true;
  } else if (verb == "purge") {
    ok = noArguments(CommandKind::kPurge);
  } else if (verb == "close") {
    ok = noArguments(CommandKind::kClose);
  } else if (verb == "open") {
    ok = noArguments(CommandKind::kOpen);
  } else if (verb == "quit") {
    ok = noArguments(CommandKind::kQuit);
  } else if (verb == "help") {
    ok = noArguments(CommandKind::kHelp);
  } else if (verb == "change") {
    if (args < 1 || args > 2) return fail("change takes a port and optionally B:D:P:S");
    if (words[1].size() > 11) return fail("the port name '" + words[1] + "' is over 11 characters");
    parsed.kind = CommandKind::kChange;
    parsed.port = words[1];
    if (args == 2) {
      if (!ParseLineParams(words[2], &parsed.line)) {
        return fail("'" + words[2] + "' is not BAUD:BITS:PARITY:STOP, e.g. 2400:7:E:2");
      }
      parsed.hasLine = true;
    }
    ok = true;
  } else {
    return fail("unknown command '" + words[0] + "' (help lists them)");
  }
  // ok is false only when noArguments failed, and its fail call has already set *error.
  if (!ok) return false;
  // Checked after the verb is parsed, so "3:quit" is recognised and then refused as a command for
  // the whole run.
  if (parsed.instanceNumber >= 0 &&
      (parsed.kind == CommandKind::kQuit || parsed.kind == CommandKind::kHelp)) {
    return fail(verb + " is for the whole run, not one instance");
  }
  *command = parsed;
  return true;
}

bool ParseTimedCommands(const std::string &text, const std::string &fileName, bool hostPrefix,
                        std::vector<TimedCommand> *commands, std::string *error) {
  std::istringstream lines(text);
  int number = 0;
  // Every line is counted, blank and comment lines included, so FILE:LINE names the line as it
  // appears in the file.
  for (std::string line; std::getline(lines, line);) {
    ++number;
    // Drops a trailing CR so files with CRLF line ends parse the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string first;
    // '#' is tested before the host check, so a comment line is skipped in both modes.
    if (!(words >> first) || first[0] == '#') continue;
    const std::string where = fileName + ":" + std::to_string(number);
    if (hostPrefix) {
      // In scenario mode, lines not starting with "host" belong to the gateway and are skipped
      // without error.
      if (first != "host") continue;
      if (!(words >> first)) {
        *error = where + ": host needs a time in ms and a command";
        return false;
      }
    }
    // Nine digits at most keeps the time below 10^9 ms for stoll.
    if (!AllDigits(first) || first.size() > 9) {
      *error = where + ": '" + first + "' is not a time in milliseconds";
      return false;
    }
    std::string rest;
    std::getline(words, rest);
    // Leading blanks are cut so the stored line starts at the command: "500   2:read COMM" keeps
    // "2:read COMM".
    const std::size_t start = rest.find_first_not_of(" \t");
    rest = start == std::string::npos ? "" : rest.substr(start);
    Command command;
    std::string reason;
    if (!ParseCommand(rest, &command, &reason)) {
      *error = where + ": " + reason;
      return false;
    }
    // The command is stored as its text with its time and place; the parsed Command here only
    // serves the check.
    commands->push_back(TimedCommand{std::stoll(first), rest, where});
  }
  return true;
}

// Every params record is built in this frame and lives only for the single request call.
int ExecuteCommand(const Command &command, const RequestFunction &request) {
  switch (command.kind) {
    case CommandKind::kWriteTime: {
      char text[16] = {};
      // Copies at most 15 characters so the zeroed buffer stays NUL-terminated; a valid telegram
      // is 13.
      std::memcpy(text, command.text.c_str(), command.text.size() < 15 ? command.text.size() : 15);
      GateAccess access{};
      access.addressString = "TIME";
      access.addressKind = KIND_TIME;
      access.value = text;
      return request(REQ_WRITE_GATE, &access);
    }
    case CommandKind::kWriteCommand: {
      // The host's value record: the 16-bit value at offset 2.
      unsigned char record[16] = {};
      // The 16-bit value is copied in host byte order; every other byte of the record stays zero.
      std::memcpy(record + 2, &command.bits, sizeof command.bits);
      GateAccess access{};
      access.addressString = command.address.c_str();
      access.addressKind = KIND_COMMAND;
      access.value = record;
      return request(REQ_WRITE_GATE, &access);
    }
    case CommandKind::kReadComm: {
      unsigned char record[16] = {};
      GateAccess access{};
      access.addressString = "COMM";
      access.addressKind = KIND_COMM;
      access.value = record;
      return request(REQ_READ_GATE, &access);
    }
    case CommandKind::kPurge:
      return request(REQ_PURGE_INPUT, nullptr);
    case CommandKind::kClose:
      return request(REQ_CLOSE_PORT, nullptr);
    case CommandKind::kOpen:
      return request(REQ_OPEN_PORT, nullptr);
    case CommandKind::kChange: {
      PortChange change{};
      // A name shorter than portName is copied whole; a longer one is cut to sizeof portName - 1
      // characters, so the zeroed last byte ends it.
      std::memcpy(change.portName, command.port.c_str(),
                  command.port.size() < sizeof change.portName ? command.port.size()
                                                               : sizeof change.portName - 1);
      // Without B:D:P:S the line parameters stay all zero.
      if (command.hasLine) change.lineParams = command.line;
      return request(REQ_CHANGE_PORT, &change);
    }
    // Quit and help are handled by the caller; reaching this point returns RESULT_NOT_SUPPORTED.
    case CommandKind::kQuit:
    case CommandKind::kHelp:
      break;
  }
  return RESULT_NOT_SUPPORTED;
}

std::string ResultInWords(int result) {
  switch (result) {
    case RESULT_DONE:
      return "0 done";
    case RESULT_NOT_SUPPORTED:
      return "1 not supported, not applicable or rejected";
    case RESULT_FAILED:
      return "2 failed";
    default:
      // Any other code keeps its number, e.g. 7 gives "7 unknown result".
      return std::to_string(result) + " unknown result";
  }
}

}  // namespace ezohost
