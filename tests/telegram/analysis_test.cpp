// Telegram analysis against the host stand-in: which gates and station fields
// one received telegram changes.
#include "telegram/analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "config/maps.h"
#include "engine/messages.h"
#include "link/iso1745.h"
#include "platform/sim/sim.h"
#include "telegram_support.h"
#include "tovpro.h"

namespace {

using telegram_test::AddStation;
using telegram_test::DrainMessages;
using telegram_test::NewInstance;
using telegram_test::Text;

constexpr uint8_t kClient = 5;
constexpr int kInstanceNumber = 3;

tarvo::TextString Name(const char *text) {
  return tarvo::TextString::From(text).value();
}

class AnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tovpro::Reset();
    tovpro::LogToCapture();
    platform::EnsureMessageQueue();
    instance_->commThreadId = platform::CurrentThreadId();
    instance_->clientId = kClient;
    instance_->instanceNumber = kInstanceNumber;
    std::memcpy(instance_->gatewayAddress, "900", 4);
    cz10_ = AddStation(instance_.get(), "001", 'C');
    algorex_ = AddStation(instance_.get(), "002", 'A');
    instance_->mSections = new tarvo::MSectionMap();
    instance_->cSections = new tarvo::CSectionMap();
    instance_->bitGates = new tarvo::BitGateMap();
  }
  void TearDown() override { tovpro::Reset(); }

  void Analyse(const char *text) { tarvo::Analyse(instance_.get(), Text(text)); }

  uint32_t Gate(const std::string &address, double value = 0.0) {
    return tovpro::DeclareGate(kInstanceNumber, address, 0, value);
  }
  // A gate of an M-section, known to the host and to the bit gate map.
  uint32_t BitGate(const std::string &address, double value = 0.0) {
    const uint32_t id = Gate(address, value);
    instance_->bitGates->InsertIfAbsent(id, Name(address.c_str()));
    return id;
  }
  void Code(const char *section, const char *code, const std::vector<int> &bits, bool setsBits) {
    tarvo::BitEntry entry;
    for (int bit : bits) entry.bits[bit] = 1;
    entry.setsBits = setsBits ? 1 : 0;
    (*instance_->mSections)[Name(section)][Name(code)] = entry;
  }

  struct Write {
    uint32_t gateId;
    double value;
    bool operator==(const Write &) const = default;
    friend void PrintTo(const Write &write, std::ostream *out) {
      *out << "{gate " << write.gateId << ", " << write.value << "}";
    }
  };
  // The writes since the last call, each checked to carry the instance's client id.
  std::vector<Write> NewWrites() {
    const auto all = tovpro::GateWrites();
    std::vector<Write> writes;
    for (std::size_t i = seenWrites_; i < all.size(); ++i) {
      EXPECT_EQ(all[i].clientId, kClient);
      writes.push_back(Write{all[i].gateId, all[i].value});
    }
    seenWrites_ = all.size();
    return writes;
  }
  int32_t Flag(int station, char letter) {
    return tarvo::TestReply(instance_.get(), station, letter);
  }

  sim::World world_;
  telegram_test::InstancePtr instance_ = NewInstance();
  int cz10_ = -1;
  int algorex_ = -1;
  std::size_t seenWrites_ = 0;
};

TEST_F(AnalysisTest, TracesExactlyTheThirteenCharacters) {
  // What the link hands over: the text, ETX, the block check character and a zero.
  const char received[] = "L0019999X1234\x03\x55";
  tarvo::HandleReceivedTelegram(instance_.get(), received);
  const auto log = tovpro::CapturedLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, 8);
  EXPECT_EQ(log[0].text, "RUZEV9>Analysis Message  L0019999X1234  .");
}

