// The built driver library, loaded as a host loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/banner.h"
#include "dizuvor9.h"

namespace {

struct Module {
  void *handle = dlopen(TARVO_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ~Module() {
    if (handle != nullptr) dlclose(handle);
  }
};

TEST(DriverLibrary, LoadsAndDescribesItself) {
  Module module;
  ASSERT_NE(module.handle, nullptr) << dlerror();
  auto ezoMain = reinterpret_cast<EzoMainFunction>(dlsym(module.handle, "EzoMain"));
  ASSERT_NE(ezoMain, nullptr);

  DriverInfo info{};
  DriverRequest request{};
  request.opcode = REQ_DRIVER_INFO;
  request.params = &info;
  ASSERT_EQ(ezoMain(&request), RESULT_DONE);
  EXPECT_EQ(info.driverCode, 70);
  EXPECT_STREQ(info.displayName, "TARVO 9 Fire Alarm System");
  EXPECT_EQ(std::string(info.banner), tarvo::testing::ExpectedBanner());
  EXPECT_EQ(info.instanceSize, sizeof(void *) == 4 ? 63196u : 63264u);
  EXPECT_EQ(info.readTimeout, 4u);
  EXPECT_EQ(info.lineParams.baudRate, 2400);
  EXPECT_EQ(info.lineParams.dataBits, 7);
  EXPECT_EQ(info.lineParams.stopBits, 2);
  EXPECT_EQ(info.lineParams.parity, 2);
}

// A host sees one symbol: EzoMain. Everything else, the platform backend
// included, stays inside the library.
TEST(DriverLibrary, ExportsOnlyEzoMain) {
  std::string command = std::string("nm -D --defined-only '") + TARVO_DRIVER_LIBRARY + "'";
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  char line[512];
  std::string exported;
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    char address[64], type[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", address, type, name) != 3) continue;
    // Linker-made markers of the version script are not functions or data.
    if (std::strcmp(type, "A") == 0) continue;
    exported += std::string(name) + " ";
  }
  EXPECT_EQ(exported, "EzoMain ");
}

}  // namespace
