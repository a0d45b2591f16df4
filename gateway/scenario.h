// The gateway's plain-text installation and scenario files and the
// command-line station option, read into a gateway Config.
//
// One entry per line; a word starting with '#' starts a comment that runs to
// the end of the line, and blank lines are skipped. An entry's words are
// printable ASCII (a comment may hold any byte).
// Both kinds of entry may stand in either file.
//
// The installation (the state the gateway starts in):
//   station 002 A               a station of panel type A (or C), state normal
//   station 003 C fault         ... in another state (normal, alarm, fault, 1-3)
//   station 004 A silent        a station that never answers a poll
//   sensor 002 0001 alarm       a sensor's state (normal, alarm, fault, 1-6)
//   zone 003 A100 M0001         a zone (W telegrams; "L003" for L ones) and the
//                               message code it reports
//   state Z0020000M383C         a state telegram of the station and type it names
//   reply 002 M533B             the poll-reply code of a station ("-": no reply)
//
// Timed events, milliseconds after the gateway starts; each changes the
// installation and sends what the panel would:
//   1500 W0020001M0B0B          a telegram as it is
//   2000 alarm 002 0001         a sensor's state (alarm, fault, restore)
//   2000 fault 003              a station's state (alarm, fault, restore)
//   3000 zone-reset 003 A100    the zone reset of a C panel ("M0085")
//   4000 out 003 / back 003     the station leaves the poll cycle / comes back
//   5000 message 002 0001 M0001 a message code of a sensor or zone
// Faults: "silence MS", "noise HEX", "nak N", "bad-check N", "lose-ack N".
// Answers to the driver's texts: "on TEXT send TEXT", or "on TEXT" followed
// by an event or fault without its time. Lines "host MS COMMAND" belong to
// the host program and are skipped.
#pragma once

#include <memory>
#include <string>

#include "gateway.h"
#include "installation.h"

namespace gateway {

// Reads one or more files into one config and one installation; Finish()
// hands the installation's starting state to the config.
class ScenarioReader {
 public:
  explicit ScenarioReader(Config &config);
  // Adds every entry of the text. On the first wrong line returns false with
  // "NAME:N: reason" in error ("line N: reason" when name is empty); the
  // lines before it have been taken.
  bool Read(const std::string &content, const std::string &name, std::string &error);
  // The starting state telegrams and silent stations into the config.
  void Finish();
  const Installation &Model() const { return *model_; }

 private:
  bool ReadLine(const std::vector<std::string> &words, std::string &reason);
  bool ReadInstallation(const std::vector<std::string> &words, std::string &reason);
  // An event or fault from words[first] on: its action, and for a silence
  // the end of it (`endAfterMs` ms later, 0 for none).
  bool ReadEvent(const std::vector<std::string> &words, std::size_t first,
                 std::function<void(Gateway &)> &run, uint64_t &endAfterMs,
                 std::function<void(Gateway &)> &end, std::string &reason);
  bool Declared(const std::string &station, std::string &reason) const;

  Config &config_;
  std::shared_ptr<Installation> model_;
};

// Adds every entry of the text to config, with the installation's starting
// state. On the first wrong line returns false with "line N: reason" in
// error; config then holds the lines before it.
bool ParseScenario(const std::string &content, Config &config, std::string &error);

// "ADDR:CODE" (three-character address, five-character code or "-" for a
// station that does not answer) into config.replyCodes.
bool ParseStationOption(const std::string &option, Config &config, std::string &error);

}  // namespace gateway
