/*
 * Matches the gateway's delivered telegrams and written frames against the host's puts on watched
 * gates, and checks the gateway's silences against COMM's state. Line sorts each arriving line:
 * gateway lines go to GatewayLine, while puts and host status lines are handled in place. Each
 * side queues its arrival time under a "gate=state" key in expectations_ until the other side
 * claims it. Advance, called now and then on the same arrival clock, turns waits older than their
 * slack into notes, prunes old entries and judges gaps. End drains whatever is left. Clock offsets
 * convert the gateway's and the host's stamps into one another.
 */
#include "checker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace soak {
namespace {

// Only this many problems are described; each later one only raises moreNotes.
constexpr std::size_t kNotesShown = 20;
constexpr const char kGatewayPrefix[] = "gateway: ";

// True when text begins with head; a text shorter than head compares unequal and gives false.
bool StartsWith(const std::string &text, const char *head) {
  return text.compare(0, std::strlen(head), head) == 0;
}

// "12.345" at the start of text, in ms; false when the text does not start so.
bool LeadingStamp(const char *text, long long *ms, const char **rest) {
  while (*text == ' ') ++text;
  char *end = nullptr;
  // Needs a dot right after the seconds and a digit right after the dot, so "12." and "12 x" are
  // rejected.
  const long long seconds = std::strtoll(text, &end, 10);
  if (end == text || *end != '.' || end[1] < '0' || end[1] > '9') return false;
  char *fractionEnd = nullptr;
  const long long fraction = std::strtoll(end + 1, &fractionEnd, 10);
  // Exactly three fraction digits followed by a space: "12.345 status: ..." gives 12345 ms, with
  // rest pointing at "status: ...".
  if (fractionEnd - (end + 1) != 3 || *fractionEnd != ' ') return false;
  *ms = seconds * 1000 + fraction;
  *rest = fractionEnd + 1;
  return true;
}

// Splits ms into whole seconds and a three-digit remainder, so 12345 gives "12.345 s".
std::string Seconds(long long ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld s", ms / 1000, ms % 1000);
  return text;
}

// The deques are appended in arrival order, so the oldest entries sit at the front and the loop
// can stop at the first one inside the limit.
void PruneBefore(std::deque<long long> &times, long long limit) {
  while (!times.empty() && times.front() < limit) times.pop_front();
}

}  // namespace

Checker::Checker(std::set<std::string> gates, std::map<std::string, int> sensorCodes,
                 std::map<std::string, int> stationCodes)
    : gates_(std::move(gates)),
      sensorCodes_(std::move(sensorCodes)),
      stationCodes_(std::move(stationCodes)) {}

// A text must be 13 characters. W telegrams carry a 7-character sensor gate at 1..7 and Z
// telegrams a 3-character station gate at 1..3; characters 8..12 hold the state code in both.
// "W0020001M0046" gives gate "0020001" and code "M0046", and yields a key only if the code is
// known and the gate is watched.
std::string Checker::KeyOf(const std::string &text) const {
  if (text.size() != 13) return "";
  const std::string code = text.substr(8, 5);
  const std::map<std::string, int> *codes = nullptr;
  std::string gate;
  if (text[0] == 'W') {
    codes = &sensorCodes_;
    gate = text.substr(1, 7);
  } else if (text[0] == 'Z') {
    codes = &stationCodes_;
    gate = text.substr(1, 3);
  } else {
    return "";
  }
  const auto state = codes->find(code);
  if (state == codes->end() || gates_.count(gate) == 0) return "";
  return gate + "=" + std::to_string(state->second);
}

void Checker::Note(const std::string &text) {
  if (figures_.notes.size() < kNotesShown) {
    figures_.notes.push_back(text);
  } else {
    ++figures_.moreNotes;
  }
}

