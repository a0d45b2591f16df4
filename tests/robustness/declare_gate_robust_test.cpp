// Gate declarations against random address strings: the seven forms and
// their near misses, format directives, bytes beyond ASCII, names around the
// longest the bit-gate map can keep and far beyond, on random gate types and
// ids. Whatever the host declares, the driver answers 0 or 1, writes the
// block's out fields only when it answers 0, names a kind that fits the
// address, and keeps the bit-gate map to bit gates.
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/maps.h"
#include "declare_bench.h"
#include "gates/gate_requests.h"
#include "instance/instance.h"
#include "robust_support.h"
#include "tovpro.h"

namespace {

using robust::Findings;
using robust::Rng;

using robust::DeclareBench;
using robust::kDeclareCSections;
using robust::kDeclareMSections;
using robust::kDeclareStations;
using robust::kHostGates;

class DeclareGateRobustTest : public ::testing::Test {
 protected:
  std::string BitPrefix(Rng &rng) {
    std::string prefix(1, rng.CharOf("GKLPSTWZ"));
    prefix += rng.StringOf("0123456789", 3);
    return prefix + rng.StringOf("0123456789ABCDEFabcdef", 4);
  }

  std::string Address(Rng &rng) {
    static const std::vector<std::string> fixed = {
        "COMM",    "CBUS",     "TIME",     "comm",          "COMM ",         "CBUS\t",
        "TIM",     "TIMEX",    "001",      "0011234",       "2501",          "1234567",
        "00",      "0",        "",         "123456",        "12345678",      "W0011A2F",
        "%s%n",    "%n%n%n%n", "%s%s%s%s", "%999999999d%s", "%x%p%c%ls%hhn", "W0011A2F%s%nM",
        "001%s%n", "\xFF\xFE", "\x80M",    "COMM\x80"};
    switch (rng.Below(10)) {
      case 0:
      case 1:
        return rng.Pick(fixed);
      case 2:
      case 3:
        return BitPrefix(rng) +
               (rng.Percent(60) ? rng.Pick(kDeclareMSections) : rng.Pick(kDeclareCSections));
      case 4: {
        // A bit address with one character wrong.
        std::string address = BitPrefix(rng) + rng.Pick(kDeclareMSections);
        address[rng.Below(static_cast<uint32_t>(address.size()))] =
            rng.Percent(50) ? rng.CharOf("XGg %/M") : static_cast<char>(rng.Between(1, 255));
        return address;
      }
      case 5:
        return rng.StringOf("0123456789", rng.Between(1, 9));
      case 6: {
        std::string address;
        const int length = rng.Between(1, 20);
        for (int i = 0; i < length; ++i) address.push_back(static_cast<char>(rng.Between(1, 255)));
        return address;
      }
      case 7: {
        // Long, around the map's limit or far past it.
        const int length = rng.Percent(70) ? rng.Between(195, 205) : rng.Between(1000, 70000);
        std::string address = rng.Percent(50) ? BitPrefix(rng) : rng.Pick(kDeclareStations);
        address.append(static_cast<std::size_t>(length), rng.CharOf("LM%sn"));
        if (rng.Percent(50)) address.back() = 'M';
        return address;
      }
      default:
        return rng.Pick(fixed) + rng.Pick(fixed);
    }
  }

  static int32_t GateType(Rng &rng) {
    static const std::vector<int32_t> odd = {-1, 1, 2, 4, 6, 8, 67, INT_MIN, INT_MAX};
    if (rng.Percent(75)) return rng.Pick(std::vector<int32_t>{0, 5, 7});
    return rng.Percent(70) ? rng.Pick(odd) : static_cast<int32_t>(rng.Next());
  }

  static uint32_t GateId(Rng &rng) {
    if (rng.Percent(80)) return rng.Between(1, static_cast<int>(kHostGates) + 5);
    return rng.Pick(std::vector<uint32_t>{0, 0xFFFFFFFFu, rng.Next()});
  }

  void DeclareAndCheck(Rng &rng, Findings *findings, std::string *input) {
    const std::string address = Address(rng);
    const bool nullAddress = rng.Percent(2);
    const uint32_t gateId = GateId(rng);
    const int32_t gateType = GateType(rng);
    bench_.DeclareAndCheck(address, nullAddress, gateId, gateType, findings, input);
  }

  DeclareBench bench_;
};

TEST_F(DeclareGateRobustTest, RandomAddressesAreClassifiedOrRefused) {
  int reported = 0;
  for (uint32_t seed : robust::CaseSeeds(0xDEC1000, 100)) {
    Rng rng(seed);
    // Each case declares into the same map, so repeated ids meet earlier ones.
    std::string input;
    Findings findings;
    for (int n = 0; n < 80 && findings.Empty(); ++n) {
      tovpro::ClearCapturedLog();
      DeclareAndCheck(rng, &findings, &input);
    }
    if (robust::Report(seed, findings, "(address | type | id, the last one failed)\n" + input) &&
        ++reported == robust::kMaxReportedCases) {
      break;
    }
  }
}

}  // namespace
