// The gateway's enquiry retry against the built library over a real pty: the
// first ENQ of a scenario telegram is swallowed before the driver runs (the
// test reads it off the line itself), the gateway sends it again after its
// retry interval, and the telegram reaches its gate. Real time, generous
// bounds.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dizuvor9.h"
#include "tovpro.h"

namespace {

using Clock = std::chrono::steady_clock;

// ezogateway in a child process, with its output read back line by line.
class Gateway {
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

  // The next line, or "" at the end or after timeoutMs without one.
  std::string Line(int timeoutMs) {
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

  ~Gateway() {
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

class GatewayRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    char pattern[] = "/tmp/tarvo-retry-XXXXXX";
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

  std::filesystem::path previous_, dir_;
  void *module_ = nullptr;
  EzoMainFunction ezoMain_ = nullptr;
  std::vector<unsigned char> block_;
  bool started_ = false;
};

// Reads the device until an ENQ has come, at most timeoutMs; true if it did.
bool SwallowEnq(const std::string &path, int timeoutMs) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool seen = false;
  while (!seen && Clock::now() < deadline) {
    pollfd input{fd, POLLIN, 0};
    if (poll(&input, 1, 100) <= 0) continue;
    unsigned char buffer[64];
    ssize_t got = read(fd, buffer, sizeof buffer);
    for (ssize_t i = 0; i < got; ++i) seen = seen || buffer[i] == 0x05;
  }
  close(fd);
  return seen;
}

TEST_F(GatewayRetryTest, TelegramWhoseFirstEnqWasSwallowedArrivesWithTheRetry) {
  std::ofstream("ruzEV901.INT") << "MK7022= 017\nPOLLING_TIME=1000\nSTATION= 002:A W\n";
  std::ofstream("scenario.txt") << "300 W0021234N0046\n";
  Gateway gateway;
  ASSERT_TRUE(gateway.Start({"--pty", "--scenario", (dir_ / "scenario.txt").string(), "--frames",
                             "--keepalive", "500", "--retries", "5", "--retry-interval", "1500"}));
  std::string first = gateway.Line(10000);
  ASSERT_EQ(first.rfind("PTY /dev/", 0), 0u) << first;
  const std::string path = first.substr(4);
  ASSERT_TRUE(SwallowEnq(path, 5000));

  PortConfig config{};
  const std::string device = path.substr(5);  // "pts/N", looked for under /dev/
  ASSERT_LT(device.size(), 12u);
  std::memcpy(config.portName, device.c_str(), device.size());
  config.enable = 1;
  config.readTimeout = 4;
  config.lineParams = LineParams{2400, 7, 2, 2};
  started_ = true;
  ASSERT_EQ(Request(REQ_COLD_START, &config), RESULT_DONE);
  const uint32_t sensor = tovpro::DeclareGate(1, "0021234", 0);
  GateDefinition definition{};
  definition.addressString = "0021234";
  definition.gateId = sensor;
  ASSERT_EQ(Request(REQ_DECLARE_GATE, &definition), RESULT_DONE);

  double value = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && (!tovpro::GateValue(sensor, &value) || value != 2.0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(value, 2.0);

  // The gateway's own account: more than one ENQ before the telegram went
  // out, and the telegram delivered.
  int enqs = 0;
  bool telegram = false;
  std::string outcome, transcript;
  const auto linesUntil = Clock::now() + std::chrono::seconds(15);
  while (outcome.empty() && Clock::now() < linesUntil) {
    std::string line = gateway.Line(2000);
    if (line.empty()) break;
    transcript += line + "\n";
    if (!telegram && line.find(" out ENQ") != std::string::npos) ++enqs;
    telegram = telegram || line.find(" out telegram \"W0021234N0046\"") != std::string::npos;
    if (line.rfind("TX ", 0) == 0 && line.find(" W0021234N0046 ") != std::string::npos) {
      outcome = line.substr(line.find(" W0021234N0046 ") + 15);
    }
  }
  EXPECT_EQ(outcome, "delivered") << transcript;
  EXPECT_GE(enqs, 2) << transcript;

  EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
  started_ = false;
}

}  // namespace
