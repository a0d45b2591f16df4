// ezohost runs, as the built program: with --simulate over a pty against the
// gateway simulator (few and short), and the refusals that come before any
// line is opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/work_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The gateway simulator, built beside ezohost.
std::string GatewayTool() {
  const std::string host = TARVO_EZOHOST_TOOL;
  return host.substr(0, host.rfind('/') + 1) + "ezogateway";
}

// ezohost (or another program) as a child: its standard input a pipe we hold
// (or /dev/null), its output and errors one pipe.
class Ezohost {
 public:
  Ezohost(const std::vector<std::string> &args, bool holdInput,
          const std::string &program = TARVO_EZOHOST_TOOL) {
    int out[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || (holdInput && pipe2(in, O_CLOEXEC) != 0)) return;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int input = holdInput ? in[0] : open("/dev/null", O_RDONLY);
      dup2(input, STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    output_ = out[0];
    if (holdInput) {
      close(in[0]);
      input_ = in[1];
    }
  }
  ~Ezohost() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
    if (input_ >= 0) close(input_);
  }

  void Type(const std::string &line) {
    ASSERT_EQ(write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void Signal(int number) { kill(pid_, number); }

  // Reads until the text has come (true) or the output ends or time runs out.
  bool WaitFor(const std::string &text, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (text_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) return false;
    }
    return true;
  }

  // Reads to the end of the output and reaps the program: its exit status,
  // -1 when it did not end in time (then it is killed).
  int Wait(int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) break;
    }
    int wait = 0;
    if (Clock::now() >= deadline || waitpid(pid_, &wait, 0) != pid_) return -1;
    status_ = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    return status_;
  }

  const std::string &Text() const { return text_; }

  // The gateway's process id from "gateway: process N, line ...".
  int GatewayPid() const {
    const std::size_t at = text_.find("gateway: process ");
    return at == std::string::npos ? -1 : std::atoi(text_.c_str() + at + 17);
  }

 private:
  bool ReadSome(int timeoutMs) {
    pollfd ready{output_, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(output_, buffer, sizeof buffer);
    if (got <= 0) return false;
    text_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int output_ = -1;
  int input_ = -1;
  int status_ = -1;
  std::string text_;
};

bool ProcessGone(int pid) {
  return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

const std::string kScenario = std::string(TARVO_TOOLS_DATA_DIR) + "/alarm.txt";

// The scenario's alarm at 1500 ms sets the zone's bit gate; its host line at
// 2500 ms writes bit 1 of the command gate, whose code the gateway receives.
// A gate the driver refuses is reported with a reason; the run ends by its
// duration although the input has ended long before.
TEST(EzohostRun, SimulatedAlarmAndCommandThenASummary) {
  Ezohost host({"--simulate", kScenario, "--duration", "5", "--plain", "--gate", "W0020001NoSuchM"},
               false);
  const int status = host.Wait(60);
  const std::string &text = host.Text();
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("cold start of instance 1 on pts/"), std::string::npos) << text;
  EXPECT_NE(text.find(" W0020001ZoneM bit <- 1 (0000000000000001)"), std::string::npos) << text;
  EXPECT_NE(text.find("write W0020001CmdC 2 (" + kScenario + ":3) -> 0 done"), std::string::npos)
      << text;
  EXPECT_NE(text.find("gateway: RX "), std::string::npos) << text;
  EXPECT_NE(text.find(" W0020001Q0002"), std::string::npos) << text;
  EXPECT_NE(text.find("declare W0020001NoSuchM -> 1 not supported, not applicable or rejected: "
                      "section 'NoSuchM'"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("shutdown of instance 1 -> 0 done"), std::string::npos) << text;
  EXPECT_NE(text.find("summary: "), std::string::npos) << text;
  EXPECT_NE(text.find("telegrams in 1,"), std::string::npos) << text;
  EXPECT_NE(text.find("CPU time of the driver: "), std::string::npos) << text;
  EXPECT_EQ(text.find("driver threads still run"), std::string::npos) << text;
  EXPECT_EQ(text.find("end of input"), std::string::npos) << text;
  EXPECT_TRUE(ProcessGone(host.GatewayPid())) << "gateway " << host.GatewayPid();
}

// Without a duration, input that has ended ends the run only once the
// scenario's timed commands have run and been answered.
TEST(EzohostRun, EndedInputWaitsForTheTimedCommands) {
  Ezohost host({"--simulate", kScenario, "--plain"}, false);
  const int status = host.Wait(60);
  const std::string &text = host.Text();
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("write W0020001CmdC 2 (" + kScenario + ":3) -> 0 done"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" W0020001Q0002"), std::string::npos) << text;
  EXPECT_NE(text.find("read COMM (" + kScenario + ":4) -> 0 done"), std::string::npos) << text;
  EXPECT_NE(text.find("end of input: ending the run"), std::string::npos) << text;
  EXPECT_EQ(text.find("not made"), std::string::npos) << text;
}

// Commands typed on standard input run at once; an interrupt ends a run
// without a duration cleanly: every instance shut down, the summary, the
// gateway gone.
TEST(EzohostRun, TypedCommandsThenAnInterruptEndsTheRunCleanly) {
  Ezohost host({"--simulate", kScenario, "--plain"}, true);
  ASSERT_TRUE(host.WaitFor("status: 01 line up", 30)) << host.Text();
  host.Type("read COMM\nfly away\n1: purge\n");
  ASSERT_TRUE(host.WaitFor("purge -> 0 done", 30)) << host.Text();
  host.Signal(SIGINT);
  const int status = host.Wait(30);
  const std::string &text = host.Text();
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find(" read COMM -> 0 done"), std::string::npos) << text;
  EXPECT_NE(text.find(" fly away: unknown command 'fly'"), std::string::npos) << text;
  EXPECT_NE(text.find("interrupted: ending the run"), std::string::npos) << text;
  EXPECT_NE(text.find("shutdown of instance 1 -> 0 done"), std::string::npos) << text;
  EXPECT_NE(text.find("summary: "), std::string::npos) << text;
  EXPECT_TRUE(ProcessGone(host.GatewayPid())) << "gateway " << host.GatewayPid();
}

