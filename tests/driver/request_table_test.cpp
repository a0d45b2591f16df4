// The export's request table and the driver's description.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dizuvor9.h"
#include "driver/driver_info.h"
#include "instance/instance.h"

namespace {

std::string Repeat(unsigned char c, int n) {
  return std::string(static_cast<std::size_t>(n), static_cast<char>(c));
}

// The banner as the host displays it, written out independently of how the
// driver builds it.
std::string ExpectedBanner() {
  const std::string v(1, '\xBA');
  std::string b = "\n";
  b += " " + Repeat(0xC9, 1) + Repeat(0xCD, 59) + Repeat(0xBB, 1) + "\n";
  b += " " + v + " " + Repeat(0xDB, 5) + Repeat(0xB2, 6) + Repeat(0xB1, 6) + Repeat(0xB0, 3) +
       " E Z O W N L T 9 " + Repeat(0xB0, 3) + Repeat(0xB1, 6) + Repeat(0xB2, 6) + Repeat(0xDB, 5) +
       " " + v + "\n";
  b += " " + v + std::string(10, ' ') + "TARVO 9 Fire Alarm System, Driver installed." +
       std::string(5, ' ') + v + "\n";
  b += " " + v + std::string(14, ' ') + "ISO 1745 Protocol and Data Format" + std::string(12, ' ') +
       v + "\n";
  b += " " + v + std::string(59, ' ') + v + "\n";
  b += " " + Repeat(0xC8, 1) + Repeat(0xCD, 59) + Repeat(0xBC, 1) + "\n";
  return b;
}

TEST(DriverInfo, FillsEveryFieldWithoutAnInstance) {
  DriverInfo info;
  std::memset(&info, 0xA5, sizeof info);
  DriverRequest request{};
  request.instance = nullptr;
  request.instanceNumber = -77;  // never read
  request.opcode = REQ_DRIVER_INFO;
  request.params = &info;
  ASSERT_EQ(EzoMain(&request), RESULT_DONE);

  EXPECT_EQ(info.driverCode, 70);
  EXPECT_STREQ(info.displayName, "TARVO 9 Fire Alarm System");
  EXPECT_EQ(std::string(info.banner), ExpectedBanner());
  EXPECT_EQ(std::strlen(info.banner), 1u + 6u * 63u);
  EXPECT_EQ(info.instanceSize, sizeof(tarvo::DriverInstance));
  EXPECT_EQ(info.readTimeout, 4u);
  EXPECT_EQ(info.lineParams.baudRate, 2400);
  EXPECT_EQ(info.lineParams.dataBits, 7);
  EXPECT_EQ(info.lineParams.stopBits, 2);
  EXPECT_EQ(info.lineParams.parity, 2);
  EXPECT_EQ(info.zero, 0u);

  // A second request fills the block identically, pointers included.
  DriverInfo again;
  std::memset(&again, 0xA5, sizeof again);
  request.params = &again;
  ASSERT_EQ(EzoMain(&request), RESULT_DONE);
  EXPECT_EQ(std::memcmp(&info, &again, sizeof info), 0);
}

TEST(RequestTable, UnsupportedAndUnknownOpcodesAnswerOneAndTouchNothing) {
  for (uint32_t opcode : {0u, 4u, 6u, 8u, 9u, 10u, 16u, 17u, 255u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(opcode);
    std::vector<unsigned char> block(sizeof(tarvo::DriverInstance), 0x5A);
    std::vector<unsigned char> params(64, 0xC3);
    DriverRequest request{};
    request.instance = block.data();
    request.opcode = opcode;
    request.instanceNumber = 3;
    request.params = params.data();
    EXPECT_EQ(EzoMain(&request), RESULT_NOT_SUPPORTED);
    EXPECT_EQ(block, std::vector<unsigned char>(block.size(), 0x5A));
    EXPECT_EQ(params, std::vector<unsigned char>(64, 0xC3));
  }
}

TEST(RequestTable, NullRequestIsRefused) {
  EXPECT_EQ(EzoMain(nullptr), RESULT_NOT_SUPPORTED);
}

}  // namespace
