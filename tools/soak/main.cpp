// ezosoak: the built driver library against the gateway simulator over a
// real pty, for as long as asked, with alarms and line faults drawn from a
// seed; at the end the figures of its invariants. It runs ezohost --simulate
// as a child and reads what it shows (see checker.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "checker.h"
#include "installation.h"
#include "world.h"

namespace {

// Printed for --help, and to standard error after an unknown or incomplete argument.
const char kUsage[] =
    "usage: ezosoak [--duration SECONDS] [--seed N] [--ezohost PATH] [--log FILE]\n"
    "               [--keep] [--help]\n"
    "\n"
    "Runs the built driver library (through ezohost --simulate) against the\n"
    "gateway simulator on a pty line for the given time, with a random\n"
    "installation (2 to 4 stations, 1 to 4 sensors each), a random timeline of\n"
    "sensor and station alarms, faults and restores, and random line faults:\n"
    "noise, NAKs, wrong block checks, lost ACKs, short silences and, about every\n"
    "two minutes, a silence longer than the driver's 5 s line watch. All of it\n"
    "is drawn from the seed. The files of the run are made in a temporary\n"
    "directory and removed at the end.\n"
    "\n"
    "  --duration SECONDS  how long the run lasts (20 to 86400, default 60)\n"
    "  --seed N         the seed (default: a random one); printed first, so a\n"
    "                   run can be made again\n"
    "  --ezohost PATH   the host program (default: ezohost beside this program;\n"
    "                   it finds the library and ezogateway beside itself)\n"
    "  --log FILE       write every line ezohost shows to FILE\n"
    "  --keep           keep the run's directory and print its path\n"
    "  --help           this text\n"
    "\n"
    "The figures at the end:\n"
    "  delivered  telegrams the gateway delivered (ENQ, telegram and EOT each\n"
    "             acknowledged), and those of them with a state for a host gate\n"
    "  applied    of those, the ones that reached their gate\n"
    "  lost       delivered for a gate but never put there\n"
    "  invented   puts on the state gates that no telegram the gateway wrote\n"
    "             (with a right block check) explains\n"
    "  line losses  COMM seen going from up to down (read once a second)\n"
    "  silences   the gateway writing nothing for over 5 s; missed: one of at\n"
    "             least 6.5 s through which COMM stayed up\n"
    "  driver CPU the user and system time of the driver's threads\n"
    "Ctrl-C ends the run early with its figures.\n"
    "Exit status: 0 nothing lost, invented or missed, some telegram applied and\n"
    "ezohost ended cleanly; 1 otherwise; 2 a wrong option or a run that could\n"
    "not start.\n";

// Set only by OnStop; the main loop polls it at least every 200 ms.
std::atomic<bool> g_stop{false};

void OnStop(int) {
  g_stop.store(true);
}

using Clock = std::chrono::steady_clock;

// Digits only, so an empty text, a sign or a space is refused. The 20-character cap and errno
// catch values past unsigned long long, such as twenty nines. high is the inclusive upper bound.
bool ParseNumber(const std::string &text, unsigned long long high, unsigned long long *value) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  *value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0 && *value <= high;
}

// Uses the running executable's real path, falling back to argv0 when /proc cannot be read; a bare
// program name has no parent, so it gives ".".
std::string SelfDirectory(const char *argv0) {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) self = argv0;
  const std::filesystem::path parent = self.parent_path();
  return parent.empty() ? "." : parent.string();
}

bool WriteFile(const std::filesystem::path &path, const std::string &content) {
  // The stream is closed before it is tested, so a failed final flush also reports an error.
  std::ofstream file(path, std::ios::binary);
  file << content;
  file.close();
  if (!file) {
    std::fprintf(stderr, "ezosoak: cannot write '%s'\n", path.c_str());
    return false;
  }
  return true;
}

