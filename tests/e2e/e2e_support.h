// What the end-to-end tests share: the gateway simulator as a child process
// and the built library loaded as a host loads it, in a work directory of
// its own.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dizuvor9.h"
#include "tovpro.h"

namespace tarvo::e2e {

using Clock = std::chrono::steady_clock;

// ezogateway in a child process; its standard output comes back through a
// pipe, line by line.
class GatewayProcess {
 public:
  bool Start(const std::vector<std::string> &args) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(TARVO_GATEWAY_TOOL));
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execv(TARVO_GATEWAY_TOOL, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    return pid_ > 0;
  }

  // The next output line, or "" at the end or after timeoutMs without one.
  std::string Line(int timeoutMs = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd input{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&input, 1, static_cast<int>(left.count())) <= 0) return "";
      char buffer[512];
      ssize_t got = read(out_, buffer, sizeof buffer);
      if (got <= 0) return "";
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  ~GatewayProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// The built library with one instance block, run from a fresh work directory.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    char pattern[] = "/tmp/tarvo-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
    tovpro::Reset();
    tovpro::LogToCapture();
    module_ = dlopen(TARVO_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    ezoMain_ = reinterpret_cast<EzoMainFunction>(dlsym(module_, "EzoMain"));
    ASSERT_NE(ezoMain_, nullptr);
    DriverInfo info{};
    ASSERT_EQ(Request(REQ_DRIVER_INFO, &info), RESULT_DONE);
    block_.assign(info.instanceSize, 0xCD);
  }

  void TearDown() override {
    if (started_) Request(REQ_SHUTDOWN, nullptr);
    if (module_ != nullptr) dlclose(module_);
    tovpro::Reset();
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  int Request(uint32_t opcode, void *params) {
    DriverRequest request{};
    request.instance = block_.data();
    request.opcode = opcode;
    request.instanceNumber = 1;
    request.params = params;
    return ezoMain_(&request);
  }

  // Cold start on a device under /dev/ ("pts/N"), 2400 baud 7E2.
  int ColdStart(const std::string &device) {
    PortConfig config{};
    EXPECT_LT(device.size(), sizeof config.portName);
    std::memcpy(config.portName, device.c_str(),
                std::min(device.size(), sizeof config.portName - 1));
    config.enable = 1;
    config.readTimeout = 4;
    config.lineParams = LineParams{2400, 7, 2, 2};
    started_ = true;
    return Request(REQ_COLD_START, &config);
  }

  uint32_t Declare(const char *address, int type) {
    uint32_t id = tovpro::DeclareGate(1, address, type);
    GateDefinition definition{};
    definition.addressString = address;
    definition.gateId = id;
    definition.gateType = type;
    EXPECT_EQ(Request(REQ_DECLARE_GATE, &definition), RESULT_DONE) << address;
    return id;
  }

  std::filesystem::path previous_, dir_;
  void *module_ = nullptr;
  EzoMainFunction ezoMain_ = nullptr;
  std::vector<unsigned char> block_;
  bool started_ = false;
};

}  // namespace tarvo::e2e