TEST_F(AnalysisTest, PollReplyOnlySetsTheReplyFlag) {
  Gate("0010000");
  Code("AlarmM", "N533B", {0}, true);
  Code("AlarmM", "M533B", {0}, true);
  BitGate("W0010000AlarmM");

  Analyse("W0010000N533B");
  Analyse("Z0020000M533B");
  EXPECT_EQ(Flag(cz10_, 'W'), 1);
  EXPECT_EQ(Flag(algorex_, 'Z'), 1);
  EXPECT_EQ(Flag(cz10_, 'Z'), 0);
  EXPECT_EQ(Flag(algorex_, 'W'), 0);
  EXPECT_TRUE(NewWrites().empty());
}

TEST_F(AnalysisTest, PollReplyFromAnUndeclaredStationOrWithAnUnknownLetterChangesNothing) {
  Code("AlarmM", "N533B", {0}, true);
  BitGate("W5550000AlarmM");
  BitGate("X0010000AlarmM");
  Analyse("W5550000N533B");
  Analyse("X0010000N533B");
  for (int station : {cz10_, algorex_}) {
    for (char letter : std::string(tarvo::kTypeLetters)) EXPECT_EQ(Flag(station, letter), 0);
  }
  EXPECT_TRUE(NewWrites().empty());
}

TEST_F(AnalysisTest, SensorAndStationStatesGoToTheGateTheTelegramNames) {
  const uint32_t sensor = Gate("0011A2F");
  const uint32_t station = Gate("001");
  Gate("900");
  const uint32_t cbus = Gate("CBUS");

  Analyse("W0011A2FN0057");
  EXPECT_EQ(NewWrites(), (std::vector<Write>{{sensor, 6.0}}));
  Analyse("Z0010000M3C3D");
  EXPECT_EQ(NewWrites(), (std::vector<Write>{{station, 2.0}}));
  // The gateway's own state goes to "CBUS", never to the gate of its digits.
  Analyse("Z9000000M633A");
  EXPECT_EQ(NewWrites(), (std::vector<Write>{{cbus, 3.0}}));
}

TEST_F(AnalysisTest, StateZeroWritesNoStateButTheBitsStillChange) {
  const uint32_t sensor = Gate("0011A2F", 5.0);
  Code("AlarmM", "M1234", {0}, true);
  const uint32_t bits = BitGate("W0011A2FAlarmM");
  Analyse("W0011A2FM1234");  // V2 34 is in no row
  EXPECT_EQ(NewWrites(), (std::vector<Write>{{bits, 1.0}}));
  double value = 0;
  ASSERT_TRUE(tovpro::GateValue(sensor, &value));
  EXPECT_EQ(value, 5.0);
}

TEST_F(AnalysisTest, OtherTypeLettersWriteNoStateButCanChangeBits) {
  Gate("0011A2F");
  Gate("001");
  Code("AlarmM", "N0057", {2}, true);
  const uint32_t bits = BitGate("L0011A2FAlarmM");
  Analyse("L0011A2FN0057");  // as a W telegram this would be state 6
  EXPECT_EQ(NewWrites(), (std::vector<Write>{{bits, 4.0}}));
}

TEST_F(AnalysisTest, StateForAnUndeclaredGateIsSkippedAndAnalysisGoesOn) {
  Code("AlarmM", "N0057", {1}, true);
  const uint32_t bits = BitGate("W0011A2FAlarmM");
  Analyse("W0011A2FN0057");
  EXPECT_EQ(NewWrites(), (std::vector<Write>{{bits, 2.0}}));
}

TEST_F(AnalysisTest, StationCodesWriteTheStationGateAndPostWork) {
  const uint32_t station = Gate("001");
  Analyse("Z0010000M4446");
  EXPECT_EQ(NewWrites(), (std::vector<Write>{{station, 2.0}}));
  const auto messages = DrainMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message, tarvo::MSG_R0086_REQUEST);
  EXPECT_EQ(messages[0].wParam, static_cast<uintptr_t>(cz10_));
  EXPECT_EQ(instance_->stations[cz10_].pollEnabled.load(), 0);
}

