// ezohost's run: cold-starts the instances, declares their gates, shows what
// the driver does through a view, runs the user's commands and, at the end,
// shuts every instance down and sums the run up.
#pragma once

#include <string>

#include "dizuvor9.h"
#include "options.h"

namespace ezohost {

// programPath: argv[0], to find ezogateway beside it. Returns the exit
// status: 0 a clean run, 1 a failure of the run, 2 a wrong file or option.
int RunSession(EzoMainFunction ezoMain, const Options &options, const std::string &programPath);

}  // namespace ezohost