// The gateway prefix is tested first, so the gateway's own stamped lines never feed the host's
// clock offset or COMM's state.
void Checker::Line(const std::string &line, long long nowMs) {
  if (StartsWith(line, kGatewayPrefix)) {
    GatewayLine(line.substr(std::strlen(kGatewayPrefix)), nowMs);
    return;
  }
  if (StartsWith(line, "summary: ")) {
    figures_.summary = line;
    return;
  }
  if (StartsWith(line, "CPU time of the driver: ")) {
    figures_.cpu = line.substr(std::strlen("CPU time of the driver: "));
    return;
  }
  // "gate ADDR <- V at T": every put, also of an unchanged value.
  char address[64];
  double value = 0;
  // Yields 2 only when both the address and the value parse; the value is truncated to an integer
  // state.
  if (std::sscanf(line.c_str(), "gate %63s <- %lf at", address, &value) == 2) {
    const auto state = static_cast<long long>(value);
    const std::string gate = address;
    if (gates_.count(gate) == 0) return;
    ++figures_.puts;
    const std::string key = gate + "=" + std::to_string(state);
    Expectation &e = expectations_[key];
    // A put first uses up the oldest frame written for its key within kFrameLifeMs. Otherwise it
    // waits, and Advance calls it invented after kOrderSlackMs.
    PruneBefore(e.frames, nowMs - kFrameLifeMs);
    if (!e.frames.empty()) {
      e.frames.pop_front();
    } else {
      e.putsAwaitingFrame.push_back(nowMs);
    }
    // Independently, the put settles the oldest delivery still waiting for it, or stays claimable
    // by a later delivery for kSequenceMs.
    if (!e.deliveriesAwaitingPut.empty()) {
      e.deliveriesAwaitingPut.pop_front();
      ++figures_.applied;
    } else {
      e.putsForDelivery.push_back(nowMs);
    }
    return;
  }
  long long stampMs = 0;
  const char *rest = nullptr;
  if (!LeadingStamp(line.c_str(), &stampMs, &rest)) return;
  const long long offset = nowMs - stampMs;
  // The smallest arrival-minus-stamp is the least delayed line, so it is kept as the host clock's
  // offset.
  if (!hostOffsetKnown_ || offset < hostOffset_) hostOffset_ = offset;
  hostOffsetKnown_ = true;
  // "12.345 status: 01 line down": COMM as the host read it.
  if (!StartsWith(rest, "status: ")) return;
  const std::string status = rest;
  const bool down = status.size() >= 9 && status.compare(status.size() - 9, 9, "line down") == 0;
  const bool up = status.size() >= 7 && status.compare(status.size() - 7, 7, "line up") == 0;
  if (!down && !up) return;
  // Only an up-to-down change counts as a loss; a first reading of down is not one.
  if (commKnown_ && down && !commDown_) ++figures_.lineLosses;
  // comm_ keeps the first reading and then only changes of state, in arrival order.
  if (!commKnown_ || down != commDown_) comm_.emplace_back(stampMs, down);
  commKnown_ = true;
  commDown_ = down;
}

void Checker::GatewayLine(const std::string &line, long long nowMs) {
  if (StartsWith(line, "COUNTERS ")) {
    figures_.counters = line.substr(std::strlen("COUNTERS "));
    return;
  }
  long long stampMs = 0;
  char text[64] = {};
  char outcome[64] = {};
  // "TX <ms> <text> <outcome>": a sequence of the gateway's has ended.
  if (std::sscanf(line.c_str(), "TX %lld %63s %63[^\n]", &stampMs, text, outcome) == 3) {
    const long long offset = nowMs - stampMs;
    if (!gatewayOffsetKnown_ || offset < gatewayOffset_) gatewayOffset_ = offset;
    gatewayOffsetKnown_ = true;
    if (std::strcmp(outcome, "delivered") != 0) {
      ++figures_.notDelivered;
      return;
    }
    ++figures_.delivered;
    const std::string key = KeyOf(text);
    if (key.empty()) return;
    ++figures_.deliveredToGate;
    Expectation &e = expectations_[key];
    // Puts older than kSequenceMs cannot belong to this sequence and are dropped before one is
    // claimed.
    PruneBefore(e.putsForDelivery, nowMs - kSequenceMs);
    if (!e.putsForDelivery.empty()) {
      // Its own put is the latest: it came just before the sequence ended.
      e.putsForDelivery.pop_back();
      ++figures_.applied;
    } else {
      e.deliveriesAwaitingPut.push_back(nowMs);
    }
    return;
  }
  // "    12.345 out <frame>": what the gateway wrote, stamped by its clock.
  const char *rest = nullptr;
  if (!LeadingStamp(line.c_str(), &stampMs, &rest)) return;
  const long long offset = nowMs - stampMs;
  if (!gatewayOffsetKnown_ || offset < gatewayOffset_) gatewayOffset_ = offset;
  gatewayOffsetKnown_ = true;
  if (!StartsWith(rest, "out ")) return;
  // Any step of more than 5000 ms between the gateway's writes, on its own clock, is a silence.
  // lastOutMs_ only grows, so a stamp that arrives out of order cannot shorten a later gap.
  if (lastOutMs_ >= 0 && stampMs - lastOutMs_ > 5000) {
    gaps_.push_back(Gap{lastOutMs_, stampMs});
  }
  if (stampMs > lastOutMs_) lastOutMs_ = stampMs;
  // out telegram "W0020001M0046", block check right
  const char *quote = std::strstr(rest, "telegram \"");
  // Only frames reported with a right block check can explain a put.
  if (quote == nullptr || std::strstr(rest, ", block check right") == nullptr) return;
  const std::string frame(quote + std::strlen("telegram \""), 13);
  const std::string key = KeyOf(frame);
  if (key.empty()) return;
  Expectation &e = expectations_[key];
  // A frame first settles a put already waiting for it; otherwise it stays for a later put.
  if (!e.putsAwaitingFrame.empty()) {
    e.putsAwaitingFrame.pop_front();
  } else {
    e.frames.push_back(nowMs);
  }
}