// "M0085" from a CZ10 panel: a zone that passes the check has its "ZoneM"
// gates put to 0 and skips the M-section pass; one that fails goes on to the
// pass, which here sets bit 0. So 0 means "reset", 1 means "passed on".
TEST_F(AnalysisTest, ZoneResetChecksTheZoneFields) {
  struct Case {
    const char *fields;  // positions 4-7
    bool resets;
  };
  const Case cases[] = {
      {"A100", true},  {"E200", true},  {"0000", true},  {"D800", true},  {"B000", true},
      {"B800", true},  {"B900", false}, {"D900", false}, {"A101", false}, {"A110", false},
      {"C100", false}, {"a100", false}, {"E100", false}, {"BX00", false},
  };
  Code("ZoneM", "M0085", {0}, true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string text = std::string("W001") + c.fields + "M0085";
    const uint32_t gate = BitGate("W001" + std::string(c.fields) + "ZoneM", 7.0);
    Analyse(text.c_str());
    EXPECT_EQ(NewWrites(), (std::vector<Write>{{gate, c.resets ? 0.0 : 1.0}}));
  }
}

TEST_F(AnalysisTest, ZoneResetPutsTheZoneGatesOfThatStationAndTypeToZero) {
  Code("ZoneM", "M0085", {1}, true);
  Code("AlarmM", "M0085", {1}, true);
  const uint32_t zone = BitGate("W001A100ZoneM", 7.0);
  const uint32_t sameZoneOtherSensor = BitGate("W001A1FFZoneM", 7.0);
  BitGate("W001A100AlarmM", 7.0);  // not a zone section: the skipped pass would set it
  BitGate("W002A100ZoneM", 7.0);   // another station
  BitGate("Z001A100ZoneM", 7.0);   // another type letter
  BitGate("W001A200ZoneM", 7.0);   // another zone
  Analyse("W001A100M0085");
  EXPECT_EQ(NewWrites(), (std::vector<Write>{{zone, 0.0}, {sameZoneOtherSensor, 0.0}}));
}

TEST_F(AnalysisTest, ZoneResetThatFindsNoGateOrNoCz10GoesOnToTheBits) {
  Code("AlarmM", "M0085", {0}, true);
  Code("ZoneM", "M0085", {1}, true);
  const uint32_t alarm = BitGate("W001A100AlarmM");  // the CZ10 station has no zone gate
  const uint32_t algorex = BitGate("W002A100ZoneM");
  const uint32_t undeclared = BitGate("W555A100ZoneM");
  Analyse("W001A100M0085");
  EXPECT_EQ(NewWrites(), (std::vector<Write>{{alarm, 1.0}}));
  Analyse("W002A100M0085");
  EXPECT_EQ(NewWrites(), (std::vector<Write>{{algorex, 2.0}}));
  Analyse("W555A100M0085");
  EXPECT_EQ(NewWrites(), (std::vector<Write>{{undeclared, 2.0}}));
}

TEST_F(AnalysisTest, MSectionValues) {
  struct Case {
    const char *code;
    std::vector<int> bits;
    bool setsBits;
    double before;
    std::optional<double> written;
  };
  const Case cases[] = {
      {"M0001", {0, 3}, true, 6.0, 9.0},
      {"M0002", {0, 3}, false, 15.0, 6.0},
      {"M0003", {31}, true, 0.0, -2147483648.0},
      {"M0004", {}, true, 5.0, std::nullopt},
      {"M0005", {}, false, 5.0, std::nullopt},
      {"M0006", {0, 3}, false, 15.9, 6.0},
      {"M0007", {1}, false, -1.0, -3.0},
      // bit 31 held unsigned by the host keeps its bit when another is cleared
      {"M0008", {0}, false, 2147483649.0, -2147483648.0},
      {"M0009", {31}, false, -2147483648.0, 0.0},
  };
  const uint32_t gate = BitGate("W0011A2FAlarmM");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    Code("AlarmM", c.code, c.bits, c.setsBits);
    ASSERT_TRUE(tovpro::SetGateValue(gate, c.before));
    Analyse((std::string("W0011A2F") + c.code).c_str());
    std::vector<Write> expected;
    if (c.written) expected.push_back({gate, *c.written});
    EXPECT_EQ(NewWrites(), expected);
  }
}

