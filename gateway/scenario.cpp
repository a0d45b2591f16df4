/*
 * Turns scenario text into a Config and an Installation. Each line is split into words, checked
 * for printable bytes and passed to ReadLine, which skips host lines, builds text answers, turns
 * timed lines into scenario entries or actions, and leaves the rest to ReadInstallation.
 * Installation entries change the shared model at once. Events become closures that hold the same
 * shared_ptr, change the model only when the gateway runs them and then publish the station's poll
 * answers. A station must be declared on an earlier line before sensors, zones or events name it,
 * and Finish must follow the last Read to copy the starting states into the config.
 */
#include "scenario.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

namespace gateway {
namespace {

std::vector<std::string> Words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  // A word that starts with '#' starts a comment, to the end of the line.
  for (std::string word; in >> word && word[0] != '#';) words.push_back(word);
  return words;
}

// A word of the file as a message quotes it: at most 40 characters, any
// byte that is not printable ASCII as \xNN.
std::string Quote(const std::string &word) {
  std::string quoted;
  for (std::size_t i = 0; i < word.size() && i < 40; ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    // A space falls outside this range and is shown as \x20; a byte 0x03 in a word appears as
    // \x03.
    if (c > ' ' && c <= '~') {
      quoted += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      quoted += hex;
    }
  }
  if (word.size() > 40) quoted += "...";
  return "'" + quoted + "'";
}

// Every word of an entry is printable ASCII: a telegram's text goes on the
// line as it is, and a control character (ETX, EOT) in it would end or
// break the frame.
bool Printable(const std::string &word) {
  for (char c : word) {
    // char may be signed, so bytes from 0x80 up compare below ' ' there and above '~' where char
    // is unsigned; either way they are refused.
    if (c <= ' ' || c > '~') return false;
  }
  return true;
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

// Twelve digits already exceed any sensible scenario and keep stoull far
// from overflow.
bool ReadMs(const std::string &word, uint64_t &ms) {
  if (!AllDigits(word) || word.size() > 12) return false;
  ms = std::stoull(word);
  return true;
}

bool ReadCount(const std::string &word, uint32_t &n) {
  if (!AllDigits(word) || word.size() > 6) return false;
  n = static_cast<uint32_t>(std::stoul(word));
  // Zero is refused through the return value, though n has already been written.
  return n > 0;
}

// A station address, three digits, optionally led by the telegram type
// letter of its points ("L003"); letter stays as given when there is none.
bool ReadPlace(const std::string &word, char &letter, std::string &station) {
  std::string digits = word;
  // Z is not taken as a prefix, so "Z003" keeps four characters and fails the three-digit test;
  // "L003" gives letter L and station 003, and a bare "003" leaves letter at the caller's default.
  if (word.size() == 4 && std::string(kTypeLetters).find(word[0]) != std::string::npos &&
      word[0] != 'Z') {
    letter = word[0];
    digits = word.substr(1);
  }
  if (digits.size() != 3 || !AllDigits(digits)) return false;
  station = digits;
  return true;
}

bool IsStation(const std::string &word) {
  return word.size() == 3 && AllDigits(word);
}

// Characters of a telegram: printable, no blank.
bool IsPrintable(const std::string &word, std::size_t length) {
  if (word.size() != length) return false;
  for (char c : word) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// The four characters of a telegram's field (sensor or zone).
bool IsField(const std::string &word) {
  return IsPrintable(word, 4);
}

// A five-character message code.
bool IsCode(const std::string &word) {
  return IsPrintable(word, 5);
}

bool ReadHex(const std::string &word, Bytes &bytes) {
  if (word.empty() || word.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < word.size(); i += 2) {
    unsigned value = 0;
    for (char c : word.substr(i, 2)) {
      const char *digits = "0123456789ABCDEF";
      // std::strchr would find the terminator for '\0', so that byte is turned away before the
      // search; "05FF15" gives bytes 0x05, 0xFF and 0x15, appended to what bytes already holds.
      const char *found = c == '\0' ? nullptr : std::strchr(digits, std::toupper(c));
      if (found == nullptr) return false;
      value = value * 16 + static_cast<unsigned>(found - digits);
    }
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return true;
}

// Sends the event's telegrams and shows the station's new state to polls.
std::function<void(Gateway &)> Emit(std::shared_ptr<Installation> model, std::string station,
                                    std::function<std::vector<std::string>()> change) {
  // The lambda copies the shared_ptr, so the model outlives the reader; at run time change()
  // updates the model before Publish reads it, so the poll answers handed over already show the
  // event's result.
  return [model, station, change](Gateway &gateway) {
    for (const std::string &text : change()) gateway.QueueTelegram(text);
    model->Publish(gateway, station);
  };
}

}  // namespace

ScenarioReader::ScenarioReader(Config &config)
    : config_(config), model_(std::make_shared<Installation>()) {}

bool ScenarioReader::Read(const std::string &content, const std::string &name, std::string &error) {
  std::istringstream in(content);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank and comment lines are skipped, so numbers match the file's own lines.
    ++number;
    std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    std::string reason;
    for (const std::string &word : words) {
      // Only the first offending word is named, and such a line never reaches ReadLine.
      if (reason.empty() && !Printable(word)) {
        reason = Quote(word) + " holds a byte that is not printable ASCII";
      }
    }
    if (!reason.empty() || !ReadLine(words, reason)) {
      error =
          (name.empty() ? "line " + std::to_string(number) : name + ":" + std::to_string(number)) +
          ": " + reason;
      return false;
    }
  }
  return true;
}

void ScenarioReader::Finish() {
  // Appends to whatever config_.states already holds; copied once here, so events run later change
  // the model but not config_.states.
  for (std::string &text : model_->AllStates()) config_.states.push_back(std::move(text));
  // Runs after every reply line has been read, so a silent station's reply code ends as ""
  // whatever a reply line set.
  for (const std::string &station : model_->SilentStations()) config_.replyCodes[station] = "";
}

bool ScenarioReader::Declared(const std::string &station, std::string &reason) const {
  if (model_->FindStation(station) != nullptr) return true;
  reason = "station " + station + " is not declared (a 'station' line must come first)";
  return false;
}

bool ScenarioReader::ReadLine(const std::vector<std::string> &words, std::string &reason) {
  const std::string &head = words[0];
  // The whole line is skipped, whatever follows the word.
  if (head == "host") return true;  // the host program's command
  if (head == "on") {
    if (words.size() < 3 || !IsTelegramText(words[1])) {
      reason = "expected 'on', a 13-character text and what to do";
      return false;
    }
    TextAnswer answer;
    answer.text = words[1];
    if (words[2] == "send") {
      if (words.size() != 4 || !IsTelegramText(words[3])) {
        reason = "expected 'on TEXT send TEXT' with two 13-character texts";
        return false;
      }
      std::string text = words[3];
      answer.run = [text](Gateway &gateway) { gateway.QueueTelegram(text); };
    } else {
      uint64_t endAfter = 0;
      std::function<void(Gateway &)> end;
      // The answer's event is read from words[2] on, just as a timed event is read from words[1].
      if (!ReadEvent(words, 2, answer.run, endAfter, end, reason)) return false;
      if (end) {
        reason = "'silence' needs a time of its own; it cannot answer a text";
        return false;
      }
    }
    config_.answers.push_back(std::move(answer));
    return true;
  }
  // Any all-digit head is a time; a thirteen-digit one fails ReadMs with the time message rather
  // than reaching ReadInstallation.
  if (AllDigits(head)) {
    uint64_t ms = 0;
    if (!ReadMs(head, ms) || words.size() < 2) {
      reason = "expected a time in ms (at most 12 digits) and a 13-character text or an event";
      return false;
    }
    // Only a lone 13-character text is sent as it is; "1500 foo" goes on to ReadEvent and reports
    // an unknown event.
    if (words.size() == 2 && IsTelegramText(words[1])) {
      config_.scenario.push_back(ScenarioEntry{ms, words[1]});
      return true;
    }
    TimedAction action{ms, nullptr};
    uint64_t endAfter = 0;
    std::function<void(Gateway &)> end;
    if (!ReadEvent(words, 1, action.run, endAfter, end, reason)) {
      // rfind at position 0 is a prefix test: only the unknown-name error is replaced with the
      // list of events, while syntax errors of a known event are kept.
      if (reason.rfind("unknown event", 0) == 0) {
        reason =
            "expected a time in ms (at most 12 digits) and a 13-character text or an event "
            "(alarm, fault, restore, zone-reset, out, back, message, silence, noise, nak, "
            "bad-check, lose-ack), not " +
            Quote(words[1]);
      }
      return false;
    }
    config_.actions.push_back(std::move(action));
    // A silence yields two actions: "1000 silence 500" switches silence on at 1000 and off at
    // 1500.
    if (end) config_.actions.push_back(TimedAction{ms + endAfter, std::move(end)});
    return true;
  }
  return ReadInstallation(words, reason);
}

bool ScenarioReader::ReadInstallation(const std::vector<std::string> &words, std::string &reason) {
  const std::string &head = words[0];
  if (head == "state") {
    if (words.size() != 2 || !IsTelegramText(words[1])) {
      reason = "expected 'state' and a 13-character text";
      return false;
    }
    model_->AddRawState(words[1]);
    return true;
  }
  if (head == "reply") {
    std::string code;
    // Unlike a station line, the address here is any three characters, the code is checked only
    // for length, and no declared station is needed.
    if (words.size() != 3 || words[1].size() != 3 || !ReadReplyCode(words[2], code)) {
      reason = "expected 'reply', a 3-character station and a 5-character code or '-'";
      return false;
    }
    config_.replyCodes[words[1]] = code;
    return true;
  }
  if (head == "station") {
    if (words.size() < 3 || !IsStation(words[1]) || (words[2] != "A" && words[2] != "C")) {
      reason = "expected 'station', 3 digits, the panel type A or C, then 'silent' or a state";
      return false;
    }
    bool answers = true;
    int state = 1;
    // Words after the panel type may come in any order; the last state word wins and 'silent' may
    // stand beside a state, as in "station 004 A fault silent".
    for (std::size_t i = 3; i < words.size(); ++i) {
      if (words[i] == "silent") {
        answers = false;
      } else if (!ReadStateWord(words[i], 3, state)) {
        reason = Quote(words[i]) + " is neither 'silent' nor a station state " +
                 "(normal, alarm, fault, 1-3)";
        return false;
      }
    }
    model_->AddStation(words[1], words[2][0], answers, state);
    return true;
  }
  if (head == "sensor") {
    int state = 0;
    // A sensor field must be four digits while a zone field takes any four printable characters;
    // syntax is checked before the declaration, so a wrong line reports its syntax first.
    if (words.size() != 4 || !IsStation(words[1]) || words[2].size() != 4 || !AllDigits(words[2]) ||
        !ReadStateWord(words[3], 6, state)) {
      reason = "expected 'sensor', 3 digits, 4 digits and a state (normal, alarm, fault, 1-6)";
      return false;
    }
    if (!Declared(words[1], reason)) return false;
    model_->SetSensor(words[1], words[2], state);
    return true;
  }
  if (head == "zone") {
    char letter = 'W';
    std::string station;
    if (words.size() < 3 || words.size() > 4 || !ReadPlace(words[1], letter, station) ||
        !IsField(words[2]) || (words.size() == 4 && !IsCode(words[3]))) {
      reason =
          "expected 'zone', the station (e.g. 003 or L003), 4 characters and a 5-character "
          "message code";
      return false;
    }
    if (!Declared(station, reason)) return false;
    // With no code the point gets an empty message code and reports nothing to polls until a
    // message event sets one.
    model_->SetMessage(letter, station, words[2], words.size() == 4 ? words[3] : "");
    return true;
  }
  reason = "unknown entry " + Quote(head);
  return false;
}

bool ScenarioReader::ReadEvent(const std::vector<std::string> &words, std::size_t first,
                               std::function<void(Gateway &)> &run, uint64_t &endAfterMs,
                               std::function<void(Gateway &)> &end, std::string &reason) {
  const std::string &name = words[first];
  const std::size_t count = words.size() - first - 1;  // words after the name
  auto arg = [&](std::size_t i) -> const std::string & { return words[first + 1 + i]; };
  // A local copy for the closures to capture: naming model_ inside a [=] lambda would capture this
  // and tie each closure to the reader.
  std::shared_ptr<Installation> model = model_;

  if (name == "alarm" || name == "fault" || name == "restore") {
    // restore is 1, alarm 2 and fault 3, the numbers SensorStateCode and StationStateCode take.
    const int state = name == "restore" ? 1 : name == "alarm" ? 2 : 3;
    if (count < 1 || count > 2 || !IsStation(arg(0)) ||
        (count == 2 && (arg(1).size() != 4 || !AllDigits(arg(1))))) {
      reason = "expected '" + name + "', the station (3 digits) and a sensor (4 digits) or none";
      return false;
    }
    if (!Declared(arg(0), reason)) return false;
    std::string station = arg(0);
    if (count == 2) {
      std::string sensor = arg(1);
      // [=] copies station, sensor, state and model, so the closure keeps its own values after
      // ReadEvent returns.
      run = Emit(model, station, [=] { return model->SensorEvent(station, sensor, state); });
    } else {
      run = Emit(model, station, [=] { return model->StationEvent(station, state); });
    }
    return true;
  }
  if (name == "zone-reset" || name == "message") {
    const bool reset = name == "zone-reset";
    char letter = 'W';
    std::string station;
    if (count != (reset ? 2u : 3u) || !ReadPlace(arg(0), letter, station) || !IsField(arg(1)) ||
        (!reset && !IsCode(arg(2)))) {
      reason = reset ? "expected 'zone-reset', the station (e.g. 003 or L003) and 4 characters"
                     : "expected 'message', the station (e.g. 002 or L002), 4 characters and a "
                       "5-character code";
      return false;
    }
    if (!Declared(station, reason)) return false;
    // FindStation cannot return null here because Declared has just succeeded.
    if (reset && model_->FindStation(station)->panelType != 'C') {
      reason = "station " + station +
               " has panel type A: the driver resets zones of C panels only (send the text as it "
               "is to try that)";
      return false;
    }
    std::string field = arg(1);
    if (reset) {
      run = Emit(model, station, [=] { return model->ZoneReset(letter, station, field); });
    } else {
      std::string code = arg(2);
      run = Emit(model, station, [=] { return model->MessageEvent(letter, station, field, code); });
    }
    return true;
  }
  if (name == "out" || name == "back") {
    if (count != 1 || !IsStation(arg(0))) {
      reason = "expected '" + name + "' and the station (3 digits)";
      return false;
    }
    if (!Declared(arg(0), reason)) return false;
    std::string station = arg(0);
    if (name == "out") {
      run = Emit(model, station, [=] { return model->OutOfCycle(station); });
    } else {
      run = Emit(model, station, [=] { return model->BackInCycle(station); });
    }
    return true;
  }
  if (name == "silence") {
    // A length of 0 is refused, so the end always comes after the start.
    if (count != 1 || !ReadMs(arg(0), endAfterMs) || endAfterMs == 0) {
      reason = "expected 'silence' and how long in ms (1 or more)";
      return false;
    }
    run = [](Gateway &gateway) { gateway.SetSilent(true); };
    end = [](Gateway &gateway) { gateway.SetSilent(false); };
    return true;
  }
  if (name == "noise") {
    Bytes bytes;
    if (count != 1 || !ReadHex(arg(0), bytes)) {
      reason = "expected 'noise' and the bytes in hexadecimal, e.g. 05FF15";
      return false;
    }
    // The bytes are copied into the closure, so each run sends the same bytes.
    run = [bytes](Gateway &gateway) { gateway.SendNoise(bytes); };
    return true;
  }
  if (name == "nak" || name == "bad-check" || name == "lose-ack") {
    uint32_t n = 0;
    if (count != 1 || !ReadCount(arg(0), n)) {
      reason = "expected '" + name + "' and how many (1 to 999999)";
      return false;
    }
    if (name == "nak") {
      run = [n](Gateway &gateway) { gateway.NakNextFrames(n); };
    } else if (name == "bad-check") {
      run = [n](Gateway &gateway) { gateway.CorruptNextChecks(n); };
    } else {
      run = [n](Gateway &gateway) { gateway.DropAcks(n); };
    }
    return true;
  }
  reason = "unknown event " + Quote(name);
  return false;
}

bool ParseScenario(const std::string &content, Config &config, std::string &error) {
  ScenarioReader reader(config);
  // An empty name gives "line N" errors; Finish runs even after a failure, so the starting states
  // of the lines read before the wrong one still reach config.
  bool ok = reader.Read(content, "", error);
  reader.Finish();
  return ok;
}

bool ParseStationOption(const std::string &option, Config &config, std::string &error) {
  std::size_t colon = option.find(':');
  std::string code;
  // find gives npos when there is no colon, which fails this test like a colon anywhere but index
  // 3, and || stops before substr runs; "002:M533B" sets replyCodes["002"] to "M533B" and "002:-"
  // sets it to "".
  if (colon != 3 || !ReadReplyCode(option.substr(colon + 1), code)) {
    error = "station '" + option + "': expected ADDR:CODE, e.g. 002:M533B or 002:-";
    return false;
  }
  config.replyCodes[option.substr(0, 3)] = code;
  return true;
}

}  // namespace gateway