// The child ezohost: standard output and error into a pipe, no input.
pid_t StartChild(const std::vector<std::string> &args, int *output) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the exec'd program; the dup2 copies made in the child do not
  // carry the flag and survive execv.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("ezosoak: pipe");
    return -1;
  }
  // execv takes non-const char pointers, so argv points into a copy that must live until execv; it
  // is built before fork.
  std::vector<std::string> copy = args;
  std::vector<char *> argv;
  for (std::string &arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Taken before fork so the child can tell whether the soak died before the death signal was
  // armed.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("ezosoak: fork");
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    // It dies with the soak, and takes the stop signals in its own way.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the soak ended between fork and prctl, no death signal would ever come, so the child
    // leaves at once.
    if (getppid() != parent) _exit(127);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // Both streams share one pipe, so errors and output arrive in the order ezohost writes them.
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    execv(argv[0], argv.data());
    // execv returns only on failure; the message goes into the pipe and is read like any line of
    // ezohost's.
    std::fprintf(stderr, "ezosoak: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  // The parent drops its write end so that read returns 0 once the child and the processes it
  // starts close theirs.
  close(fds[1]);
  *output = fds[0];
  return pid;
}

// The resident size of a process in KiB, 0 when it cannot be read.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // atol skips the spaces after "VmRSS:" and stops at " kB"; a missing line or file gives 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The resident sizes of ezohost, the gateway and the soak itself, taken
// after the first minute (or the first sample) and at the last sample
// before the run's end: a long run that grows shows it here.
struct Memory {
  // Index 0 is ezohost, 1 the gateway and 2 the soak.
  long first[3] = {0, 0, 0};
  long last[3] = {0, 0, 0};
  long long firstMs = -1;
  long long lastMs = -1;

  void Sample(pid_t host, pid_t gateway, long long nowMs) {
    const long sizes[3] = {ResidentKiB(host), gateway > 0 ? ResidentKiB(gateway) : 0,
                           ResidentKiB(getpid())};
    // A host whose size cannot be read, for example one that has already exited, adds no sample.
    if (sizes[0] == 0) return;
    // first keeps being replaced while the previous sample was under 60 s. With samples every 10 s
    // it settles on the one at about 60 s; a shorter run keeps its last sample there.
    if (firstMs < 0 || firstMs < 60000) {
      std::copy(sizes, sizes + 3, first);
      firstMs = nowMs;
    }
    std::copy(sizes, sizes + 3, last);
    lastMs = nowMs;
  }
};

// The child's exit status; a child that does not end within timeoutMs is
// killed (-1).
int WaitChild(pid_t pid, int timeoutMs) {
  int status = 0;
  // Checks every 50 ms, so a timeout of 10000 ms allows 200 checks.
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // A child ended by a signal is reported as 128 plus the signal number.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    usleep(50 * 1000);
  }
  kill(pid, SIGKILL);
  // The blocking wait reaps the killed child.
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  unsigned long long duration = 60;
  unsigned long long seed = std::random_device{}();
  // Two draws are combined so that the default seed covers 64 bits.
  seed = (seed << 32) ^ std::random_device{}();
  std::string ezohost, logPath;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last falls through to the unknown-argument error.
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--duration" && hasValue) {
      // ParseNumber enforces the upper bound of 86400; the lower bound of 20 is checked here.
      if (!ParseNumber(argv[++i], 86400, &duration) || duration < 20) {
        std::fprintf(stderr, "ezosoak: --duration takes 20 to 86400 seconds, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (arg == "--seed" && hasValue) {
      if (!ParseNumber(argv[++i], ~0ULL, &seed)) {
        std::fprintf(stderr, "ezosoak: --seed takes a number, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (arg == "--ezohost" && hasValue) {
      ezohost = argv[++i];
    } else if (arg == "--log" && hasValue) {
      logPath = argv[++i];
    } else {
      std::fprintf(stderr, "ezosoak: unknown or incomplete argument '%s'\n\n%s", arg.c_str(),
                   kUsage);
      return 2;
    }
  }
  if (ezohost.empty()) ezohost = SelfDirectory(argv[0]) + "/ezohost";
  // Checked before anything is written, so a wrong path fails with status 2 and leaves no
  // directory behind.
  if (access(ezohost.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "ezosoak: cannot run the host program '%s': %s\n", ezohost.c_str(),
                 std::strerror(errno));
    return 2;
  }
  std::FILE *log = nullptr;
  if (!logPath.empty()) {
    log = std::fopen(logPath.c_str(), "w");
    if (log == nullptr) {
      std::fprintf(stderr, "ezosoak: cannot write the log '%s': %s\n", logPath.c_str(),
                   std::strerror(errno));
      return 2;
    }
  }

  const soak::World world = soak::MakeWorld(seed, static_cast<long>(duration));
  std::printf(
      "ezosoak: seed %llu, %llu s; %d stations, %d sensors; %d events, %d line faults "
      "(%d silences over the line watch)\n",
      seed, duration, world.stations, world.sensors, world.events, world.faults,
      world.longSilences);
  std::fflush(stdout);

  // mkdtemp replaces the XXXXXX in place, so pattern then names the directory actually made.
  std::string pattern = (std::filesystem::temp_directory_path() / "ezosoak.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "ezosoak: cannot make a directory '%s': %s\n", pattern.c_str(),
                 std::strerror(errno));
    return 2;
  }
  const std::filesystem::path directory = pattern;
  // Called on every return after the directory exists, so files are removed unless --keep is
  // given.
  auto cleanUp = [&] {
    if (keep) {
      std::printf("ezosoak: the run's files are in %s\n", directory.c_str());
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  };
  const std::filesystem::path scenario = directory / "soak.scenario";
  const std::filesystem::path gates = directory / "gates01.txt";
  if (!WriteFile(directory / "ruzEV901.INT", world.initFile) ||
      !WriteFile(directory / "Config01.INT", world.configFile) ||
      !WriteFile(gates, world.gatesFile) || !WriteFile(scenario, world.scenario)) {
    cleanUp();
    return 2;
  }

  // The watched gates and what their telegrams carry, as the gateway sends it.
  std::set<std::string> watched;
  {
    std::istringstream lines(world.gatesFile);
    for (std::string line; std::getline(lines, line);) {
      // Lines of 3 or 7 characters are taken as station or sensor gates, the two lengths KeyOf
      // accepts; any other line is ignored.
      if (line.size() == 3 || line.size() == 7) watched.insert(line);
    }
  }
  std::map<std::string, int> sensorCodes, stationCodes;
  // Inverts code-by-state into state-by-code for KeyOf; if two states shared a code, the later
  // state would win.
  for (int state = 1; state <= 6; ++state) sensorCodes[gateway::SensorStateCode(state)] = state;
  for (int state = 1; state <= 3; ++state) stationCodes[gateway::StationStateCode(state)] = state;
  soak::Checker checker(watched, sensorCodes, stationCodes);

  // No SA_RESTART is set, so a stop signal interrupts poll and read with EINTR, which the loop
  // retries.
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A reader of the figures that went away must not cost the clean-up.
  signal(SIGPIPE, SIG_IGN);

  // --times gives the stamps the checker uses for clock offsets, and the two gateway options make
  // it print the out frames and COUNTERS lines the checker reads.
  const std::vector<std::string> args = {ezohost,
                                         "--simulate",
                                         scenario.string(),
                                         "--plain",
                                         "--times",
                                         "--duration",
                                         std::to_string(duration),
                                         "--config-dir",
                                         directory.string(),
                                         "--no-default-gates",
                                         "--gates",
                                         gates.string(),
                                         "--gateway-option",
                                         "--frames",
                                         "--gateway-option",
                                         "--counters"};
  int output = -1;
  const pid_t child = StartChild(args, &output);
  if (child < 0) {
    cleanUp();
    return 2;
  }

  const Clock::time_point origin = Clock::now();
  // The checker's arrival clock: milliseconds since just after the child started.
  auto nowMs = [origin] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin).count();
  };
  // The run, its shutdown and the gateway's stop; then the child is stopped.
  const long long deadlineMs = static_cast<long long>(duration) * 1000 + 60000;
  bool forwarded = false;
  bool overdue = false;
  std::string pending;
  long long lastAdvanceMs = 0;
  long long lastSampleMs = 0;
  // Samples stop 2 s before the run's time, so shutdown sizes are not taken as the last ones.
  const long long lastSampleDueMs = static_cast<long long>(duration) * 1000 - 2000;
  pid_t gatewayPid = -1;
  Memory memory;
  for (;;) {
    if (g_stop.load() && !forwarded) {
      // ezohost ends its run on an interrupt and still sums it up.
      kill(child, SIGINT);
      forwarded = true;
    }
    // SIGTERM is sent once; the loop still reads until the pipe closes, and ezohost's status later
    // fails the run.
    if (nowMs() > deadlineMs && !overdue) {
      std::fprintf(stderr, "ezosoak: ezohost did not end 60 s after the run's time: stopped\n");
      kill(child, SIGTERM);
      overdue = true;
    }
    pollfd input{output, POLLIN, 0};
    // The 200 ms timeout lets the stop, deadline, Advance and sampling checks run while ezohost is
    // silent.
    const int ready = poll(&input, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      char buffer[4096];
      const ssize_t got = read(output, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // Zero means every writer has closed the pipe, which ends the loop; other read errors end it
      // as well.
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t end;
      // Only complete lines are handed on; a partial line waits in pending for the next read.
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (log != nullptr) std::fprintf(log, "%s\n", line.c_str());
        if (gatewayPid < 0 && line.rfind("gateway: process ", 0) == 0) {
          // The prefix "gateway: process " is 17 characters long, so the number starts at offset
          // 17; only the first such line counts.
          gatewayPid = static_cast<pid_t>(std::atol(line.c_str() + 17));
        }
        // A sanitizer's finding in the host or the library is shown as it
        // comes; it also ends ezohost with a status that fails the soak.
        if (line.find("Sanitizer") != std::string::npos ||
            line.find("runtime error:") != std::string::npos) {
          std::fprintf(stderr, "%s\n", line.c_str());
        }
        // Each line is stamped with the time it was split out, not when ezohost wrote it.
        checker.Line(line, nowMs());
      }
      // A line without its end this long is no line of ezohost's.
      if (pending.size() > 65536) pending.clear();
    }
    // Advance runs at most once a second, timed from the loop's own checks.
    if (nowMs() - lastAdvanceMs >= 1000) {
      lastAdvanceMs = nowMs();
      checker.Advance(lastAdvanceMs);
    }
    // Every 10 s while the run lasts, not while it shuts down.
    if (nowMs() - lastSampleMs >= 10000 && nowMs() < lastSampleDueMs) {
      lastSampleMs = nowMs();
      memory.Sample(child, gatewayPid, lastSampleMs);
    }
  }
  close(output);
  // After end of file the child has 10 s to exit before it is killed.
  const int hostStatus = WaitChild(child, 10000);
  // Text left without a final newline is still checked as a line.
  if (!pending.empty()) checker.Line(pending, nowMs());
  checker.End(nowMs());
  if (log != nullptr) std::fclose(log);
  cleanUp();

  const soak::Figures &f = checker.Result();
  std::printf("ezosoak: %s\n", f.summary.empty() ? "(no summary from ezohost)" : f.summary.c_str());
  std::printf(
      "telegrams delivered:   %llu (%llu with a state for a host gate); %llu others ended "
      "undelivered\n",
      static_cast<unsigned long long>(f.delivered),
      static_cast<unsigned long long>(f.deliveredToGate),
      static_cast<unsigned long long>(f.notDelivered));
  std::printf("applied to host gates: %llu (puts %llu)\n",
              static_cast<unsigned long long>(f.applied), static_cast<unsigned long long>(f.puts));
  std::printf("lost:                  %llu\n", static_cast<unsigned long long>(f.lost));
  std::printf("invented:              %llu\n", static_cast<unsigned long long>(f.invented));
  std::printf("line losses seen:      %llu\n", static_cast<unsigned long long>(f.lineLosses));
  std::printf("silences over 5 s:     %llu (%llu judged), missed %llu\n",
              static_cast<unsigned long long>(f.silences),
              static_cast<unsigned long long>(f.silencesJudged),
              static_cast<unsigned long long>(f.missed));
  std::printf("driver CPU:            %s\n", f.cpu.empty() ? "(not reported)" : f.cpu.c_str());
  // Sizes are printed only if at least one sample was taken, which needs 10 s of run.
  if (memory.firstMs >= 0) {
    std::printf(
        "resident KiB:          ezohost %ld -> %ld, gateway %ld -> %ld, ezosoak %ld -> %ld "
        "(at %lld s and %lld s)\n",
        memory.first[0], memory.last[0], memory.first[1], memory.last[1], memory.first[2],
        memory.last[2], memory.firstMs / 1000, memory.lastMs / 1000);
  }
  std::printf("gateway counters:      %s\n",
              f.counters.empty() ? "(not reported)" : f.counters.c_str());
  for (const std::string &note : f.notes) std::printf("  %s\n", note.c_str());
  if (f.moreNotes > 0) {
    std::printf("  ... and %llu more\n", static_cast<unsigned long long>(f.moreNotes));
  }
  if (g_stop.load()) {
    std::printf("ezosoak: interrupted after %lld s of %llu\n",
                static_cast<long long>(nowMs() / 1000), duration);
  }
  // A killed or overdue ezohost makes the run unclean even if every figure is fine.
  const bool clean = hostStatus == 0 && !overdue;
  if (!clean) std::printf("ezohost ended with status %d\n", hostStatus);
  // applied > 0 fails a run in which no telegram reached a gate, even with nothing lost or
  // invented.
  const bool pass = clean && f.lost == 0 && f.invented == 0 && f.missed == 0 && f.applied > 0;
  std::printf("ezosoak: %s (seed %llu)\n", pass ? "PASS" : "FAIL", seed);
  return pass ? 0 : 1;
}