TEST_F(AnalysisTest, EachSectionChangesItsOwnGateInNameOrder) {
  Code("BetaM", "N1234", {1}, true);
  Code("AlphaM", "N1234", {0}, true);
  Code("GammaM", "N1234", {2}, true);  // no gate declared: skipped
  Code("DeltaM", "N9999", {3}, true);  // code not listed for this telegram
  const uint32_t beta = BitGate("S0011A2FBetaM");
  const uint32_t alpha = BitGate("S0011A2FAlphaM");
  BitGate("S0011A2FDeltaM");
  Analyse("S0011A2FN1234");
  EXPECT_EQ(NewWrites(), (std::vector<Write>{{alpha, 1.0}, {beta, 2.0}}));
  // The code is looked up exactly: a lower-case letter is another code.
  Analyse("S0011A2Fn1234");
  EXPECT_TRUE(NewWrites().empty());
}

TEST_F(AnalysisTest, TheHostDecidesWhichSectionGateExists) {
  // A gate the host holds under a section's address is written even when the
  // driver never took it into its bit-gate map (a declaration it refused):
  // the pass asks the host, not the map.
  Code("ZoneM", "N1234", {0, 3}, true);
  const uint32_t hostOnly = Gate("S0011A2FZoneM");
  Analyse("S0011A2FN1234");
  EXPECT_EQ(NewWrites(), (std::vector<Write>{{hostOnly, 9.0}}));
}

// The bit configuration as a plain walk reads it: section name -> code ->
// entry, both in unsigned byte order, as std::string orders them.
using SectionConfig = std::map<std::string, std::map<std::string, tarvo::BitEntry>>;
using SectionWrites = std::vector<std::pair<uint32_t, double>>;

// The M-section pass as the bit configuration describes it, against the
// host's gates: every section in name order, the host asked for each.
SectionWrites WalkEverySection(const SectionConfig &config, int instanceNumber,
                               const std::string &text) {
  SectionWrites writes;
  for (const auto &[section, entries] : config) {
    uint32_t gate = 0;
    if (!tovpro::FindGate(instanceNumber, text.substr(0, 8) + section, &gate)) continue;
    const auto entry = entries.find(text.substr(8));
    if (entry == entries.end() || entry->second.Mask() == 0) continue;
    double value = 0;
    const bool readOk = tovpro::GateValue(gate, &value);
    writes.emplace_back(
        gate, tarvo::BitGateValue(readOk, tarvo::GateValueToBits(value), entry->second.Mask(),
                                  entry->second.setsBits != 0));
  }
  return writes;
}

// Two instances with the same M-sections, one of them as the running driver
// has it (with run-time state), the other without.
struct SectionPassInstances {
  static constexpr int kNumbers[2] = {3, 4};  // instance numbers: running, fresh

  explicit SectionPassInstances(const SectionConfig &config) {
    for (int k = 0; k < 2; ++k) {
      tarvo::DriverInstance *instance = instances[k].get();
      instance->clientId = kClient;
      instance->instanceNumber = static_cast<uint8_t>(kNumbers[k]);
      instance->mSections = new tarvo::MSectionMap();
      instance->cSections = new tarvo::CSectionMap();
      instance->bitGates = new tarvo::BitGateMap();
      for (const auto &[section, entries] : config) {
        for (const auto &[code, entry] : entries) {
          (*instance->mSections)[Name(section.c_str())][Name(code.c_str())] = entry;
        }
      }
    }
    instances[0]->runtime = &runtime;
  }
  ~SectionPassInstances() { instances[0]->runtime = nullptr; }

