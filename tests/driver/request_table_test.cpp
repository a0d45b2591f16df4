// The export's request table and the driver's description.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/banner.h"
#include "dizuvor9.h"
#include "driver/driver_info.h"
#include "instance/instance.h"

namespace {

TEST(DriverInfo, FillsEveryFieldWithoutAnInstance) {
  DriverInfo info;
  // The 0xA5 fill makes any field the driver leaves unwritten fail one of the checks below.
  std::memset(&info, 0xA5, sizeof info);
  DriverRequest request{};
  request.instance = nullptr;
  request.instanceNumber = -77;  // never read
  request.opcode = REQ_DRIVER_INFO;
  request.params = &info;
  ASSERT_EQ(EzoMain(&request), RESULT_DONE);

  EXPECT_EQ(info.driverCode, 70);
  EXPECT_STREQ(info.displayName, "TARVO 9 Fire Alarm System");
  EXPECT_EQ(std::string(info.banner), tarvo::testing::ExpectedBanner());
  // 1 + 6 * 63 = 379 characters, so the banner must be exactly that long.
  EXPECT_EQ(std::strlen(info.banner), 1u + 6u * 63u);
  // Hosts size the instance block from this value, as the end-to-end fixture does, so it must
  // match the struct.
  EXPECT_EQ(info.instanceSize, sizeof(tarvo::DriverInstance));
  EXPECT_EQ(info.readTimeout, 4u);
  EXPECT_EQ(info.lineParams.baudRate, 2400);
  EXPECT_EQ(info.lineParams.dataBits, 7);
  EXPECT_EQ(info.lineParams.stopBits, 2);
  EXPECT_EQ(info.lineParams.parity, 2);
  EXPECT_EQ(info.zero, 0u);

  // A second request fills the block identically, pointers included.
  DriverInfo again;
  // Both blocks start from the same 0xA5 fill, so the byte compare also covers padding the driver
  // never writes.
  std::memset(&again, 0xA5, sizeof again);
  request.params = &again;
  ASSERT_EQ(EzoMain(&request), RESULT_DONE);
  EXPECT_EQ(std::memcmp(&info, &again, sizeof info), 0);
}

TEST(RequestTable, UnsupportedAndUnknownOpcodesAnswerOneAndTouchNothing) {
  // Zero and 0xFFFFFFFF cover both ends of the uint32_t range.
  for (uint32_t opcode : {0u, 4u, 6u, 8u, 9u, 10u, 16u, 17u, 255u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(opcode);
    // The 0x5A and 0xC3 fills let the byte compares show that neither buffer was written.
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
  // A null request gets the same answer as an unknown opcode.
  EXPECT_EQ(EzoMain(nullptr), RESULT_NOT_SUPPORTED);
}

}  // namespace
