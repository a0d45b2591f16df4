// ezosoak's invariants, read from the lines of one ezohost --simulate run
// (plain view, --times, the gateway's frames and counters):
//
//  - every telegram the gateway delivered (ENQ, telegram and EOT each
//    acknowledged) that carries a state of a declared gate reaches that gate
//    as a put of that state (else it is lost);
//  - every put on such a gate follows a telegram with the right block check
//    that the gateway wrote for that gate and state (else it is invented);
//  - when the gateway wrote nothing for longer than the driver's line watch,
//    COMM went down (else the silence was missed).
//
// Lines are stamped with the time they arrived (ms, any steady origin). The
// lines of one moment may come in either order (the host's puts are shown
// before the gateway's lines of the same pass), so each side waits a few
// seconds for the other. Everything kept is bounded by those windows: a run
// of any length keeps its size.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace soak {

struct Figures {
  uint64_t delivered = 0;          // telegrams the gateway delivered
  uint64_t deliveredToGate = 0;    // ... of them carrying a state of a declared gate
  uint64_t notDelivered = 0;       // sequences that ended otherwise
  uint64_t applied = 0;            // delivered to a gate and put there
  uint64_t lost = 0;               // delivered to a gate and never put
  uint64_t puts = 0;               // puts on the declared state gates
  uint64_t invented = 0;           // puts no written telegram explains
  uint64_t lineLosses = 0;         // COMM seen going down
  uint64_t silences = 0;           // gaps over the line watch in the gateway's output
  uint64_t silencesJudged = 0;     // ... long enough for a once-a-second COMM read
  uint64_t missed = 0;             // judged, and COMM stayed up through it
  std::string summary;             // ezohost's summary line
  std::string cpu;                 // ezohost's CPU line of the driver
  std::string counters;            // the gateway's counters
  std::vector<std::string> notes;  // the first problems, described
  uint64_t moreNotes = 0;          // problems beyond those described
};

class Checker {
 public:
  // The state gates watched and the telegram codes of each state: sensor
  // gates (7 characters) take W telegrams, station gates (3) Z telegrams.
  Checker(std::set<std::string> gates, std::map<std::string, int> sensorCodes,
          std::map<std::string, int> stationCodes);

  void Line(const std::string &line, long long nowMs);
  // Judges what has waited long enough; call now and then.
  void Advance(long long nowMs);
  // The output has ended: whatever still waits is judged.
  void End(long long nowMs);
  const Figures &Result() const { return figures_; }

  // How long a put may come before the line of its telegram, and a delivered
  // telegram's line before its put.
  static constexpr long long kOrderSlackMs = 5000;
  // A telegram's frame explains a put at most this much later.
  static constexpr long long kFrameLifeMs = 20000;
  // A put counts for a delivered telegram whose sequence ends at most this
  // much later (repeats of ENQ and telegram take 4 s each).
  static constexpr long long kSequenceMs = 60000;
  // A silence is judged when it is this much longer than the line watch:
  // COMM is read once a second.
  static constexpr long long kJudgeSlackMs = 1500;

 private:
  struct Expectation {
    std::deque<long long> frames;  // written, not yet matched by a put
    std::deque<long long> putsAwaitingFrame;
    std::deque<long long> putsForDelivery;  // not yet claimed by a delivered telegram
    std::deque<long long> deliveriesAwaitingPut;
  };
  struct Gap {
    long long startGatewayMs;
    long long endGatewayMs;
  };

  // "gate=state" of a telegram text, "" when it sets no watched gate.
  std::string KeyOf(const std::string &text) const;
  void Note(const std::string &text);
  void GatewayLine(const std::string &line, long long nowMs);
  void Judge(const Gap &gap);
  bool CommDownBetween(long long fromHostMs, long long toHostMs) const;

  std::set<std::string> gates_;
  std::map<std::string, int> sensorCodes_;
  std::map<std::string, int> stationCodes_;
  std::map<std::string, Expectation> expectations_;
  // Arrival minus stamp, the smallest seen: the offset of each clock.
  long long gatewayOffset_ = 0;
  bool gatewayOffsetKnown_ = false;
  long long hostOffset_ = 0;
  bool hostOffsetKnown_ = false;
  long long lastOutMs_ = -1;  // the gateway's last write, its clock
  std::deque<Gap> gaps_;
  // COMM's changes (host ms, down), the one before the kept window first.
  std::deque<std::pair<long long, bool>> comm_;
  bool commKnown_ = false;
  bool commDown_ = false;
  Figures figures_;
};

}  // namespace soak