// Wrong files stop the run before any port is opened, naming file and line.
TEST(EzohostRun, AWrongGatesOrCommandsFileEndsWithItsLine) {
  tarvo::testing::WorkDir dir("ezohost-run");
  std::ofstream("gates.txt") << "COMM\nTIME text\n";
  std::ofstream("commands.txt") << "100 read COMM\n200 jump\n";
  {
    Ezohost host({"--port", "pts/99", "--gates", "gates.txt"}, false);
    EXPECT_EQ(host.Wait(30), 2);
    EXPECT_NE(host.Text().find("gates.txt:2: the gate type must be a number, not 'text'"),
              std::string::npos)
        << host.Text();
  }
  {
    Ezohost host({"--port", "pts/99", "--commands", "commands.txt"}, false);
    EXPECT_EQ(host.Wait(30), 2);
    EXPECT_NE(host.Text().find("commands.txt:2: unknown command 'jump'"), std::string::npos)
        << host.Text();
  }
}

// A wrong directory or a scenario the gateway refuses is a wrong option or
// file (exit status 2), said with its name or line, and ends the run at once:
// no cold start was made, so there is no driver thread to wait for.
TEST(EzohostRun, AWrongDirectoryOrScenarioEndsAtOnceWithStatusTwo) {
  tarvo::testing::WorkDir dir("ezohost-wrong");
  std::ofstream("bad.scenario") << "station 002 A\n1500 alarm 009\n";
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {{"--port", "pts/99", "--config-dir", "no-such-dir", "--duration", "1"},
       "configuration directory 'no-such-dir' is no directory"},
      {{"--simulate", "bad.scenario", "--duration", "1", "--plain"},
       "bad.scenario:2: station 009 is not declared"},
  };
  for (const Case &c : cases) {
    const auto start = Clock::now();
    Ezohost host(c.args, false);
    const int status = host.Wait(30);
    const std::string &text = host.Text();
    EXPECT_EQ(status, 2) << c.args[1] << "\n" << text;
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
    EXPECT_EQ(text.find("driver threads still run"), std::string::npos) << text;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << text;
  }
}

