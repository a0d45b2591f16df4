// The installation behind the gateway: its stations, and the sensors and
// zones with their current states, as the gateway reports them when the
// driver polls and as its events change them.
//
// A point is one sensor or zone: the telegram type letter, the station and
// the four-character field of its telegrams. It holds up to two telegrams: its
// state (a W telegram whose code the driver decodes to a state number) and
// the last message code it reported (e.g. one that sets or clears message
// bits). A poll of a station and type letter is answered with the station's
// own state (letter Z) or the telegrams of its points of that letter, in
// the order of their fields, then any raw state telegrams given for them.
//
// Not thread-safe: the gateway's actions use it on the protocol thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace gateway {

class Gateway;

// The type letters a station's telegrams and polls may carry.
constexpr const char *kTypeLetters = "ZWLSGPK";

// A state as written in a file: "normal", "alarm", "fault" or its number,
// 1 to `highest`. False for anything else.
bool ReadStateWord(const std::string &word, int highest, int &state);

// The message code of a W telegram that the driver decodes to state 1-6
// (normal 1, alarm 2, fault 3), and of a Z telegram decoded to 1-3; "" for
// a number outside.
std::string SensorStateCode(int state);
std::string StationStateCode(int state);

// The station codes of leaving the poll cycle and coming back, and of a zone
// reset.
constexpr const char *kOutOfCycleCode = "M4446";
constexpr const char *kBackInCycleCode = "M443C";
constexpr const char *kZoneResetCode = "M0085";

class Installation {
 public:
  struct Station {
    char panelType = 'A';
    bool answers = true;
    std::string stateCode;  // of its Z telegram; "" reports nothing
  };
  struct Point {
    std::string stateCode;
    std::string messageCode;
  };

  // Declares a station (3 digits) of panel type 'A' or 'C' in state 1-3; a
  // second declaration replaces the first.
  void AddStation(const std::string &address, char panelType, bool answers, int state);
  const Station *FindStation(const std::string &address) const;
  // Sets a sensor's state (1-6) or a point's message code, without a telegram.
  void SetSensor(const std::string &station, const std::string &sensor, int state);
  void SetMessage(char letter, const std::string &station, const std::string &field,
                  const std::string &code);
  // A state telegram given as it is (a scenario's "state" line).
  void AddRawState(const std::string &text);

  // ---- events: each changes the model and returns the telegrams the panel
  // sends for it, in order ----
  std::vector<std::string> SensorEvent(const std::string &station, const std::string &sensor,
                                       int state);
  std::vector<std::string> StationEvent(const std::string &station, int state);
  std::vector<std::string> MessageEvent(char letter, const std::string &station,
                                        const std::string &field, const std::string &code);
  // Clears the message codes of the station's points of that letter whose
  // field starts with the same two characters, as the driver clears the bit
  // gates of the zone.
  std::vector<std::string> ZoneReset(char letter, const std::string &station,
                                     const std::string &field);
  // The station leaves the poll cycle (it reports "out" as its state) or
  // comes back (state normal).
  std::vector<std::string> OutOfCycle(const std::string &station);
  std::vector<std::string> BackInCycle(const std::string &station);

  // ---- what the gateway reports ----
  // The state telegrams that follow the reply to a poll of station and letter.
  std::vector<std::string> PollAnswer(const std::string &station, char letter) const;
  // Every poll answer of every station and letter, for Config::states.
  std::vector<std::string> AllStates() const;
  // The stations that never answer a poll.
  std::vector<std::string> SilentStations() const;
  // Hands the station's current poll answers of every letter to the gateway.
  void Publish(Gateway &gateway, const std::string &station) const;

 private:
  std::map<std::string, Station> stations_;
  std::map<std::string, Point> points_;  // key: letter, station, field (8 characters)
  std::vector<std::string> raw_;
};

}  // namespace gateway