// The last change at or before fromHostMs gives the state the window starts in, and any change to
// down inside the window gives true. With (1000, down) and (3000, up), the window 2000..4000 gives
// true, while 3500..4000 gives false.
bool Checker::CommDownBetween(long long fromHostMs, long long toHostMs) const {
  bool downBefore = false;
  for (const auto &[atMs, down] : comm_) {
    if (atMs <= fromHostMs) {
      downBefore = down;
    } else if (atMs <= toHostMs && down) {
      return true;
    }
  }
  return downBefore;
}

void Checker::Judge(const Gap &gap) {
  const long long length = gap.endGatewayMs - gap.startGatewayMs;
  ++figures_.silences;
  // Silences shorter than 6500 ms are counted but not judged.
  if (length < 5000 + kJudgeSlackMs) return;
  ++figures_.silencesJudged;
  // The gateway's clock on the host's, through the arrival clock.
  const long long shift = gatewayOffset_ - hostOffset_;
  if (CommDownBetween(gap.startGatewayMs + shift + 5000 - 500,
                      gap.endGatewayMs + shift + kJudgeSlackMs)) {
    return;
  }
  ++figures_.missed;
  Note("missed: the gateway wrote nothing from " + Seconds(gap.startGatewayMs) + " to " +
       Seconds(gap.endGatewayMs) + " (its clock) and COMM stayed up");
}

void Checker::Advance(long long nowMs) {
  for (auto &[key, e] : expectations_) {
    while (!e.putsAwaitingFrame.empty() && e.putsAwaitingFrame.front() < nowMs - kOrderSlackMs) {
      ++figures_.invented;
      Note("invented: a put " + key + " at " + Seconds(e.putsAwaitingFrame.front()) +
           " follows no telegram written for it");
      e.putsAwaitingFrame.pop_front();
    }
    while (!e.deliveriesAwaitingPut.empty() &&
           e.deliveriesAwaitingPut.front() < nowMs - kOrderSlackMs) {
      ++figures_.lost;
      Note("lost: a telegram for " + key + " delivered at " +
           Seconds(e.deliveriesAwaitingPut.front()) + " never reached its gate");
      e.deliveriesAwaitingPut.pop_front();
    }
    PruneBefore(e.frames, nowMs - kFrameLifeMs);
    PruneBefore(e.putsForDelivery, nowMs - kSequenceMs);
  }
  // A gap is judged once COMM's reads after it have surely arrived.
  const long long shift = gatewayOffset_ - hostOffset_;
  // A gap's end, converted to arrival time, must lie 10 s in the past before it is judged, so that
  // both the gateway's and the host's late lines have come in.
  while (!gaps_.empty() &&
         gaps_.front().endGatewayMs + gatewayOffset_ + 2 * kOrderSlackMs < nowMs) {
    Judge(gaps_.front());
    gaps_.pop_front();
  }
  // COMM's changes are kept while a gap may still look at them, and the one
  // before: the state a window starts in.
  const long long keepFromHostMs =
      (gaps_.empty() ? nowMs - hostOffset_ : gaps_.front().startGatewayMs + shift) - 60000;
  while (comm_.size() > 1 && comm_[1].first < keepFromHostMs) comm_.pop_front();
}

void Checker::End(long long nowMs) {
  // 6,000,000 ms ahead puts every wait, prune and gap past its limit, so nothing stays pending.
  Advance(nowMs + 100 * kSequenceMs);
}

}  // namespace soak
