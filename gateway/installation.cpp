/*
 * Keeps the installation in three stores that polls read back: stations by address with their Z
 * state code, points by letter, station and field with a state and a message code, and raw
 * telegrams as given. Setters change a store silently. Each event method changes the same store
 * and builds the telegram the panel sends, so a later poll agrees with the event. PollAnswer reads
 * all three stores for one station and letter, and AllStates and Publish repeat it over stations
 * and the letters of kTypeLetters.
 */
#include "installation.h"

#include <set>

#include "gateway.h"

namespace gateway {
namespace {

// Joins the parts with no separator; Text('W', "002", "0001", SensorStateCode(2)) gives
// "W0020001M0046", thirteen characters when station, field and code have the usual 3, 4 and 5.
std::string Text(char letter, const std::string &station, const std::string &field,
                 const std::string &code) {
  return std::string(1, letter) + station + field + code;
}

}  // namespace

// The names stand for 1, 2 and 3 by position and count only up to highest, so with highest 2
// "fault" is refused. A single digit is taken from '1' up to highest: with highest 3, "3" gives 3,
// while "4" or "0" fails. state is written only on success.
bool ReadStateWord(const std::string &word, int highest, int &state) {
  static const char *const kNames[] = {"normal", "alarm", "fault"};
  for (int i = 0; i < 3; ++i) {
    if (word == kNames[i] && i + 1 <= highest) {
      state = i + 1;
      return true;
    }
  }
  if (word.size() == 1 && word[0] >= '1' && word[0] < '1' + highest) {
    state = word[0] - '0';
    return true;
  }
  return false;
}

// Each code decodes to its state by the last two hexadecimal digits alone,
// and none is one of the four-character texts that override that.
std::string SensorStateCode(int state) {
  static const char *const kCodes[] = {"M000B", "M0046", "M0056", "M0501", "M0081", "M0057"};
  // Zero or any number above 6 gives "", and a point holding "" as its state sends no state
  // telegram in PollAnswer.
  return state >= 1 && state <= 6 ? kCodes[state - 1] : "";
}

std::string StationStateCode(int state) {
  static const char *const kCodes[] = {"M383C", "M3846", "M633A"};
  return state >= 1 && state <= 3 ? kCodes[state - 1] : "";
}

void Installation::AddStation(const std::string &address, char panelType, bool answers, int state) {
  // Assignment replaces every field of an earlier station at that address; a state outside 1 to 3
  // leaves an empty code, so its Z poll reports nothing.
  stations_[address] = Station{panelType, answers, StationStateCode(state)};
}

const Installation::Station *Installation::FindStation(const std::string &address) const {
  auto found = stations_.find(address);
  return found == stations_.end() ? nullptr : &found->second;
}

void Installation::SetSensor(const std::string &station, const std::string &sensor, int state) {
  // operator[] creates the point when absent and touches only its state code, so a message code
  // already set for the same W field stays.
  points_["W" + station + sensor].stateCode = SensorStateCode(state);
}

void Installation::SetMessage(char letter, const std::string &station, const std::string &field,
                              const std::string &code) {
  points_[std::string(1, letter) + station + field].messageCode = code;
}

void Installation::AddRawState(const std::string &text) {
  raw_.push_back(text);
}

std::vector<std::string> Installation::SensorEvent(const std::string &station,
                                                   const std::string &sensor, int state) {
  SetSensor(station, sensor, state);
  return {Text('W', station, sensor, SensorStateCode(state))};
}

std::vector<std::string> Installation::StationEvent(const std::string &station, int state) {
  // operator[] inserts a station with the Station defaults when the address is unknown.
  stations_[station].stateCode = StationStateCode(state);
  return {Text('Z', station, "0000", StationStateCode(state))};
}

std::vector<std::string> Installation::MessageEvent(char letter, const std::string &station,
                                                    const std::string &field,
                                                    const std::string &code) {
  SetMessage(letter, station, field, code);
  return {Text(letter, station, field, code)};
}

std::vector<std::string> Installation::ZoneReset(char letter, const std::string &station,
                                                 const std::string &field) {
  // The prefix is letter, station and the field's first two characters: "L003A1" for L, 003 and
  // A100 matches L003A100 and L003A1FF but not L003A200. State codes stay, and the reset code is
  // sent but not stored.
  const std::string prefix = std::string(1, letter) + station + field.substr(0, 2);
  for (auto &[key, point] : points_) {
    if (key.compare(0, prefix.size(), prefix) == 0) point.messageCode.clear();
  }
  return {Text(letter, station, field, kZoneResetCode)};
}

std::vector<std::string> Installation::OutOfCycle(const std::string &station) {
  stations_[station].stateCode = kOutOfCycleCode;
  return {Text('Z', station, "0000", kOutOfCycleCode)};
}

std::vector<std::string> Installation::BackInCycle(const std::string &station) {
  // The stored state becomes the normal station code while the telegram carries kBackInCycleCode,
  // so later polls show a different code than the event sent.
  stations_[station].stateCode = StationStateCode(1);
  return {Text('Z', station, "0000", kBackInCycleCode)};
}

std::vector<std::string> Installation::PollAnswer(const std::string &station, char letter) const {
  std::vector<std::string> texts;
  if (letter == 'Z') {
    const Station *found = FindStation(station);
    if (found != nullptr && !found->stateCode.empty()) {
      texts.push_back(Text('Z', station, "0000", found->stateCode));
    }
  }
  const std::string prefix = std::string(1, letter) + station;
  // lower_bound starts at the first key not below the four-character prefix; the map is sorted, so
  // all keys sharing it follow in a row and the loop stops at the first that differs.
  for (auto point = points_.lower_bound(prefix);
       point != points_.end() && point->first.compare(0, 4, prefix) == 0; ++point) {
    if (!point->second.stateCode.empty()) texts.push_back(point->first + point->second.stateCode);
    if (!point->second.messageCode.empty()) {
      texts.push_back(point->first + point->second.messageCode);
    }
  }
  for (const std::string &text : raw_) {
    if (text[0] == letter && text.compare(1, 3, station) == 0) texts.push_back(text);
  }
  return texts;
}

std::vector<std::string> Installation::AllStates() const {
  // A set gathers addresses from all three stores once each, in sorted order, so a station known
  // only from a point or raw telegram is answered too, silent ones included.
  std::set<std::string> stations;
  for (const auto &[address, station] : stations_) stations.insert(address);
  for (const auto &[key, point] : points_) stations.insert(key.substr(1, 3));
  for (const std::string &text : raw_) stations.insert(text.substr(1, 3));
  std::vector<std::string> texts;
  for (const std::string &station : stations) {
    for (const char *letter = kTypeLetters; *letter != '\0'; ++letter) {
      for (std::string &text : PollAnswer(station, *letter)) texts.push_back(std::move(text));
    }
  }
  // Raw texts of other letters than the usual ones are answered too.
  for (const std::string &text : raw_) {
    // PollAnswer is asked only for letters in kTypeLetters, so without this loop such raw
    // telegrams would not appear at all.
    if (std::string(kTypeLetters).find(text[0]) == std::string::npos) texts.push_back(text);
  }
  return texts;
}

std::vector<std::string> Installation::SilentStations() const {
  std::vector<std::string> silent;
  for (const auto &[address, station] : stations_) {
    if (!station.answers) silent.push_back(address);
  }
  return silent;
}

void Installation::Publish(Gateway &gateway, const std::string &station) const {
  // Every letter is handed over, even with an empty list, so a letter whose codes a zone reset
  // cleared is passed on empty rather than skipped.
  for (const char *letter = kTypeLetters; *letter != '\0'; ++letter) {
    gateway.SetStates(station, *letter, PollAnswer(station, *letter));
  }
}

}  // namespace gateway