  tarvo::RuntimeState runtime;
  telegram_test::InstancePtr instances[2] = {telegram_test::NewInstance(),
                                             telegram_test::NewInstance()};
};

// The running driver indexes its sections by code once and remembers which
// section gates the host does not hold until the next declaration; an
// instance without runtime state indexes them for each telegram. Both write
// what a plain walk of every section in name order writes, over many
// sections (several words of memory), codes with and without bits, gates
// declared while telegrams come, host-only gates and values changed by others.
TEST(MSectionPassTest, WritesWhatAWalkOfEverySectionWrites) {
  const char *const codes[] = {"M0001", "N0010", "Q3A3A", "U00FF", "M0002"};
  const std::string prefixes[] = {"W0011A2F", "W0020001", "Z0017B00", "L0011A2F"};
  using Config = SectionConfig;
  using Writes = SectionWrites;
  const auto walk = WalkEverySection;
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    tovpro::Reset();
    tovpro::LogToCapture();
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };

    std::vector<std::string> sections;
    for (int i = 0; i < 150; ++i) {
      std::string name;
      for (std::size_t length = 1 + pick(4); name.size() < length;) name += char('A' + pick(26));
      sections.push_back(name + std::to_string(i) + "M");
    }
    Config config;
    for (const std::string &section : sections) {
      for (const char *code : codes) {
        if (pick(3) == 0) continue;
        tarvo::BitEntry &entry = config[section][code];
        for (int bit = 0; bit < 32; ++bit) entry.bits[bit] = pick(8) == 0 ? 1 : 0;
        entry.setsBits = static_cast<uint32_t>(pick(2));
      }
    }
    SectionPassInstances pass(config);
    auto &instances = pass.instances;
    const int(&numbers)[2] = SectionPassInstances::kNumbers;

    std::vector<std::string> declared;
    auto declare = [&](const std::string &address) {
      for (int number : numbers) tovpro::DeclareGate(number, address, 0);
      declared.push_back(address);
      pass.runtime.declarations.fetch_add(1);  // as REQ_DECLARE_GATE counts them
    };
    auto someAddress = [&] { return prefixes[pick(4)] + sections[pick(sections.size())]; };
    for (int i = 0; i < 120; ++i) declare(someAddress());

    std::size_t seen = 0;
    for (int step = 0; step < 600; ++step) {
      const std::size_t what = pick(20);
      if (what == 0) {
        declare(someAddress());
        continue;
      }
      if (what == 1) {  // someone else changes a gate's value
        const std::string &address = declared[pick(declared.size())];
        const double value = static_cast<double>(random() % 1000);
        for (int number : numbers) {
          uint32_t gate = 0;
          ASSERT_TRUE(tovpro::FindGate(number, address, &gate));
          tovpro::SetGateValue(gate, value);
        }
        continue;
      }
      const std::string text = prefixes[pick(4)] + (pick(6) == 0 ? "N0099" : codes[pick(5)]);
      for (int k = 0; k < 2; ++k) {
        const Writes expected = walk(config, numbers[k], text);
        tarvo::Analyse(instances[k].get(), Text(text.c_str()));
        const auto all = tovpro::GateWrites();
        Writes writes;
        for (std::size_t i = seen; i < all.size(); ++i)
          writes.emplace_back(all[i].gateId, all[i].value);
        seen = all.size();
        ASSERT_EQ(writes, expected)
            << (k == 0 ? "running" : "fresh") << ", step " << step << ", telegram " << text;
      }
    }
  }
  tovpro::Reset();
}

