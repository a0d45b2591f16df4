// ezohost --simulate: the gateway simulator as a child process on a pty line
// of its own. Linux only.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ezohost {

class GatewayChild {
 public:
  GatewayChild();
  ~GatewayChild();  // stops the child
  GatewayChild(const GatewayChild &) = delete;
  GatewayChild &operator=(const GatewayChild &) = delete;

  // Starts `program --pty [--scenario scenario] [extra...]` and waits (at
  // most timeoutMs) for its "PTY <path>" line. The gateway skips the
  // scenario's host lines. False with a reason.
  bool Start(const std::string &program, const std::string &scenario, int timeoutMs,
             std::string *ptyPath, std::string *error, const std::vector<std::string> &extra = {});
  // The child's output lines since the last call.
  std::vector<std::string> TakeLines();
  // The child's process id, -1 when none runs.
  int Pid() const;
  // The exit status of a child that ended before it made its line (2: it
  // refused an option or its scenario), -1 otherwise.
  int ExitStatus() const;
  // SIGTERM, a bounded wait, then SIGKILL. A note of what it took, or "".
  std::string Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ezohost
