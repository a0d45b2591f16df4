// The built library, as a host loads it, against the gateway simulator on a
// real pty, in real time: an alarm reaches its gate and a host write reaches
// the gateway. Short by design: the poll cycle's timings are covered on
// virtual time.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "dizuvor9.h"
#include "tovpro.h"

namespace {

using Clock = std::chrono::steady_clock;

// ezogateway in a child process; its standard output comes back through a pipe.
class GatewayProcess {
 public:
  bool Start(const std::string &scenarioFile) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(TARVO_GATEWAY_TOOL, TARVO_GATEWAY_TOOL, "--pty", "--scenario", scenarioFile.c_str(),
            "--keepalive", "500", static_cast<char *>(nullptr));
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
      char buffer[256];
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

class PtyTest : public ::testing::Test {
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

TEST_F(PtyTest, AlarmReachesItsGateAndAWriteReachesTheGateway) {
  std::ofstream("ruzEV901.INT") << "MK7022= 017\nPOLLING_TIME=1000\nSTATION= 002:A W\n";
  std::ofstream("scenario.txt") << "1500 W0021234N0046\n";
  GatewayProcess gateway;
  ASSERT_TRUE(gateway.Start((dir_ / "scenario.txt").string()));
  std::string first = gateway.Line();
  ASSERT_EQ(first.rfind("PTY /dev/", 0), 0u) << first;
  const std::string device = first.substr(9);  // "pts/N", looked for under /dev/
  ASSERT_LT(device.size(), 12u);

  PortConfig config{};
  std::memcpy(config.portName, device.c_str(), device.size());
  config.enable = 1;
  config.readTimeout = 4;
  config.lineParams = LineParams{2400, 7, 2, 2};
  started_ = true;
  ASSERT_EQ(Request(REQ_COLD_START, &config), RESULT_DONE);
  const uint32_t sensor = Declare("0021234", 0);

  // The scenario's telegram arrives 1.5 s after the gateway started.
  double value = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && (!tovpro::GateValue(sensor, &value) || value != 2.0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(value, 2.0);

  char text[] = "T000000000001";
  GateAccess access{};
  access.addressString = "TIME";
  access.addressKind = KIND_TIME;
  access.value = text;
  EXPECT_EQ(Request(REQ_WRITE_GATE, &access), RESULT_DONE);
  bool seen = false;
  while (!seen) {
    std::string line = gateway.Line();
    if (line.empty()) break;
    seen = line.rfind("RX ", 0) == 0 && line.find(" T000000000001") != std::string::npos;
  }
  EXPECT_TRUE(seen);

  EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
  started_ = false;
}

// Every open configures the line, and the device was configured by the open
// before: closing and opening the port again, changing to odd parity, and a
// later instance on the same device all open it.
TEST_F(PtyTest, PortOpensAgainAfterItsCloseAndForALaterInstance) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string device = std::string(ptsname(master)).substr(5);  // "pts/N"
  ASSERT_LT(device.size(), 12u);
  // The slave's settings, read through the master.
  auto oddParity = [&] {
    termios tio{};
    EXPECT_EQ(tcgetattr(master, &tio), 0);
    return (tio.c_cflag & PARODD) != 0;
  };
  std::ofstream("ruzEV901.INT") << "MK7022= 017\nPOLLING_TIME=1000\nSTATION= 002:A W\n";

  // Each instance starts with the parity that the one before ended with.
  const uint16_t odd = 1, even = 2;
  for (uint16_t parity : {even, odd}) {
    const uint16_t other = parity == even ? odd : even;
    SCOPED_TRACE(parity == even ? "first instance" : "later instance");
    block_.assign(block_.size(), 0xCD);
    PortConfig config{};
    std::memcpy(config.portName, device.c_str(), device.size());
    config.enable = 1;
    config.readTimeout = 4;
    config.lineParams = LineParams{2400, 7, 2, parity};
    started_ = true;
    ASSERT_EQ(Request(REQ_COLD_START, &config), RESULT_DONE);
    EXPECT_EQ(oddParity(), parity == odd);
    EXPECT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
    EXPECT_EQ(Request(REQ_OPEN_PORT, nullptr), RESULT_DONE);
    EXPECT_EQ(oddParity(), parity == odd);

    EXPECT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
    PortChange change{};
    std::memcpy(change.portName, device.c_str(), device.size());
    change.lineParams = LineParams{2400, 7, 2, other};
    EXPECT_EQ(Request(REQ_CHANGE_PORT, &change), RESULT_DONE);
    EXPECT_EQ(oddParity(), other == odd);
    EXPECT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
    EXPECT_EQ(Request(REQ_OPEN_PORT, nullptr), RESULT_DONE);
    EXPECT_EQ(oddParity(), other == odd);

    EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
    started_ = false;
  }
  close(master);
}

}  // namespace