// A directory given where a file belongs opens and reads like an empty file:
// it is refused with its name (status 2), not taken as an empty list or
// story.
TEST(EzohostRun, ADirectoryGivenForAFileIsRefused) {
  tarvo::testing::WorkDir dir("ezohost-dir");
  std::filesystem::create_directory("d");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {TARVO_EZOHOST_TOOL, {"--port", "pts/99", "--gates", "d"}, "d: is a directory"},
      {TARVO_EZOHOST_TOOL, {"--port", "pts/99", "--commands", "d"}, "'d' is a directory"},
      {TARVO_EZOHOST_TOOL, {"--simulate", "d", "--duration", "1"}, "'d' is a directory"},
      {GatewayTool(), {"--pty", "--scenario", "d"}, "cannot read 'd'"},
      {GatewayTool(), {"--pty", "--installation", "d"}, "cannot read 'd'"},
  };
  for (const Case &c : cases) {
    Ezohost run(c.args, false, c.program);
    const int status = run.Wait(10);
    EXPECT_EQ(status, 2) << c.args[1] << " " << c.args[2] << "\n" << run.Text();
    EXPECT_NE(run.Text().find(c.said), std::string::npos) << run.Text();
  }
}

// The values a gate took, in order, from the plain view's change lines
// ("<seconds> <address> <kind> <- <value>").
std::vector<std::string> History(const std::string &text, const std::string &address) {
  std::vector<std::string> values;
  const std::string marker = " " + address + " ";
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + 1)) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    const std::size_t arrow = line.find(" <- ");
    if (arrow == std::string::npos || line.find(' ', marker.size()) > arrow) continue;
    const std::size_t valueEnd = line.find(' ', arrow + 4);
    values.push_back(line.substr(
        arrow + 4, valueEnd == std::string::npos ? std::string::npos : valueEnd - arrow - 4));
  }
  return values;
}

// The example installation's story in real time, as the README shows it:
// every gate of gates01.txt takes the values the scenario's comments give,
// and the operator's command reaches the gateway, which answers it.
TEST(EzohostRun, TheExampleStoryInRealTime) {
  const std::string scenario = std::string(TARVO_EXAMPLES_DIR) + "/demo01.scenario";
  Ezohost host({"--simulate", scenario, "--duration", "42", "--plain"}, false);
  const int status = host.Wait(120);
  const std::string &text = host.Text();
  ASSERT_EQ(status, 0) << text;
  using Values = std::vector<std::string>;
  EXPECT_EQ(History(text, "W0020001ZoneM"), (Values{"0", "1", "0"})) << text;
  EXPECT_EQ(History(text, "W0020001DoorM"), (Values{"0", "1", "0"})) << text;
  EXPECT_EQ(History(text, "W0030001ZoneM"), (Values{"0", "2", "0"})) << text;
  EXPECT_EQ(History(text, "003"), (Values{"3", "1"})) << text;
  EXPECT_EQ(History(text, "005"), (Values{"2", "1"})) << text;
  EXPECT_EQ(History(text, "COMM"), (Values{"1"})) << text;
  EXPECT_NE(text.find("write W0020001CmdC 1 (" + scenario + ":36) -> 0 done"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" W0020001Q0001\n"), std::string::npos) << text;
  EXPECT_NE(text.find("TX 2"), std::string::npos) << text;
  EXPECT_NE(text.find(" W0020001M0002 delivered"), std::string::npos) << text;
  EXPECT_NE(text.find("commands out 2 (and "), std::string::npos) << text;
  EXPECT_EQ(text.find("undelivered"), std::string::npos) << text;
  EXPECT_EQ(text.find("no ACK"), std::string::npos) << text;
  EXPECT_TRUE(ProcessGone(host.GatewayPid())) << "gateway " << host.GatewayPid();
}

