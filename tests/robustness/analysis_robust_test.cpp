// Telegram analysis against random telegram texts: type letters, station
// addresses, sensor fields and codes that mostly mean something, mixed with
// junk and bytes beyond ASCII, on an instance whose stations, sections and
// host gates they can reach. Whatever a text says, analysis may only write
// states into state gates, only this text's bits into bit gates, and only
// post work for a station that exists.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "analysis_bench.h"
#include "config/maps.h"
#include "engine/messages.h"
#include "instance/instance.h"
#include "link/iso1745.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "robust_support.h"
#include "telegram/analysis.h"
#include "tovpro.h"

namespace {

using robust::Findings;
using robust::Rng;

using robust::AnalysisBench;
using robust::kClient;
using robust::kGateway;
using robust::kInstanceNumber;
using robust::kTextLength;

class AnalysisRobustTest : public ::testing::Test {
 protected:
  AnalysisBench bench_;
};

// Every batch starts from fresh gate values, section entries and station
// fields, then analyses its texts one after the other; every other batch on
// an instance with run-time state, as the running driver analyses them.
TEST_F(AnalysisRobustTest, RandomTextsWriteOnlyWhatTheyName) {
  int reported = 0;
  for (uint32_t seed : robust::CaseSeeds(0xA7A1000, 40)) {
    Rng rng(seed);
    bench_.FillSections(rng, seed % 2 == 1);
    bench_.DeclareGates(rng);
    bench_.ResetStations(rng);
    std::string texts;
    Findings findings;
    for (int n = 0; n < 125 && findings.Empty(); ++n) {
      const std::string text = bench_.RandomText(rng);
      texts += text + "\n";
      bench_.AnalyseAndCheck(text, &findings);
    }
    if (robust::Report(seed, findings, "(texts of the batch, the last one failed)\n" + texts) &&
        ++reported == robust::kMaxReportedCases) {
      break;
    }
  }
}

}  // namespace

namespace {

// A zero byte inside a received text. The host's address strings never hold
// one, so a text with a zero byte where an address is taken from names no
// gate. Built as a C string, the address would be cut short at the zero byte
// and could be the address of another gate, which would then get this text's
// sensor state or section bits.
struct ZeroByteCase {
  const char *name;
  const char *text;    // 13 characters, '@' standing for the zero byte
  const char *victim;  // a gate the text must leave alone
  friend void PrintTo(const ZeroByteCase &value, std::ostream *out) { *out << value.name; }
};

class ZeroByteTextTest : public ::testing::TestWithParam<ZeroByteCase> {
 protected:
  void SetUp() override {
    tovpro::Reset();
    tovpro::LogToCapture();
    platform::EnsureMessageQueue();
    instance_->clientId = kClient;
    instance_->instanceNumber = kInstanceNumber;
    instance_->commThreadId = platform::CurrentThreadId();
    std::memcpy(instance_->gatewayAddress, kGateway, 4);
    instance_->mSections = new tarvo::MSectionMap();
    instance_->cSections = new tarvo::CSectionMap();
    instance_->bitGates = new tarvo::BitGateMap();
    tarvo::BitEntry entry;
    entry.bits[0] = 1;
    entry.setsBits = 1;
    (*instance_->mSections)[tarvo::TextString::From("ZoneM").value()]
                           [tarvo::TextString::From("M0001").value()] = entry;
  }
  void TearDown() override {
    tarvo::DestroyConfigMaps(instance_.get());
    tovpro::Reset();
  }

  sim::World world_;
  std::unique_ptr<tarvo::DriverInstance> instance_ = std::make_unique<tarvo::DriverInstance>();
};

TEST_P(ZeroByteTextTest, WritesNoGateNamedByACutAddress) {
  std::string text = GetParam().text;
  ASSERT_EQ(text.size(), kTextLength);
  std::replace(text.begin(), text.end(), '@', '\0');
  const uint32_t victim = tovpro::DeclareGate(kInstanceNumber, GetParam().victim, 0, 0.0);

  const auto chars = std::make_unique<char[]>(kTextLength);
  std::memcpy(chars.get(), text.data(), kTextLength);
  tarvo::HandleReceivedTelegram(instance_.get(), chars.get());

  for (const tovpro::GateWrite &write : tovpro::GateWrites()) {
    EXPECT_NE(write.gateId, victim) << "text " << robust::Escaped(text) << " wrote " << write.value
                                    << " into gate " << GetParam().victim;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Analysis, ZeroByteTextTest,
    ::testing::Values(
        // W state 4 (V2 "01") for the sensor "001@000", which the host reads as station 001.
        ZeroByteCase{"SensorStateIntoStationGate", "W001@000M0001", "001"},
        // The section pass asks for "COMM@000" + "ZoneM" and so finds the COMM gate.
        ZeroByteCase{"SectionBitsIntoComm", "COMM@000M0001", "COMM"},
        ZeroByteCase{"SectionBitsIntoCbus", "CBUS@000M0001", "CBUS"},
        ZeroByteCase{"SectionBitsIntoStationGate", "001@0000M0001", "001"},
        ZeroByteCase{"SectionBitsIntoSensorGate", "0010001@M0001", "0010001"}),
    [](const ::testing::TestParamInfo<ZeroByteCase> &info) { return info.param.name; });

}  // namespace
