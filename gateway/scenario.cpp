#include "scenario.h"

#include <sstream>
#include <vector>

namespace gateway {
namespace {

std::vector<std::string> Words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool AllDigits(const std::string &word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A reply code as written in a file or option: "-" stands for no reply.
bool ReadReplyCode(const std::string &word, std::string &code) {
  if (word == "-") {
    code.clear();
    return true;
  }
  if (word.size() != 5) return false;
  code = word;
  return true;
}

}  // namespace

bool ParseScenario(const std::string &content, Config &config, std::string &error) {
  std::istringstream in(content);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::vector<std::string> words = Words(line);
    if (words.empty() || words[0][0] == '#') continue;
    std::string where = "line " + std::to_string(number) + ": ";
    if (words[0] == "state") {
      if (words.size() != 2 || !IsTelegramText(words[1])) {
        error = where + "expected 'state' and a 13-character text";
        return false;
      }
      config.states.push_back(words[1]);
    } else if (words[0] == "reply") {
      std::string code;
      if (words.size() != 3 || words[1].size() != 3 || !ReadReplyCode(words[2], code)) {
        error = where + "expected 'reply', a 3-character station and a 5-character code or '-'";
        return false;
      }
      config.replyCodes[words[1]] = code;
    } else if (AllDigits(words[0])) {
      // Twelve digits already exceed any sensible scenario and keep stoull
      // far from overflow.
      if (words[0].size() > 12 || words.size() != 2 || !IsTelegramText(words[1])) {
        error = where + "expected a time in ms (at most 12 digits) and a 13-character text";
        return false;
      }
      config.scenario.push_back(ScenarioEntry{std::stoull(words[0]), words[1]});
    } else {
      error = where + "unknown entry '" + words[0] + "'";
      return false;
    }
  }
  return true;
}

bool ParseStationOption(const std::string &option, Config &config, std::string &error) {
  std::size_t colon = option.find(':');
  std::string code;
  if (colon != 3 || !ReadReplyCode(option.substr(colon + 1), code)) {
    error = "station '" + option + "': expected ADDR:CODE, e.g. 002:M533B or 002:-";
    return false;
  }
  config.replyCodes[option.substr(0, 3)] = code;
  return true;
}

}  // namespace gateway