// Two instances in one run, each on its own line to its own gateway, each
// with its own init file, bit configuration and gate list from one
// directory: every telegram reaches the gates of its own instance only, and
// every command goes out on its own instance's line only.
TEST(EzohostRun, TwoInstancesOnTwoLinesKeepTheirGatesAndCommandsApart) {
  tarvo::testing::WorkDir dir("ezohost-two");
  const std::string bits =
      "[ Zone M ]\nBit0 = M0001 / M0002\n[ Cmd C ]\nBit0 = Q0001\nBit1 = Q0002\n";
  std::ofstream("ruzEV901.INT") << "MK7022= 017\nPOLLING_TIME=30\nSTATION= 002:A ZWL\n";
  std::ofstream("ruzEV902.INT") << "MK7022= 017\nPOLLING_TIME=30\nSTATION= 007:C ZWL\n";
  std::ofstream("Config01.INT") << bits;
  std::ofstream("Config02.INT") << bits;
  std::ofstream("gates01.txt") << "W0020001ZoneM\nW0020001CmdC\n";
  std::ofstream("gates02.txt") << "W0070001ZoneM\nW0070001CmdC\n";
  std::ofstream("one.scenario") << "station 002 A\n1500 W0020001M0001\n";
  std::ofstream("two.scenario") << "station 007 C\n1800 W0070001M0001\n2000 fault 007\n";
  std::ofstream("commands.txt") << "2500 2:write W0070001CmdC 2\n2600 1:write W0020001CmdC 1\n";

  Ezohost one({"--pty", "--scenario", "one.scenario"}, false, GatewayTool());
  Ezohost two({"--pty", "--scenario", "two.scenario"}, false, GatewayTool());
  ASSERT_TRUE(one.WaitFor("\n", 10)) << one.Text();
  ASSERT_TRUE(two.WaitFor("\n", 10)) << two.Text();
  // "PTY /dev/pts/N": the driver takes the name under /dev/.
  auto port = [](const std::string &text) {
    const std::size_t at = text.find("PTY /dev/");
    return at == std::string::npos ? std::string() : text.substr(at + 9, text.find('\n') - at - 9);
  };
  const std::string portOne = port(one.Text()), portTwo = port(two.Text());
  ASSERT_FALSE(portOne.empty()) << one.Text();
  ASSERT_FALSE(portTwo.empty()) << two.Text();

  Ezohost host({"--instance", "1", "--port", portOne, "--instance", "2", "--port", portTwo,
                "--duration", "6", "--plain", "--commands", "commands.txt"},
               false);
  const int status = host.Wait(60);
  one.Signal(SIGTERM);
  two.Signal(SIGTERM);
  EXPECT_EQ(one.Wait(10), 0) << one.Text();
  EXPECT_EQ(two.Wait(10), 0) << two.Text();
  const std::string &text = host.Text();
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("cold start of instance 1 on " + portOne + " -> 0 done"), std::string::npos)
      << text;
  EXPECT_NE(text.find("cold start of instance 2 on " + portTwo + " -> 0 done"), std::string::npos)
      << text;
  EXPECT_NE(text.find("declare 002 of instance 1 -> 0 done (station)"), std::string::npos) << text;
  EXPECT_NE(text.find("declare 007 of instance 2 -> 0 done (station)"), std::string::npos) << text;
  EXPECT_EQ(text.find("declare 007 of instance 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("declare 002 of instance 2"), std::string::npos) << text;
  EXPECT_NE(text.find(" 01: W0020001ZoneM bit <- 1 "), std::string::npos) << text;
  EXPECT_NE(text.find(" 02: W0070001ZoneM bit <- 1 "), std::string::npos) << text;
  EXPECT_NE(text.find(" 02: 007 station <- 3"), std::string::npos) << text;
  EXPECT_NE(text.find("2:write W0070001CmdC 2 (commands.txt:1) -> 0 done"), std::string::npos)
      << text;
  EXPECT_NE(text.find("1:write W0020001CmdC 1 (commands.txt:2) -> 0 done"), std::string::npos)
      << text;
  EXPECT_NE(text.find("shutdown of instance 1 -> 0 done"), std::string::npos) << text;
  EXPECT_NE(text.find("shutdown of instance 2 -> 0 done"), std::string::npos) << text;
  EXPECT_EQ(text.find("driver threads still run"), std::string::npos) << text;
  // Each command on its own line only.
  EXPECT_NE(one.Text().find(" W0020001Q0001"), std::string::npos) << one.Text();
  EXPECT_EQ(one.Text().find("W0070001Q"), std::string::npos) << one.Text();
  EXPECT_NE(two.Text().find(" W0070001Q0002"), std::string::npos) << two.Text();
  EXPECT_EQ(two.Text().find("W0020001Q"), std::string::npos) << two.Text();
  EXPECT_EQ(one.Text().find("undelivered"), std::string::npos) << one.Text();
  EXPECT_EQ(two.Text().find("undelivered"), std::string::npos) << two.Text();
}

}  // namespace
