// ezohost's parsers as functions: the command line, gates files, commands and
// timed commands, and what a command asks of the driver.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "gate_list.h"
#include "options.h"
#include "simulate.h"

namespace ezohost {
namespace {

// Splits on single spaces only, so two spaces in a row give an empty word, and a trailing space
// adds nothing. For example, "a  b " yields "a", "", "b". Empty text yields no words at all.
std::vector<std::string> Words(const std::string &text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find(' ', at);
    // At the last word, find returns npos, and substr takes everything left of the text.
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return words;
}

// One command line for ParseOptions. ok says whether it should parse, and expected is read two
// ways depending on ok.
struct OptionsCase {
  std::string args;
  bool ok;
  std::string expected;  // "N:PORT:GATES ..." of each instance, or a piece of the error
};

// Flattens every parsed instance into "N:PORT:" followed by "ADDR/TYPE," for each gate, with a
// space between instances. An instance without gates ends at its colon, as in "3:A: 4:B:".
std::string Describe(const Options &options) {
  std::string text;
  for (const InstanceOptions &instance : options.instances) {
    if (!text.empty()) text += " ";
    text += std::to_string(instance.number) + ":" + instance.port + ":";
    for (const GateEntry &gate : instance.gates)
      text += gate.address + "/" + std::to_string(gate.type) + ",";
  }
  return text;
}

// A port is paired with an instance whether it comes before the instance ("--port A --instance 3")
// or after it. Two ports for one instance, or an instance without a port, fails.
TEST(EzohostOptions, PairsPortsAndGatesWithTheirInstances) {
  const OptionsCase cases[] = {
      // The old form: the port before the instance belongs to it.
      {"--run 5 --port pts/3 --instance 2 --gate 0021234", true, "2:pts/3:0021234/0,"},
      {"--instance 1 --port A --gate COMM --instance 12 --port B --gate TIME:7", true,
       "1:A:COMM/0, 12:B:TIME/7,"},
      {"--port A --instance 3 --instance 4 --port B", true, "3:A: 4:B:"},
      {"--instance 1 --port A --instance 2", false, "instance 2 needs a --port"},
      {"--instance 1 --port A --port B", false, "has two ports"},
      {"--instance 1 --port A --instance 1 --port B", false, "given twice"},
      {"--instance 256 --port A", false, "0 to 255"},
      {"--port 123456789012", false, "1 to 11 characters"},
      {"--duration 0 --port A", false, "1 to 86400"},
      {"--duration 5x --port A", false, "1 to 86400"},
      {"--gate W0020001CmdC:x --port A", false, "must be a number"},
      {"--simulate --port A", false, "no --port"},
      {"--simulate --instance 1 --instance 2", false, "one instance"},
      {"--port A --bogus", false, "unknown"},
      {"--port", false, "incomplete"},
  };
  // Each case runs on a fresh Options. A success expected and got must be a run with exactly the
  // described instances. A failure only has to contain the expected piece somewhere in the error.
  for (const OptionsCase &c : cases) {
    Options options;
    std::string error;
    const bool ok = ParseOptions(Words(c.args), &options, &error);
    EXPECT_EQ(ok, c.ok) << c.args << ": " << error;
    if (ok && c.ok) {
      EXPECT_EQ(options.action, Options::Action::kRun) << c.args;
      EXPECT_EQ(Describe(options), c.expected) << c.args;
    } else if (!ok) {
      EXPECT_NE(error.find(c.expected), std::string::npos) << c.args << ": " << error;
    }
  }
}

// The action depends on what is given. No arguments or only --hex asks for info, --check for a
// check, a port or --simulate for a run, and --help wins over everything else.
TEST(EzohostOptions, PicksTheAction) {
  struct Case {
    std::string args;
    Options::Action action;
  } cases[] = {
      {"", Options::Action::kInfo},
      {"--hex", Options::Action::kInfo},
      {"--check dir --instance 3", Options::Action::kCheck},
      {"--port A", Options::Action::kRun},
      {"--simulate", Options::Action::kRun},
      {"--port A --help", Options::Action::kHelp},
  };
  for (const Case &c : cases) {
    Options options;
    std::string error;
    // ParseOptions is given an empty vector for the empty case, the same result Words("") would
    // give.
    ASSERT_TRUE(
        ParseOptions(c.args.empty() ? std::vector<std::string>{} : Words(c.args), &options, &error))
        << c.args << ": " << error;
    EXPECT_EQ(options.action, c.action) << c.args;
  }
  Options options;
  std::string error;
  // --duration 3 and then --run 4 on one line leave 4, so the later of the two counts.
  ASSERT_TRUE(ParseOptions(Words("--simulate s.txt --duration 3 --run 4"), &options, &error));
  EXPECT_EQ(options.scenario, "s.txt");
  EXPECT_EQ(options.durationSeconds, 4);  // --run is the same as --duration
  // The same Options object is reused here, so an empty scenario means the parse did not keep
  // "s.txt" from the earlier parse.
  ASSERT_TRUE(ParseOptions(Words("--simulate --plain"), &options, &error));
  EXPECT_TRUE(options.scenario.empty());
  EXPECT_TRUE(options.plain);
  // Arguments for the gateway keep their order; without --simulate there is
  // no gateway to take them.
  ASSERT_TRUE(ParseOptions(Words("--simulate s.txt --gateway-option --frames --gateway-option "
                                 "--retries --gateway-option 5"),
                           &options, &error));
  // Every value after --gateway-option is kept as it stands, even one that looks like an option
  // ("--retries"), and in the order given.
  EXPECT_EQ(options.gatewayOptions, (std::vector<std::string>{"--frames", "--retries", "5"}));
  // Both lines lack --simulate, and each must fail with the same message whether or not a port is
  // given.
  for (const char *args : {"--port A --gateway-option --frames", "--gateway-option --frames"}) {
    EXPECT_FALSE(ParseOptions(Words(args), &options, &error)) << args;
    EXPECT_NE(error.find("--gateway-option goes with --simulate"), std::string::npos) << error;
  }
}

// A gates file holds one address per line, with an optional type that defaults to 0. '#' starts a
// comment, and blank lines and surrounding white space are skipped. Errors name "file:line".
TEST(EzohostGatesFile, ReadsAddressesAndTypesAndNamesTheWrongLine) {
  struct Case {
    std::string text;
    bool ok;
    std::string expected;  // "ADDR/T," of each gate, or the error
  } cases[] = {
      {"COMM\n# a comment\n\n  TIME 7  # the clock\nW0020001CmdC\t0\n", true,
       "COMM/0,TIME/7,W0020001CmdC/0,"},
      {"002 5\r\n003\r\n", true, "002/5,003/0,"},
      {"", true, ""},
      {"COMM\nTIME seven\n", false, "g.txt:2: the gate type must be a number, not 'seven'"},
      {"\n\n002 0 1\n", false, "g.txt:3: more than an address and a gate type"},
      {"COMM\n" + std::string(64, 'A') + "\n", false, "g.txt:2: the address is longer"},
  };
  for (const Case &c : cases) {
    std::vector<GateEntry> gates;
    std::string error;
    const bool ok = ParseGatesFile(c.text, "g.txt", &gates, &error);
    EXPECT_EQ(ok, c.ok) << c.text << ": " << error;
    if (c.ok) {
      std::string got;
      for (const GateEntry &gate : gates)
        got += gate.address + "/" + std::to_string(gate.type) + ",";
      // "\r" of a line end is white space, not part of the type.
      EXPECT_EQ(got, c.expected) << c.text;
    } else {
      // rfind(expected, 0) == 0 holds only when the error begins with expected, so the file name
      // and line number must come first.
      EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
    }
  }
}

// Reads instance 1's init file from the examples directory. The three fixed gates come first, then
// its stations.
TEST(EzohostGatesFile, DefaultsComeFromTheInitFileAndAddingSkipsRepeats) {
  std::vector<GateEntry> gates;
  std::string error;
  ASSERT_TRUE(DefaultGates(TARVO_EXAMPLES_DIR, 1, &gates, &error)) << error;
  std::string got;
  for (const GateEntry &gate : gates) got += gate.address + "/" + std::to_string(gate.type) + ",";
  EXPECT_EQ(got, "COMM/0,CBUS/0,TIME/7,002/0,003/0,005/0,");
  // AddGates skips an entry only when both address and type repeat. ("002",0) and ("CBUS",0) are
  // already there, ("002",5) differs by type, so 6 gates become 7 and the new one is last.
  AddGates({{"002", 0}, {"002", 5}, {"CBUS", 0}}, &gates);
  EXPECT_EQ(gates.size(), 7u);
  EXPECT_EQ(gates.back(), (GateEntry{"002", 5}));

  // Instance 42 has no init file. The call fails and names the file it looked for, yet it still
  // fills in the three fixed gates.
  std::vector<GateEntry> none;
  EXPECT_FALSE(DefaultGates(TARVO_EXAMPLES_DIR, 42, &none, &error));
  EXPECT_NE(error.find("ruzEV942.INT"), std::string::npos) << error;
  EXPECT_EQ(none.size(), 3u);  // COMM, CBUS and TIME all the same
}

// Each refusal reason names what is wrong: a wrong type for COMM, TIME needing type 7, an unknown
// station, an unknown section of a bit address, or text that is not an address at all.
TEST(EzohostGatesFile, RefusalReasons) {
  EXPECT_NE(RefusalReason({"COMM", 3}).find("type 3 is not 0, 5 or 7"), std::string::npos);
  EXPECT_NE(RefusalReason({"TIME", 0}).find("type 7"), std::string::npos);
  EXPECT_NE(RefusalReason({"009", 0}).find("station 009 is not in the init file"),
            std::string::npos);
  EXPECT_NE(RefusalReason({"W0020001FooM", 0}).find("section 'FooM'"), std::string::npos);
  EXPECT_NE(RefusalReason({"hello", 0}).find("not an address"), std::string::npos);
}

// One line for ParseCommand, checked the same way as OptionsCase.
struct CommandCase {
  std::string line;
  bool ok;
  std::string expected;  // the command described, or a piece of the error
};

// kNames is indexed by the CommandKind value, so its order has to follow the enum. Parity and stop
// bits print as numbers: from the cases, N, o and E give 0, 1 and 2, and stop bits 1, 1.5 and 2
// give 0, 1 and 2.
std::string Describe(const Command &c) {
  static const char *const kNames[] = {"write-time", "write-command", "read-comm", "purge", "close",
                                       "open",       "change",        "quit",      "help"};
  std::string text = std::to_string(c.instanceNumber) + " " + kNames[static_cast<int>(c.kind)];
  if (c.kind == CommandKind::kWriteTime) text += " " + c.text;
  if (c.kind == CommandKind::kWriteCommand) text += " " + c.address + " " + std::to_string(c.bits);
  if (c.kind == CommandKind::kChange) {
    text += " " + c.port;
    if (c.hasLine) {
      text += " " + std::to_string(c.line.baudRate) + "," + std::to_string(c.line.dataBits) + "," +
              std::to_string(c.line.parity) + "," + std::to_string(c.line.stopBits);
    }
  }
  return text;
}

// A line without an "N:" prefix gets instance -1. Values may be decimal, 0b or 0x: 0b100 gives 4,
// 0x8000 gives 32768, and anything above 65535 is refused.
TEST(EzohostCommands, ParsesEveryCommandAndSaysWhyOneIsWrong) {
  const CommandCase cases[] = {
      {"write TIME 240101120000", true, "-1 write-time T240101120000"},
      {"  write W0020001CmdC 2  ", true, "-1 write-command W0020001CmdC 2"},
      {"write W0020001CmdC 0b100", true, "-1 write-command W0020001CmdC 4"},
      {"write W0020001CmdC 0x8000", true, "-1 write-command W0020001CmdC 32768"},
      {"12: read COMM", true, "12 read-comm"},
      {"12:read COMM", true, "12 read-comm"},
      {"3: purge", true, "3 purge"},
      {"close", true, "-1 close"},
      {"OPEN", true, "-1 open"},
      {"change pts/7", true, "-1 change pts/7"},
      {"change pts/7 9600:8:N:1", true, "-1 change pts/7 9600,8,0,0"},
      {"change COM6 2400:7:E:2", true, "-1 change COM6 2400,7,2,2"},
      {"change COM6 1200:7:o:1.5", true, "-1 change COM6 1200,7,1,1"},
      {"quit", true, "-1 quit"},
      {"help", true, "-1 help"},
      {"", false, "empty"},
      {"fly", false, "unknown command 'fly'"},
      {"write TIME 2401011200", false, "12 digits"},
      {"write TIME 24010112000a", false, "12 digits"},
      {"write W0020001CmdC", false, "a gate address and a value"},
      {"write W0020001CmdC 65536", false, "0 to 65535"},
      {"write W0020001CmdC 0b2", false, "0 to 65535"},
      {"write 002 1", false, "no command gate"},
      {"read CBUS", false, "only COMM"},
      {"purge now", false, "takes no arguments"},
      {"change", false, "takes a port"},
      {"change averyveryverylongname", false, "over 11 characters"},
      {"change pts/7 2400:7:X:2", false, "BAUD:BITS:PARITY:STOP"},
      {"change pts/7 2400:7:E:3", false, "BAUD:BITS:PARITY:STOP"},
      {"change pts/7 70000:7:E:2", false, "BAUD:BITS:PARITY:STOP"},
      {"300: read COMM", false, "not 0 to 255"},
      {"12:", false, "nothing after"},
      {"12: quit", false, "whole run"},
  };
  for (const CommandCase &c : cases) {
    Command command;
    std::string error;
    const bool ok = ParseCommand(c.line, &command, &error);
    EXPECT_EQ(ok, c.ok) << "'" << c.line << "': " << error;
    if (ok && c.ok) {
      EXPECT_EQ(Describe(command), c.expected) << c.line;
    } else if (!ok) {
      EXPECT_NE(error.find(c.expected), std::string::npos) << "'" << c.line << "': " << error;
    }
  }
}

// With hostPrefix true, only lines starting with "host" become commands, and the scenario's own
// lines are skipped. That leaves two commands out of five lines. "where" keeps the file and line,
// here s.txt:3.
TEST(EzohostCommands, TimedCommandsOfAFileAndOfAScenario) {
  const std::string scenario =
      "# a scenario\n1500 W0020001M0001\nhost 2500 write W0020001CmdC 2\nstate Z0020000M383C\n"
      "host 100 12: read COMM\n";
  std::vector<TimedCommand> commands;
  std::string error;
  ASSERT_TRUE(ParseTimedCommands(scenario, "s.txt", true, &commands, &error)) << error;
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].atMs, 2500);
  EXPECT_EQ(commands[0].line, "write W0020001CmdC 2");
  EXPECT_EQ(commands[0].where, "s.txt:3");
  EXPECT_EQ(commands[1].line, "12: read COMM");

