// The gateway's plain-text scenario files and the command-line station
// option, read into a gateway Config.
//
// One entry per line; blank lines and lines starting with '#' are skipped:
//   1500 W0020001M0B0B   telegram sent 1500 ms after the gateway starts
//   state Z0020000M383C  a state telegram of the station and type it names
//   reply 002 M533B      the poll-reply code of a station ("-": no reply)
#pragma once

#include <string>

#include "gateway.h"

namespace gateway {

// Adds every entry of the text to config. On the first wrong line returns
// false with "line N: reason" in error; config then holds the lines before it.
bool ParseScenario(const std::string &content, Config &config, std::string &error);

// "ADDR:CODE" (three-character address, five-character code or "-" for a
// station that does not answer) into config.replyCodes.
bool ParseStationOption(const std::string &option, Config &config, std::string &error);

}  // namespace gateway
