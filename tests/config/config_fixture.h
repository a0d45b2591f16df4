// A fresh working directory per test (the driver reads its files from the
// current directory), a captured host log and an instance block.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/work_dir.h"
#include "config/maps.h"
#include "instance/instance.h"
#include "tovpro.h"

namespace tarvo::testing {

// Each test gets its own work directory, a reset host with its log captured, a new DriverInstance
// and a cold-start request aimed at instance 1.
class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    workDir_ = std::make_unique<WorkDir>("tarvo-config");
    tovpro::Reset();
    tovpro::LogToCapture();
    instance_.reset(new DriverInstance());
    request_.instance = instance_.get();
    request_.opcode = REQ_COLD_START;
    request_.instanceNumber = 1;
  }

  void TearDown() override {
    // DestroyConfigMaps frees and nulls whichever section and gate maps a test built; it runs
    // while the instance is still alive, before the host reset and the directory's removal.
    DestroyConfigMaps(instance_.get());
    tovpro::Reset();
    workDir_.reset();
  }

  static void WriteFile(const std::string &name, const std::string &bytes) {
    WorkDir::WriteFile(name, bytes);
  }

  static std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    for (const tovpro::LogLine &line : tovpro::CapturedLog()) {
      // Every captured line must carry level 32; a line with another level fails the test with its
      // text shown, and is still returned.
      EXPECT_EQ(line.level, 32) << line.text;
      texts.push_back(line.text);
    }
    return texts;
  }

  std::unique_ptr<WorkDir> workDir_;
  std::unique_ptr<DriverInstance> instance_;
  DriverRequest request_{};
};

}  // namespace tarvo::testing
