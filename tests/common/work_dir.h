// A fresh temporary working directory for one test: the driver reads its
// files from the current directory. Made current on construction; the old
// directory comes back and the new one goes on destruction.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tarvo::testing {

class WorkDir {
 public:
  explicit WorkDir(const std::string &prefix) : previous_(std::filesystem::current_path()) {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto candidate =
          std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) path_ = candidate;
    }
    if (path_.empty()) {
      ADD_FAILURE() << "no temporary directory for " << prefix;
      return;
    }
    std::filesystem::current_path(path_);
  }
  ~WorkDir() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  WorkDir(const WorkDir &) = delete;
  WorkDir &operator=(const WorkDir &) = delete;

  const std::filesystem::path &Path() const { return path_; }

  // Writes the bytes exactly as given (no newline translation).
  static void WriteFile(const std::string &name, const std::string &bytes) {
    std::ofstream out(name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

}  // namespace tarvo::testing
