/*
 * Turns ezohost's arguments into an Options. ParseOptions walks them once from left to right,
 * keeping a pointer to the instance that --port and --gate fill. It then checks how the options
 * combine and picks the action. ParseNumber checks every numeric value. The result is copied out
 * only when the whole command line is accepted; --help instead sets just the action and stops.
 */
#include "options.h"

#include <cctype>

namespace ezohost {
namespace {

// Accepts only plain decimal digits, 1 to 9 of them, so no sign or space gets through and
// std::stol cannot overflow; the range is checked afterwards, e.g. "007" with 0 to 255 gives 7 and
// "256" is refused.
bool ParseNumber(const std::string &text, long low, long high, long *value) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  *value = std::stol(text);
  return *value >= low && *value <= high;
}

}  // namespace

// Works on a local Options and copies it out only at the end, so a refused command line leaves
// *options as it was.
bool ParseOptions(const std::vector<std::string> &args, Options *options, std::string *error) {
  Options parsed;
  parsed.instances.emplace_back();
  bool instanceGiven = false;  // the first --instance names instances[0]
  bool runAsked = false;
  // current points into instances, whose elements can move when it grows, so it is taken again
  // from back() after every emplace_back.
  InstanceOptions *current = &parsed.instances.back();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    const bool hasValue = i + 1 < args.size();
    auto fail = [&](const std::string &reason) {
      *error = reason;
      return false;
    };
    // --help ends parsing at once and sets only the action, so nothing after it is checked.
    if (arg == "--help" || arg == "-h") {
      options->action = Options::Action::kHelp;
      return true;
    } else if (arg == "--info") {
      // the default action
    } else if (arg == "--hex") {
      parsed.hex = true;
    } else if (arg == "--plain") {
      parsed.plain = true;
    } else if (arg == "--times") {
      parsed.times = true;
    } else if (arg == "--no-default-gates") {
      parsed.noDefaultGates = true;
    } else if (arg == "--simulate") {
      parsed.simulate = true;
      // The scenario is optional: the next argument when it is no option.
      if (hasValue && args[i + 1].rfind("--", 0) != 0) parsed.scenario = args[++i];
    } else if (!hasValue) {
      return fail("unknown or incomplete argument '" + arg + "'");
    } else if (arg == "--library") {
      parsed.library = args[++i];
    } else if (arg == "--check") {
      parsed.checkDirectory = args[++i];
    } else if (arg == "--run" || arg == "--duration") {
      if (!ParseNumber(args[++i], 1, 86400, &parsed.durationSeconds)) {
        return fail(arg + " takes 1 to 86400 seconds, not '" + args[i] + "'");
      }
      runAsked = true;
    } else if (arg == "--port") {
      const std::string &port = args[++i];
      if (port.empty() || port.size() > 11) {
        return fail("port name '" + port + "' must have 1 to 11 characters");
      }
      if (!current->port.empty()) {
        return fail("instance " + std::to_string(current->number) + " has two ports (" +
                    current->port + ", " + port + "): give each --instance its own --port");
      }
      current->port = port;
    } else if (arg == "--instance") {
      long number = 0;
      if (!ParseNumber(args[++i], 0, 255, &number)) {
        return fail("--instance takes 0 to 255, not '" + args[i] + "'");
      }
      for (const InstanceOptions &other : parsed.instances) {
        // Before the first --instance, the default number of instances[0] does not count as given,
        // so "--instance 1" is accepted first; after that any repeat, e.g. "--instance 3
        // --instance 3", fails.
        if (instanceGiven && other.number == number) {
          return fail("instance " + args[i] + " is given twice");
        }
      }
      // The first --instance renames instances[0], which keeps any --port or --gate given earlier:
      // "--port COM1 --instance 2 --port COM2" fails as two ports for instance 2.
      if (instanceGiven) parsed.instances.emplace_back();
      instanceGiven = true;
      current = &parsed.instances.back();
      current->number = static_cast<int>(number);
    } else if (arg == "--gate") {
      GateEntry gate;
      std::string reason;
      if (!ParseGateOption(args[++i], &gate, &reason)) return fail("--gate: " + reason);
      current->gates.push_back(gate);
    } else if (arg == "--gates") {
      parsed.gatesFiles.push_back(args[++i]);
    } else if (arg == "--config-dir") {
      parsed.configDirectory = args[++i];
    } else if (arg == "--commands") {
      parsed.commandsFile = args[++i];
    } else if (arg == "--trace") {
      parsed.trace = args[++i];
    } else if (arg == "--gateway") {
      parsed.gateway = args[++i];
    } else if (arg == "--gateway-option") {
      parsed.gatewayOptions.push_back(args[++i]);
    } else {
      return fail("unknown argument '" + arg + "'");
    }
  }

  if (!parsed.simulate && !parsed.gatewayOptions.empty()) {
    *error = "--gateway-option goes with --simulate";
    return false;
  }
  // --check outranks everything. A run is chosen by a duration, --simulate, a port on the first
  // instance or more than one instance. Otherwise the default kInfo stays.
  if (!parsed.checkDirectory.empty()) {
    parsed.action = Options::Action::kCheck;
  } else if (runAsked || parsed.simulate || !parsed.instances[0].port.empty() ||
             parsed.instances.size() > 1) {
    parsed.action = Options::Action::kRun;
    if (parsed.simulate) {
      if (parsed.instances.size() > 1) {
        *error = "--simulate runs one instance on the gateway's line";
        return false;
      }
      if (!parsed.instances[0].port.empty()) {
        *error = "--simulate makes its own line: no --port";
        return false;
      }
    } else {
      // Without --simulate, every instance of a run must have its own port.
      for (const InstanceOptions &instance : parsed.instances) {
        if (instance.port.empty()) {
          *error = "instance " + std::to_string(instance.number) + " needs a --port";
          return false;
        }
      }
    }
  }
  *options = parsed;
  return true;
}

}  // namespace ezohost