// Names and codes at the edges of what the bit configuration holds: the
// longest names (the address buffer), bytes above 0x7F (unsigned order),
// names that are prefixes of others, codes of other lengths than five,
// telegram codes with zero bytes, entries without bits, more sections than
// two words of the absent-gate memory. The running driver and an instance
// without runtime state write what the plain walk writes, before and after
// the rest of the gates are declared.
struct EdgeConfig {
  const char *what;
  std::vector<std::string> sections;
  std::vector<std::string> codes;  // listed by every section
  std::vector<std::string> texts;  // telegram codes, five bytes each
};

TEST(MSectionPassTest, EdgeNamesAndCodesWriteWhatAWalkWrites) {
  const std::string prefix = "W0011A2F";
  const std::string longest(tarvo::TextString::kMaxLength, 'A');
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back("S" + std::to_string(1000 + i) + "M");
  const std::string zeros(5, '\0');
  // Names of any length and any bytes but zero; codes of a few bytes either
  // side of 0x80, so that sections share some of them.
  std::mt19937 random(7);
  std::vector<std::string> anyNames, anyCodes;
  for (int i = 0; i < 70; ++i) {
    std::string name(1 + random() % tarvo::TextString::kMaxLength, ' ');
    for (char &byte : name) byte = static_cast<char>(1 + random() % 255);
    anyNames.push_back(name);
  }
  for (int i = 0; i < 8; ++i) {
    std::string code(5, ' ');
    for (char &byte : code) byte = "M0\x7F\x80\xFF"[random() % 5];
    anyCodes.push_back(code);
  }
  std::vector<std::string> anyTexts = anyCodes;
  anyTexts.push_back(anyCodes[0].substr(0, 4) + '\0');
  const EdgeConfig configs[] = {
      {"longest names",
       {longest, longest.substr(1) + "B", longest.substr(2) + "BA", "Z",
        longest.substr(1) + "\xFF"},
       {"M0001", "N0002"},
       {"M0001", "N0002"}},
      {"bytes above 0x7F and prefixes",
       {"\xC3\xA9M", "zM", "\x80M", "\xFF", "AM", "A", "AB", "ABC", "\x7F"},
       {"M0001",
        "\xE9\x80\xFF"
        "01",
        "\x80\x80\x80\x80\x80"},
       {"M0001",
        "\xE9\x80\xFF"
        "01",
        "\x80\x80\x80\x80\x80",
        "\xE9\x80\xFF"
        "02"}},
      {"codes of other lengths and zero bytes",
       {"AlphaM", "BetaM", "GammaM"},
       {"M000", "M00011", "M", "M0001", "M00"},
       {"M0001", std::string("M000\0", 5), std::string("M00\0\0", 5), std::string("M\0\0\0\0", 5),
        zeros, "M0000"}},
      {"more than two words of sections", many, {"M0001", "M0002", "N0003"}, {"M0001", "N0003"}},
      {"names and codes of any bytes", anyNames, anyCodes, anyTexts},
  };
  for (const EdgeConfig &edge : configs) {
    SCOPED_TRACE(edge.what);
    tovpro::Reset();
    tovpro::LogToCapture();
    // Every third entry has no bits; the others one or two bits, some setting.
    SectionConfig config;
    for (std::size_t s = 0; s < edge.sections.size(); ++s) {
      for (std::size_t c = 0; c < edge.codes.size(); ++c) {
        tarvo::BitEntry &entry = config[edge.sections[s]][edge.codes[c]];
        if ((s + c) % 3 == 0) continue;
        entry.bits[(s * 7 + c) % 32] = 1;
        if (s % 2 == 0) entry.bits[(s + 3 * c) % 32] = 1;
        entry.setsBits = static_cast<uint32_t>((s + c) % 2);
      }
    }
    // Sections with no entry of bits at all, in the middle of the order.
    config["B"]["M0001"] = tarvo::BitEntry{};
    config["B"]["N0003"] = tarvo::BitEntry{};

    SectionPassInstances pass(config);
    auto &instances = pass.instances;
    const int(&numbers)[2] = SectionPassInstances::kNumbers;
    for (auto &instance : instances) ASSERT_EQ(instance->mSections->size(), config.size());

    // Gates for three sections in four, each with its own bits, then the rest.
    auto declare = [&](bool rest) {
      std::size_t s = 0;
      for (const auto &entry : config) {
        const std::string &section = entry.first;
        const bool inRest = s % 4 == 3;
        if (inRest == rest) {
          for (int number : numbers)
            tovpro::DeclareGate(number, prefix + section, 0, static_cast<double>(0x5A5A0000 + s));
          pass.runtime.declarations.fetch_add(1);
        }
        ++s;
      }
    };
    declare(false);
    std::size_t seen = 0;
    for (int round = 0; round < 3; ++round) {
      if (round == 2) declare(true);
      for (const std::string &code : edge.texts) {
        ASSERT_EQ(code.size(), 5u);
        const std::string text = prefix + code;
        for (int k = 0; k < 2; ++k) {
          const SectionWrites expected = WalkEverySection(config, numbers[k], text);
          tarvo::Analyse(instances[k].get(), Text(text));
          const auto all = tovpro::GateWrites();
          SectionWrites writes;
          for (std::size_t i = seen; i < all.size(); ++i)
            writes.emplace_back(all[i].gateId, all[i].value);
          seen = all.size();
          ASSERT_EQ(writes, expected) << (k == 0 ? "running" : "fresh") << ", round " << round
                                      << ", code " << testing::PrintToString(code);
        }
      }
    }
    EXPECT_GT(seen, 0u) << "no gate was written at all";
  }
  tovpro::Reset();
}

