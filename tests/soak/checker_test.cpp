// ezosoak's invariants on short runs of ezohost's lines, each arriving at a
// given time (ms): a telegram's put, frame and end in the orders they come
// in, wrong block checks, gates not watched, and silences with and without
// COMM going down.
#include "checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace soak {
namespace {

// One host line and the virtual millisecond at which it reaches the checker.
struct Arrival {
  long long ms;
  std::string line;
};

// A named run of lines and the figures the checker must report once it has ended.
struct Case {
  const char *name;
  std::vector<Arrival> lines;
  uint64_t applied, lost, invented, lineLosses, silencesJudged, missed;
};

Checker MakeChecker() {
  // Station 002 with sensor 0001; W M0046 is a sensor's alarm (2), Z M633A a
  // station's fault (3).
  return Checker({"002", "0020001"}, {{"M000B", 1}, {"M0046", 2}}, {{"M383C", 1}, {"M633A", 3}});
}

// Together these three lines form one complete telegram: the put of state 2 to sensor gate
// 0020001, its frame with a right block check, and its delivery.
const char kPut[] = "gate 0020001 <- 2 at 1797138322569764";
const char kFrame[] = "gateway:      3.000 out telegram \"W0020001M0046\", block check right";
const char kDelivered[] = "gateway: TX 3001 W0020001M0046 delivered";

// The order of put, frame and delivery does not matter within a window. A put at 3000 still
// matches a delivery at 110, but one at 9000 is too late and the delivery counts as lost. A put
// with no telegram, with a wrong block check or of another state is counted as invented. In the
// silence cases, line-up at 1000, the last ACK at 1010 and line-down at 7100 make a judged silence
// that was seen. Without the line-down the silence is missed. A gap of 5.8 s is not judged at all.
TEST(SoakChecker, MatchesTelegramsPutsAndSilences) {
  const Case cases[] = {
      {"put, frame, delivered", {{100, kPut}, {150, kFrame}, {160, kDelivered}}, 1, 0, 0, 0, 0, 0},
      {"frame, delivered, put late",
       {{100, kFrame}, {110, kDelivered}, {3000, kPut}},
       1,
       0,
       0,
       0,
       0,
       0},
      {"station fault",
       {{100, "gate 002 <- 3 at 1"},
        {120, "gateway:      3.000 out telegram \"Z0020000M633A\", block check right"},
        {130, "gateway: TX 3001 Z0020000M633A delivered"}},
       1,
       0,
       0,
       0,
       0,
       0},
      {"delivered, never put", {{100, kFrame}, {110, kDelivered}}, 0, 1, 0, 0, 0, 0},
      // Its frame still explains it.
      {"put too long after its delivery",
       {{100, kFrame}, {110, kDelivered}, {9000, kPut}},
       0,
       1,
       0,
       0,
       0,
       0},
      {"put with no telegram", {{100, kPut}}, 0, 0, 1, 0, 0, 0},
      {"put of a telegram with a wrong check",
       {{100,
         "gateway:      3.000 out telegram \"W0020001M0046\", block check wrong (3A, should "
         "be 45)"},
        {110, kPut}},
       0,
       0,
       1,
       0,
       0,
       0},
      {"put of another state", {{100, kFrame}, {110, "gate 0020001 <- 1 at 1"}}, 0, 0, 1, 0, 0, 0},
      {"undelivered but taken: explained, not lost",
       {{100, kFrame}, {110, kPut}, {200, "gateway: TX 3001 W0020001M0046 no ACK to EOT"}},
       0,
       0,
       0,
       0,
       0,
       0},
      {"a gate not watched", {{100, "gate 0030001 <- 2 at 1"}}, 0, 0, 0, 0, 0, 0},
      {"a poll reply sets no gate",
       {{100, "gateway:      3.000 out telegram \"W0020000N533B\", block check right"},
        {110, "gateway: TX 3001 W0020000N533B delivered"}},
       0,
       0,
       0,
       0,
       0,
       0},
      {"silence seen",
       {{1000, "0.995 status: 01 line up"},
        {1010, "gateway:      1.000 out ACK"},
        {7100, "7.000 status: 01 line down"},
        {9010, "gateway:      9.000 out LinkReset, block check right"},
        {10100, "10.000 status: 01 line up"}},
       0,
       0,
       0,
       1,
       1,
       0},
      {"silence missed",
       {{1000, "0.995 status: 01 line up"},
        {1010, "gateway:      1.000 out ACK"},
        {9010, "gateway:      9.000 out LinkReset, block check right"}},
       0,
       0,
       0,
       0,
       1,
       1},
      {"COMM down long before the silence does not count",
       {{1000, "0.995 status: 01 line down"},
        {1500, "1.495 status: 01 line up"},
        {20010, "gateway:     20.000 out ACK"},
        {28010, "gateway:     28.000 out ACK"}},
       0,
       0,
       0,
       0,
       1,
       1},
      {"too short to judge",
       {{1000, "0.995 status: 01 line up"},
        {1010, "gateway:      1.000 out ACK"},
        {6810, "gateway:      6.800 out ACK"}},
       0,
       0,
       0,
       0,
       0,
       0},
  };
  // A fresh checker for each case, so no figures or pending puts carry over between cases.
  for (const Case &c : cases) {
    Checker checker = MakeChecker();
    long long last = 0;
    for (const Arrival &a : c.lines) {
      // As ezosoak does, at least once a second.
      checker.Advance(a.ms);
      checker.Line(a.line, a.ms);
      // Advancing again at the same moment lets any judgement due by then happen before the next
      // arrival.
      checker.Advance(a.ms);
      last = a.ms;
    }
    // Ending at the last arrival settles whatever is still pending into the figures.
    checker.End(last);
    const Figures &f = checker.Result();
    EXPECT_EQ(f.applied, c.applied) << c.name;
    EXPECT_EQ(f.lost, c.lost) << c.name;
    EXPECT_EQ(f.invented, c.invented) << c.name;
    EXPECT_EQ(f.lineLosses, c.lineLosses) << c.name;
    EXPECT_EQ(f.silencesJudged, c.silencesJudged) << c.name;
    EXPECT_EQ(f.missed, c.missed) << c.name;
  }
}

// Two alarms of one sensor, one of them lost: the count is right whichever
// put each delivery claims.
TEST(SoakChecker, CountsALossAmongRepeatsOfOneState) {
  // One put at 100 but two complete telegrams, delivered at 120 and 2010. Only one delivery can
  // claim the put, so the checker reports one applied and one lost, with no invented puts. The
  // note names the lost state as gate=state. Advance is never called here, so End alone must
  // settle both.
  Checker checker = MakeChecker();
  checker.Line(kPut, 100);
  checker.Line(kFrame, 110);
  checker.Line(kDelivered, 120);
  checker.Line(kFrame, 2000);
  checker.Line(kDelivered, 2010);
  checker.End(2010);
  EXPECT_EQ(checker.Result().applied, 1u);
  EXPECT_EQ(checker.Result().lost, 1u);
  EXPECT_EQ(checker.Result().invented, 0u);
  ASSERT_EQ(checker.Result().notes.size(), 1u);
  EXPECT_NE(checker.Result().notes[0].find("0020001=2"), std::string::npos);
}

// The host's closing lines are kept. For the CPU and counters lines only the text after their
// prefixes is kept, while the summary is kept with its figures.
TEST(SoakChecker, KeepsTheHostsClosingLines) {
  Checker checker = MakeChecker();
  checker.Line("summary: 25.000 s; telegrams in 5, line losses 0", 10);
  checker.Line("CPU time of the driver: 0.020 s in 25.000 s (0.080%)", 20);
  checker.Line("gateway: COUNTERS keep-alives=22 acks-sent=0", 30);
  EXPECT_EQ(checker.Result().cpu, "0.020 s in 25.000 s (0.080%)");
  EXPECT_EQ(checker.Result().counters, "keep-alives=22 acks-sent=0");
  EXPECT_NE(checker.Result().summary.find("telegrams in 5"), std::string::npos);
}

}  // namespace
}  // namespace soak
