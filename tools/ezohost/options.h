// ezohost's command line.
#pragma once

#include <string>
#include <vector>

#include "gate_list.h"

namespace ezohost {

// One instance to run: its number, its port and the gates given for it.
struct InstanceOptions {
  int number = 1;
  std::string port;
  std::vector<GateEntry> gates;  // --gate
};

struct Options {
  enum class Action { kInfo, kCheck, kRun, kHelp };
  Action action = Action::kInfo;
  std::string library;  // empty: beside the program
  bool hex = false;
  std::string checkDirectory;
  long durationSeconds = 0;                // 0: until quit, an interrupt or the end of the input
  std::vector<InstanceOptions> instances;  // at least one
  std::string configDirectory;             // empty: the current one (or the scenario's)
  std::vector<std::string> gatesFiles;
  bool noDefaultGates = false;
  std::string commandsFile;
  std::string trace;
  bool times = false;
  bool plain = false;
  bool simulate = false;
  std::string scenario;                     // with simulate, may be empty
  std::string gateway;                      // empty: ezogateway beside the program
  std::vector<std::string> gatewayOptions;  // --gateway-option, after --pty
};

// The arguments without the program name. False with a reason; kHelp for
// --help. Pairing: --port and --gate belong to the nearest --instance before
// them; those before the first --instance belong to the first instance.
bool ParseOptions(const std::vector<std::string> &args, Options *options, std::string *error);

}  // namespace ezohost