TEST_F(AnalysisTest, MissingMapsAreTreatedAsEmpty) {
  const uint32_t sensor = Gate("0011A2F");
  Gate("W001A100ZoneM", 7.0);
  tarvo::DestroyConfigMaps(instance_.get());
  Analyse("W001A100M0085");
  Analyse("W0011A2FN0057");
  EXPECT_EQ(NewWrites(), (std::vector<Write>{{sensor, 6.0}}));
}

struct BitsCase {
  double value;
  int32_t bits;
};

TEST(GateValueToBitsTest, TruncatesAndKeepsTheBitPattern) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const BitsCase cases[] = {
      {0.0, 0},
      {15.9, 15},
      {-3.7, -3},
      {-0.9, 0},
      {2147483647.0, INT32_MAX},
      {-2147483648.0, INT32_MIN},
      {-2147483648.5, INT32_MIN},  // truncates onto the lowest value, not below it
      {2147483648.0, INT32_MIN},   // 0x80000000
      {4294967295.9, -1},          // 0xFFFFFFFF
      {4294967296.0, -1},          // clamped
      {1e300, -1},
      {kInf, -1},
      {-2147483649.0, INT32_MIN},  // clamped
      {-kInf, INT32_MIN},
      {kNaN, 0},
  };
  for (const BitsCase &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(tarvo::GateValueToBits(c.value), c.bits);
  }
}

TEST(BitGateValueTest, ReadFailureLeavesMaskOrZero) {
  struct Case {
    bool readOk;
    int32_t current;
    bool setsBits;
    int32_t value;
  };
  const Case cases[] = {
      {true, 15, false, 6},
      {true, 15, true, 9},
      {false, 15, false, 0},
      {false, 15, true, 9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.readOk << c.setsBits);
    EXPECT_EQ(tarvo::BitGateValue(c.readOk, c.current, 0b1001, c.setsBits), c.value);
  }
}

TEST(ZoneFieldsTest, AllSecondDigitsOfBAndD) {
  for (char letter : {'B', 'D'}) {
    for (char digit = '0'; digit <= '9'; ++digit) {
      const char fieldA[] = {letter, digit};
      SCOPED_TRACE(std::string(fieldA, 2));
      EXPECT_EQ(tarvo::ZoneFieldsResettable(fieldA, "00"), digit == '9' ? 0 : 1);
    }
  }
}

}  // namespace
