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

#include "config/maps.h"
#include "instance/instance.h"
#include "tovpro.h"

namespace tarvo::testing {

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    previousDir_ = std::filesystem::current_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      std::filesystem::path candidate =
          std::filesystem::temp_directory_path() / ("tarvo-config-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) dir_ = candidate;
    }
    ASSERT_FALSE(dir_.empty());
    std::filesystem::current_path(dir_);
    tovpro::Reset();
    tovpro::LogToCapture();
    instance_.reset(new DriverInstance());
    request_.instance = instance_.get();
    request_.opcode = REQ_COLD_START;
    request_.instanceNumber = 1;
  }

  void TearDown() override {
    DestroyConfigMaps(instance_.get());
    tovpro::Reset();
    std::filesystem::current_path(previousDir_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Writes the bytes exactly as given (no newline translation).
  static void WriteFile(const std::string &name, const std::string &bytes) {
    std::ofstream out(name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  static std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    for (const tovpro::LogLine &line : tovpro::CapturedLog()) {
      EXPECT_EQ(line.level, 32) << line.text;
      texts.push_back(line.text);
    }
    return texts;
  }

  std::filesystem::path previousDir_;
  std::filesystem::path dir_;
  std::unique_ptr<DriverInstance> instance_;
  DriverRequest request_{};
};

}  // namespace tarvo::testing
