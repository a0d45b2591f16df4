/*
 * Runs the gateway program as a child process whose standard output and error go into a pipe, and
 * hands its output back as lines. A reader thread splits the pipe's bytes into lines; it keeps the
 * first "PTY <path>" line as the pty path and queues every other line. Start blocks until that
 * path arrives, the output ends or the time-out passes. TakeLines drains the queue, and Stop ends
 * the child and joins the reader. On Windows every method is a stub and Start always fails.
 */
#include "simulate.h"

#include <sstream>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#endif

namespace ezohost {

#if defined(_WIN32)

struct GatewayChild::State {};
GatewayChild::GatewayChild() = default;
GatewayChild::~GatewayChild() = default;
bool GatewayChild::Start(const std::string &, const std::string &, int, std::string *,
                         std::string *error, const std::vector<std::string> &) {
  *error = "--simulate is not on Windows: run ezogateway on Linux and join the lines";
  return false;
}
std::vector<std::string> GatewayChild::TakeLines() {
  return {};
}
int GatewayChild::Pid() const {
  return -1;
}
int GatewayChild::ExitStatus() const {
  return -1;
}
std::string GatewayChild::Stop() {
  return "";
}

#else

// Shared by the reader thread and the caller: lines, pty and ended change only under lock, and
// changed is notified after each line and at the end of output.
struct GatewayChild::State {
  pid_t pid = -1;
  int output = -1;  // the read end of the child's standard output and error
  std::thread reader;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::string pty;  // from the "PTY <path>" line
  bool ended = false;
  int exitStatus = -1;
};

GatewayChild::GatewayChild() : state_(std::make_unique<State>()) {}

GatewayChild::~GatewayChild() {
  Stop();
}

bool GatewayChild::Start(const std::string &program, const std::string &scenario, int timeoutMs,
                         std::string *ptyPath, std::string *error,
                         const std::vector<std::string> &extra) {
  State &s = *state_;
  std::vector<std::string> args = {program, "--pty"};
  // The gateway reads the scenario itself and skips its host lines.
  if (!scenario.empty()) {
    args.push_back("--scenario");
    args.push_back(scenario);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  // Checked before forking so that a missing or non-executable program gives a clear reason, not a
  // child that exits with 127.
  if (access(program.c_str(), X_OK) != 0) {
    *error = "cannot run the gateway " + program + ": " + std::strerror(errno);
    return false;
  }
  int pipeFds[2];
  // O_CLOEXEC keeps the pipe out of other programs; dup2 in the child makes copies without the
  // flag, so standard output and error stay open across execv.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<char *> argv;
  // argv points into the strings of args, so args must not change before execv.
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(pipeFds[0]);
    close(pipeFds[1]);
    return false;
  }
  if (pid == 0) {
    // The child: dies with ezohost, takes the signals ezohost may block, and
    // writes into the pipe.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If ezohost died between fork and prctl, no death signal would ever come; a changed parent id
    // shows this, and the child quits.
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // A blocked or ignored SIGINT or SIGTERM would carry through execv, and Stop's SIGTERM could
    // then be lost.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Without this close the reader would never see end of file, because the parent would still hold
  // a write end.
  close(pipeFds[1]);
  s.pid = pid;
  s.output = pipeFds[0];
  s.reader = std::thread([&s] {
    std::string pending;
    char buffer[1024];
    for (;;) {
      const ssize_t got = read(s.output, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        std::lock_guard<std::mutex> guard(s.lock);
        // Only the first such line is taken: "PTY /dev/pts/3" gives "/dev/pts/3"; any later one is
        // queued like other output.
        if (s.pty.empty() && line.rfind("PTY ", 0) == 0) {
          s.pty = line.substr(4);
        } else {
          s.lines.push_back(line);
        }
        s.changed.notify_all();
      }
    }
    std::lock_guard<std::mutex> guard(s.lock);
    // Text after the last newline still becomes a final line.
    if (!pending.empty()) s.lines.push_back(pending);
    s.ended = true;
    s.changed.notify_all();
  });
  std::unique_lock<std::mutex> guard(s.lock);
  s.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                     [&s] { return !s.pty.empty() || s.ended; });
  if (s.pty.empty()) {
    *error = s.ended ? "the gateway ended before it made its line" : "the gateway made no line";
    if (s.ended) {
      // Its output has ended: it exits (1 s at most), and its status tells a
      // wrong scenario (2) from a failure.
      int status = 0;
      // 20 polls of 50 ms make the 1 s bound; an unreaped child keeps its pid for Stop.
      for (int i = 0; i < 20 && s.pid > 0; ++i) {
        if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
          s.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          s.pid = -1;
          break;
        }
        usleep(50 * 1000);
      }
    }
    // The lock is still held here; the lines go into the reason and are cleared so TakeLines
    // cannot return them again.
    for (const std::string &line : s.lines) *error += "\n  gateway: " + line;
    s.lines.clear();
    return false;
  }
  *ptyPath = s.pty;
  return true;
}

int GatewayChild::Pid() const {
  return static_cast<int>(state_->pid);
}

int GatewayChild::ExitStatus() const {
  return state_->exitStatus;
}

std::vector<std::string> GatewayChild::TakeLines() {
  std::lock_guard<std::mutex> guard(state_->lock);
  std::vector<std::string> lines;
  // Swapping under the lock hands over the queue and leaves it empty in one step.
  lines.swap(state_->lines);
  return lines;
}

std::string GatewayChild::Stop() {
  State &s = *state_;
  std::string note;
  // A second call finds pid and output at -1 and only returns "".
  if (s.pid > 0) {
    kill(s.pid, SIGTERM);
    int status = 0;
    bool gone = false;
    // At most 3 s for the gateway to stop.
    for (int i = 0; i < 60 && !gone; ++i) {
      gone = waitpid(s.pid, &status, WNOHANG) == s.pid;
      if (!gone) usleep(50 * 1000);
    }
    if (!gone) {
      kill(s.pid, SIGKILL);
      waitpid(s.pid, &status, 0);
      note = "the gateway did not stop within 3 s of SIGTERM: killed";
    }
    s.pid = -1;
  }
  // The reader is joined only after the child is reaped, because the child's exit closes the write
  // end that ends the reader's loop.
  if (s.reader.joinable()) s.reader.join();
  if (s.output >= 0) close(s.output);
  s.output = -1;
  return note;
}

#endif

}  // namespace ezohost