  // With hostPrefix false, every line is a timed command. The command part is checked by
  // ParseCommand, so its message comes after the "file:line" prefix.
  const struct {
    std::string text;
    bool hostPrefix;
    std::string error;
  } wrong[] = {
      {"100 read COMM\nsoon purge\n", false, "c.txt:2: 'soon' is not a time in milliseconds"},
      {"100 fly\n", false, "c.txt:1: unknown command 'fly'"},
      {"1500 W0020001M0001\nhost\n", true, "c.txt:2: host needs a time"},
      {"host 10 write TIME 1\n", true, "c.txt:1: write TIME takes 12 digits"},
  };
  for (const auto &c : wrong) {
    std::vector<TimedCommand> none;
    EXPECT_FALSE(ParseTimedCommands(c.text, "c.txt", c.hostPrefix, &none, &error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

// What each command asks of the driver: the opcode and the parameter block.
TEST(EzohostCommands, ExecutionMakesTheRightRequest) {
  struct Seen {
    uint32_t opcode = 0;
    bool params = false;
    std::string address;
    int kind = -1;
    std::string text;  // TIME's text, a command's value word, a port change
  };
  // Parses the line and runs it against a callback in place of the driver. The callback records
  // the request and returns answer, which ExecuteCommand passes back as its own result.
  auto run = [](const std::string &line, int answer, Seen *seen) {
    Command command;
    std::string error;
    EXPECT_TRUE(ParseCommand(line, &command, &error)) << error;
    return ExecuteCommand(command, [&](uint32_t opcode, void *params) {
      seen->opcode = opcode;
      seen->params = params != nullptr;
      // Gate reads and writes both get a GateAccess, which carries the address as text and its
      // kind.
      if (opcode == REQ_WRITE_GATE || opcode == REQ_READ_GATE) {
        const auto *access = static_cast<const GateAccess *>(params);
        seen->address = access->addressString;
        seen->kind = access->addressKind;
        // For TIME, value is a C string. For other kinds it points at a record whose 16-bit value
        // sits at byte offset 2, and memcpy reads it whatever the record's alignment.
        if (access->addressKind == KIND_TIME) {
          seen->text = static_cast<const char *>(access->value);
        } else {
          uint16_t word = 0;
          std::memcpy(&word, static_cast<const unsigned char *>(access->value) + 2, sizeof word);
          seen->text = std::to_string(word);
        }
      }
      // A port change carries the port name and the line parameters; only the baud rate is
      // recorded here.
      if (opcode == REQ_CHANGE_PORT) {
        const auto *change = static_cast<const PortChange *>(params);
        seen->text =
            std::string(change->portName) + " " + std::to_string(change->lineParams.baudRate);
      }
      return answer;
    });
  };
  Seen seen;
  // The twelve digits reach the driver with a leading 'T', the same text Describe shows.
  EXPECT_EQ(run("write TIME 240101120000", 0, &seen), 0);
  EXPECT_EQ(seen.opcode, static_cast<uint32_t>(REQ_WRITE_GATE));
  EXPECT_EQ(seen.kind, KIND_TIME);
  EXPECT_EQ(seen.text, "T240101120000");
  seen = {};
  // 0b110 is 6, and the callback's answer of 2 comes back unchanged.
  EXPECT_EQ(run("write W0020001CmdC 0b110", 2, &seen), 2);
  EXPECT_EQ(seen.address, "W0020001CmdC");
  EXPECT_EQ(seen.kind, KIND_COMMAND);
  EXPECT_EQ(seen.text, "6");  // the 16-bit value at offset 2 of the record
  seen = {};
  EXPECT_EQ(run("read COMM", 0, &seen), 0);
  EXPECT_EQ(seen.opcode, static_cast<uint32_t>(REQ_READ_GATE));
  EXPECT_EQ(seen.address, "COMM");
  seen = {};
  EXPECT_EQ(run("change pts/7", 0, &seen), 0);
  EXPECT_EQ(seen.text, "pts/7 0");  // no line given: baud 0 keeps the line
  seen = {};
  EXPECT_EQ(run("change pts/7 9600:8:N:1", 0, &seen), 0);
  EXPECT_EQ(seen.text, "pts/7 9600");
  // Commands without a gate map one to one onto their opcodes. The answer 1 is passed through for
  // each of them.
  for (const auto &[line, opcode] : {std::pair<std::string, uint32_t>{"purge", REQ_PURGE_INPUT},
                                     {"close", REQ_CLOSE_PORT},
                                     {"open", REQ_OPEN_PORT}}) {
    seen = {};
    EXPECT_EQ(run(line, 1, &seen), 1);
    EXPECT_EQ(seen.opcode, opcode) << line;
  }
  // Result codes 0, 1 and 2 each read as their number followed by words.
  EXPECT_EQ(ResultInWords(0), "0 done");
  EXPECT_EQ(ResultInWords(1), "1 not supported, not applicable or rejected");
  EXPECT_EQ(ResultInWords(2), "2 failed");
}

}  // namespace
}  // namespace ezohost
