/*
 * Runs one or more driver instances for the length of a session and reports what they do. Run
 * keeps a fixed order: it reads the configuration and timed commands, starts trace and log
 * capture, picks a view, starts the request worker and (with --simulate) the gateway, cold-starts
 * each instance, declares its gates, loops, and then shuts down and sums up in Finish. Three kinds
 * of thread meet here: the driver's threads call the put hook, which only appends to puts_ under
 * putsLock_; the worker runs queued commands and leaves their results in done_ under jobsLock_;
 * and the main thread drains both in Pump, so only the main thread talks to the view. Messages
 * made before the view begins wait in later_.
 */
#include "session.h"

#include "process_threads.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "commands.h"
#include "gate_list.h"
#include "host_trace.h"
#include "simulate.h"
#include "tovpro.h"
#include "view.h"

namespace ezohost {
namespace {

// Set by the SIGINT/SIGTERM handler or, on Windows, by the console control handler, and read by
// Loop on each pass; it is atomic because the writes come from outside the main thread's flow.
std::atomic<bool> g_interrupted{false};

using Clock = std::chrono::steady_clock;
using tarvo::tools::ThreadIds;

#if defined(_WIN32)
// Returning TRUE marks the event as handled, so Ctrl-C only sets the flag and does not end the
// process.
BOOL WINAPI OnConsoleControl(DWORD) {
  g_interrupted.store(true);
  return TRUE;
}

void CatchInterrupts() {
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}
// Windows sends console events to a thread of their own: nothing to block.
void BlockInterrupts(bool) {}

bool Terminals() {
  return _isatty(0) && _isatty(1);
}

long long WallMicroseconds() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const long long ticks = static_cast<long long>(
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return (ticks - 116444736000000000LL) / 10;  // 100 ns units since 1601
}

// The whole process's CPU time: Windows has no cheap per-thread view here.
double DriverCpuSeconds(const std::set<long> &) {
  FILETIME created, exited, kernel, user;
  // A failed query counts as no CPU time.
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
  // FILETIME holds 100 ns units in two 32-bit halves; dividing by 1e7 gives seconds, e.g. 25000000
  // units are 2.5 s.
  auto seconds = [](const FILETIME &t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime) /
           1e7;
  };
  return seconds(kernel) + seconds(user);
}
#else
void OnInterrupt(int) {
  g_interrupted.store(true);
}

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait of the view ends early
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Threads started while the interrupts are blocked keep them blocked, so an
// interrupt reaches the main thread and ends its wait for a command.
void BlockInterrupts(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

bool Terminals() {
  return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
}

long long WallMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
}

// User and system time of every thread that is not one of ezohost's own.
double DriverCpuSeconds(const std::set<long> &own) {
  // Times in a thread's stat file are in clock ticks: at 100 ticks a second, 250 user and 50
  // system ticks add 3.0 s.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0.0;
  for (long id : ThreadIds()) {
    // The ownThreads_ snapshot decides: any thread not in it counts as the driver's.
    if (own.count(id) != 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", id);
    std::FILE *file = std::fopen(path, "r");
    // A thread that ended between the listing and the open is skipped.
    if (file == nullptr) continue;
    char buffer[1024] = {};
    const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[got] = '\0';
    // The fields after the name (in parentheses): state is the first, user
    // and system time the 12th and 13th.
    const char *close = std::strrchr(buffer, ')');
    if (close == nullptr) continue;
    std::istringstream fields(close + 1);
    std::string field;
    unsigned long long user = 0, system = 0;
    // When there are fewer than 13 fields, user or system stays 0.
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i == 12) user = std::stoull(field);
      if (i == 13) system = std::stoull(field);
    }
    total += static_cast<double>(user + system) / ticks;
  }
  return total;
}
#endif

// Milliseconds as seconds with three decimals, e.g. 61005 gives "61.005".
std::string Stamp(long long ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
  return text;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", seconds);
  return text;
}

// Drops trailing newlines, carriage returns and spaces, then leading spaces and tabs: "  read COMM
// \r\n" becomes "read COMM"; a trailing tab stays.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  const std::size_t start = text.find_first_not_of(" \t");
  return start == std::string::npos ? "" : text.substr(start);
}

// E.g. "scen/a.txt" gives "scen"; a bare file name gives ".", so the result can always be used as
// a directory.
std::string Directory(const std::string &path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// The running state of one instance. block is the memory the driver keeps the instance in, sized
// by its instanceSize at cold start; an empty block means no cold start was tried, which Finish
// uses to skip the shutdown.
struct Instance {
  int number = 1;
  std::string port;
  std::vector<GateEntry> gates;
  std::vector<unsigned char> block;
  bool started = false;
  // lineKnown stays false until the first Tick, so the first reading can never count as a line
  // loss.
  bool lineKnown = false;
  bool lineUp = false;
};

// A command waiting for the worker: head is the stamped text its result line starts with, and
// startMs is the queue time its duration is measured from.
struct Job {
  Instance *instance;
  Command command;
  std::string head;
  long long startMs;
};

// One gate put as the driver's thread reported it, with both clocks read at that moment.
struct Put {
  uint32_t gateId;
  double value;
  long long elapsedMs;
  long long wallMicros;
};

class Session {
 public:
  // options_ is held by reference, so the Options must outlive the Session; RunSession keeps both
  // within one call.
  Session(EzoMainFunction ezoMain, const Options &options, const std::string &programPath)
      : ezoMain_(ezoMain), options_(options), programPath_(programPath) {}
  // Joins the worker however Run ended, so the thread never outlives the members it uses.
  ~Session() { StopWorker(); }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  int Run() {
    configDirectory_ = options_.configDirectory;
    // Without --config-dir, a simulated scenario's directory is used, and otherwise the current
    // one.
    if (configDirectory_.empty()) {
      configDirectory_ =
          options_.simulate && !options_.scenario.empty() ? Directory(options_.scenario) : ".";
    }
    // A bad configuration directory, gates file or commands file ends the run with status 2 before
    // anything starts.
    if (!PrepareInstances() || !ReadTimedCommands()) return 2;
    std::string error;
    // With "-", trace lines are queued in memory and Pump shows them as "trace:" messages;
    // otherwise they go to the file.
    if (options_.trace == "-") {
      tarvo::trace::StartHostTraceQueue();
    } else if (!options_.trace.empty() && !tarvo::trace::StartHostTrace(options_.trace, &error)) {
      std::fprintf(stderr, "ezohost: cannot write the trace to '%s': %s\n", options_.trace.c_str(),
                   error.c_str());
      return 2;
    }
    tarvo::trace::StartHostTraceCounting();
    tovpro::SetLogThreshold(32);
    // The driver's log is captured from here on and earlier captured lines are dropped; Pump takes
    // the capture and shows it.
    tovpro::LogToCapture();
    tovpro::ClearCapturedLog();

    // The live view needs both standard input and standard output on a terminal. When it cannot be
    // made, the reason waits in later_ and the plain view on stdout is used.
    if (!options_.plain && Terminals()) {
      std::string why;
      view_ = MakeLiveView(&why);
      if (!view_) Later("no live view (" + why + "): the plain view instead");
    }
    if (!view_) view_ = MakePlainView(stdout);

    CatchInterrupts();
    // Interrupts are blocked while the worker, the gateway and the driver's cold start create
    // threads, so those threads inherit the mask and an interrupt lands on the main thread's wait.
    BlockInterrupts(true);
    StartWorker();
    const bool ready = StartGateway() && StartInstances();
    BlockInterrupts(false);
    // 0 when at least one instance started; when none did, 2 if the gateway refused the scenario
    // and 1 otherwise.
    int status = ready ? 0 : wrongFile_ ? 2 : 1;
    if (ready) Declare();
    // Begin runs even when nothing started, so the queued messages explaining why still reach the
    // view.
    view_->Begin(rows_);
    begun_ = true;
    for (const std::string &text : later_) view_->Message(text);
    later_.clear();
    if (ready) Loop();
    // One more Pump after the loop shows results and log lines that arrived during its last pass.
    Pump();
    view_->End();
    viewEnded_ = true;
    // Finish runs after End, so its shutdown and summary lines go through Say to standard output;
    // an unclean finish sets the status to 1.
    if (!Finish()) status = 1;
    return status;
  }

 private:
  // A message before the view has begun waits for it.
  void Later(const std::string &text) { later_.push_back(text); }

  // Picks one of three routes by phase: queued before Begin, to the view while it runs, and
  // straight to stdout after End.
  void Say(const std::string &text) {
    if (viewEnded_) {
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
    } else if (!begun_) {
      later_.push_back(text);
    } else {
      view_->Message(text);
    }
  }

  // Counts from origin_, which StartInstances resets just before the cold start; before that, it
  // counts from construction.
  long long ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin_).count();
  }

  // Each instance's gates build up in order: defaults from the configuration (a failure there is
  // only a note), then the --gates files or, when none are given, gatesNN.txt of the directory,
  // then the instance's --gate options. An unreadable gates file ends the run.
  bool PrepareInstances() {
    std::error_code failure;
    if (!std::filesystem::is_directory(configDirectory_, failure)) {
      std::fprintf(stderr, "ezohost: the configuration directory '%s' is no directory%s\n",
                   configDirectory_.c_str(), failure ? (": " + failure.message()).c_str() : "");
      return false;
    }
    for (const InstanceOptions &given : options_.instances) {
      Instance instance;
      instance.number = given.number;
      instance.port = given.port;
      std::string error;
      if (!options_.noDefaultGates &&
          !DefaultGates(configDirectory_, given.number, &instance.gates, &error)) {
        Later("note: default gates of instance " + std::to_string(given.number) + ": " + error);
      }
      // The --gates files apply to every instance alike.
      std::vector<std::string> files = options_.gatesFiles;
      if (files.empty()) {
        char name[32];
        // E.g. instance 7 looks for gates07.txt.
        std::snprintf(name, sizeof name, "gates%02d.txt", given.number);
        const std::filesystem::path path = std::filesystem::path(configDirectory_) / name;
        std::error_code ignored;
        if (std::filesystem::exists(path, ignored)) files.push_back(path.string());
      }
      for (const std::string &file : files) {
        std::vector<GateEntry> gates;
        if (!ReadGatesFile(file, &gates, &error)) {
          std::fprintf(stderr, "ezohost: %s\n", error.c_str());
          return false;
        }
        AddGates(gates, &instance.gates);
      }
      AddGates(given.gates, &instance.gates);
      instances_.push_back(std::move(instance));
    }
    return true;
  }

  bool ReadTimedCommands() {
    auto read = [&](const std::string &path, bool hostPrefix) {
      std::error_code ignored;
      if (std::filesystem::is_directory(path, ignored)) {
        // It would open and read as an empty file.
        std::fprintf(stderr, "ezohost: '%s' is a directory, not a file of commands\n",
                     path.c_str());
        return false;
      }
      // A file that cannot be opened leaves the stream failed, which the check below reports.
      std::ifstream file(path, std::ios::binary);
      std::ostringstream text;
      text << file.rdbuf();
      std::string error;
      if (!file) {
        std::fprintf(stderr, "ezohost: cannot read '%s'\n", path.c_str());
        return false;
      }
      if (!ParseTimedCommands(text.str(), path, hostPrefix, &timed_, &error)) {
        std::fprintf(stderr, "ezohost: %s\n", error.c_str());
        return false;
      }
      return true;
    };
    // The commands file is read before the scenario's host lines, and the stable sort keeps that
    // order among commands of equal time, so at 500 ms a commands-file line runs before a scenario
    // line.
    if (!options_.commandsFile.empty() && !read(options_.commandsFile, false)) return false;
    if (options_.simulate && !options_.scenario.empty() && !read(options_.scenario, true)) {
      return false;
    }
    std::stable_sort(timed_.begin(), timed_.end(),
                     [](const TimedCommand &a, const TimedCommand &b) { return a.atMs < b.atMs; });
    return true;
  }

  bool StartGateway() {
    // Without --simulate there is nothing to start, and the instances keep their --port names.
    if (!options_.simulate) return true;
    std::string program = options_.gateway;
    if (program.empty()) program = Directory(programPath_) + "/ezogateway";
    std::string pty, error;
    if (!gateway_.Start(program, options_.scenario, 10000, &pty, &error, options_.gatewayOptions)) {
      Later("ezohost: --simulate: " + error);
      // Only a gateway exit status of 2 counts as a refused scenario; any other failure ends the
      // run with 1.
      wrongFile_ = gateway_.ExitStatus() == 2;
      return false;
    }
    // The driver takes a name under /dev/ as well as a path, in 11 characters.
    if (pty.rfind("/dev/", 0) == 0) pty = pty.substr(5);
    Later("gateway: process " + std::to_string(gateway_.Pid()) + ", line " + pty);
    // ParseOptions allows only one instance with --simulate, so the gateway's line goes to the
    // first.
    instances_[0].port = pty;
    return true;
  }

  // Every request to a running instance passes its block and number; params is the opcode's own
  // struct, or nullptr.
  int Call(Instance &instance, uint32_t opcode, void *params) {
    DriverRequest request{};
    request.instance = instance.block.data();
    request.opcode = opcode;
    request.instanceNumber = instance.number;
    request.params = params;
    return ezoMain_(&request);
  }

  bool StartInstances() {
    DriverInfo info{};
    DriverRequest request{};
    request.opcode = REQ_DRIVER_INFO;
    request.params = &info;
    // The description is asked for again here, for the instance size and the default line settings
    // that each cold start uses.
    if (ezoMain_(&request) != RESULT_DONE) {
      Later("ezohost: the driver does not describe itself (REQ_DRIVER_INFO)");
      return false;
    }
    // The puts are followed here; the host's own record of them would only
    // grow for as long as the session runs.
    tovpro::RecordGateWrites(false);
    // Set before the cold start so puts made during it are kept; it runs on the driver's threads
    // and only appends under putsLock_.
    tovpro::SetPutGateHook([this](uint32_t gateId, double value) {
      const Put put{gateId, value, ElapsedMs(), WallMicroseconds()};
      std::lock_guard<std::mutex> guard(putsLock_);
      puts_.push_back(put);
    });
    // Taken after the worker started and before any cold start, so every thread added later counts
    // as the driver's, both for CPU time and for the end-of-run check.
    ownThreads_ = ThreadIds();
    cpuBefore_ = DriverCpuSeconds(ownThreads_);
    origin_ = Clock::now();
    std::error_code error;
    const std::filesystem::path previous = std::filesystem::current_path(error);
    // The cold start reads its files in the current directory, so the process enters
    // configDirectory_ for the cold starts and returns to the previous directory afterwards.
    std::filesystem::current_path(configDirectory_, error);
    if (error) {
      Later("ezohost: cannot enter the configuration directory " + configDirectory_ + ": " +
            error.message());
      // Returning here leaves every block empty, so Finish sends no shutdown.
      return false;
    }
    bool any = false;
    for (Instance &instance : instances_) {
      instance.block.assign(info.instanceSize, 0);
      PortConfig config{};
      // No terminator is copied; the rest of portName stays zero from PortConfig{}.
      std::memcpy(config.portName, instance.port.c_str(), instance.port.size());
      config.enable = 1;
      config.readTimeout = info.readTimeout;
      config.lineParams = info.lineParams;
      const int result = Call(instance, REQ_COLD_START, &config);
      instance.started = result == RESULT_DONE;
      // The run goes on when at least one instance started; any failure still clears allStarted_,
      // which makes the exit status 1.
      any = any || instance.started;
      Later("cold start of instance " + std::to_string(instance.number) + " on " + instance.port +
            " -> " + ResultInWords(result));
      if (!instance.started) allStarted_ = false;
    }
    std::filesystem::current_path(previous, error);
    return any;
  }

  // For each started instance and each of its gates: the host side assigns a gate id, the driver
  // is asked to declare it, and a row is added either way. A row is marked "refused" when the
  // driver declines, so every id keeps its rows through rowsOfGate_.
  void Declare() {
    for (Instance &instance : instances_) {
      if (!instance.started) continue;
      const std::string suffix =
          instances_.size() > 1 ? " of instance " + std::to_string(instance.number) : "";
      for (const GateEntry &gate : instance.gates) {
        const uint32_t id = tovpro::DeclareGate(instance.number, gate.address, gate.type);
        GateDefinition definition{};
        definition.addressString = gate.address.c_str();
        definition.gateId = id;
        definition.gateType = gate.type;
        const int result = Call(instance, REQ_DECLARE_GATE, &definition);
        GateRow row;
        row.instanceNumber = instance.number;
        row.address = gate.address;
        if (result == RESULT_DONE) {
          row.kind = KindInWords(definition.addressKind);
          // Only bit and command gates get the binary column.
          row.bits = definition.addressKind == KIND_BIT || definition.addressKind == KIND_COMMAND;
          Later("declare " + gate.address + suffix + " -> " + ResultInWords(result) + " (" +
                row.kind + ")");
        } else {
          row.kind = "refused";
          Later("declare " + gate.address + suffix + " -> " + ResultInWords(result) + ": " +
                RefusalReason(gate));
        }
        // The index is recorded before the push, so it is the new row's index.
        rowsOfGate_[id].push_back(rows_.size());
        rows_.push_back(row);
      }
    }
  }

  // Each pass checks the end conditions, runs the timed commands that are due, drains Pump, ticks
  // once a second, and then waits for a typed command no longer than until the next due event.
  void Loop() {
    std::size_t nextTimed = 0;
    long long nextTick = 0;
    bool inputEnded = false;
    const long long endMs = options_.durationSeconds * 1000;
    for (;;) {
      if (g_interrupted.load()) {
        Say(Stamp(ElapsedMs()) + " interrupted: ending the run");
        break;
      }
      if (quit_) break;
      if (endMs > 0 && ElapsedMs() >= endMs) break;
      // Without --duration, the end of input ends the run only once no request is queued or
      // running and every timed command has run; with --duration, the end of input never ends it.
      if (inputEnded && endMs == 0 && !Busy() && nextTimed >= timed_.size()) {
        Say(Stamp(ElapsedMs()) + " end of input: ending the run");
        break;
      }
      while (nextTimed < timed_.size() && timed_[nextTimed].atMs <= ElapsedMs()) {
        const TimedCommand &command = timed_[nextTimed++];
        Perform(command.line, " (" + command.where + ")");
      }
      Pump();
      if (ElapsedMs() >= nextTick) {
        Tick();
        // nextTick moves by whole seconds from 0, so a late pass catches up one tick per pass
        // instead of shifting later ticks.
        nextTick += 1000;
      }
      // E.g. at 2950 ms, with the next tick at 3000 and a timed command at 2960, the wait is 10
      // ms; it never goes below 1, so NextCommand always waits a little.
      long long wait = std::min<long long>(100, nextTick - ElapsedMs());
      if (nextTimed < timed_.size()) wait = std::min(wait, timed_[nextTimed].atMs - ElapsedMs());
      if (endMs > 0) wait = std::min(wait, endMs - ElapsedMs());
      if (wait < 1) wait = 1;
      std::string line;
      if (view_->NextCommand(static_cast<int>(wait), &line, &inputEnded)) Perform(line, "");
    }
  }

  // A negative number picks the first started instance; any other number picks that exact
  // instance, started or not.
  Instance *Find(int number) {
    for (Instance &instance : instances_) {
      if (number < 0 ? instance.started : instance.number == number) return &instance;
    }
    return nullptr;
  }

  // Quit and help act at once on the main thread; every other parsed command is queued for the
  // worker, stamped with the time it was given.
  void Perform(const std::string &given, const std::string &where) {
    const std::string line = Trimmed(given);
    if (line.empty()) return;
    const std::string head = Stamp(ElapsedMs()) + " " + line + where;
    Command command;
    std::string error;
    if (!ParseCommand(line, &command, &error)) {
      Say(head + ": " + error);
      return;
    }
    if (command.kind == CommandKind::kQuit) {
      Say(head);
      quit_ = true;
      return;
    }
    if (command.kind == CommandKind::kHelp) {
      std::istringstream lines(kCommandHelp);
      for (std::string text; std::getline(lines, text);) Say(text);
      return;
    }
    Instance *instance = Find(command.instanceNumber);
    if (instance == nullptr) {
      Say(head + ": no instance " + std::to_string(command.instanceNumber) + " runs");
      return;
    }
    {
      std::lock_guard<std::mutex> guard(jobsLock_);
      jobs_.push_back(Job{instance, command, head, ElapsedMs()});
    }
    // Notified after the lock is released, so the worker wakes to a free mutex.
    jobsWake_.notify_one();
  }

  // Requests run on a thread of their own, one after another in the order
  // given: a write waits seconds for the gateway's answers, and the view
  // stays live and Ctrl-C is taken meanwhile. Results reach the view through
  // Pump.
  void StartWorker() {
    worker_ = std::thread([this] { Work(); });
  }

  void Work() {
    // The lock is held while waiting and dropped for the request itself, so Perform, Busy and Pump
    // are not held up by a slow write.
    std::unique_lock<std::mutex> lock(jobsLock_);
    for (;;) {
      jobsWake_.wait(lock, [this] { return jobsStop_ || !jobs_.empty(); });
      // Stop wins over queued jobs; StopWorker has already turned them into "not made" lines.
      if (jobsStop_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      working_ = true;
      runningHead_ = job.head;
      lock.unlock();
      // The command's requests go to its own instance through Call, on this thread.
      const int result = ExecuteCommand(job.command, [&](uint32_t opcode, void *params) {
        return Call(*job.instance, opcode, params);
      });
      std::string said = job.head + " -> " + ResultInWords(result);
      // A COMM read answers DONE when the line is up; any other result except not supported means
      // down.
      if (job.command.kind == CommandKind::kReadComm && result != RESULT_NOT_SUPPORTED)
        said += result == RESULT_DONE ? " (COMM 1: line up)" : " (COMM 0: line down)";
      const long long took = ElapsedMs() - job.startMs;
      // Only slow requests get a duration, e.g. 2345 ms adds ", after 2.345 s".
      if (took >= 100) said += ", after " + Seconds(static_cast<double>(took) / 1000.0);
      lock.lock();
      working_ = false;
      done_.push_back(said);
    }
  }

  // A request is under way or waits.
  bool Busy() {
    std::lock_guard<std::mutex> guard(jobsLock_);
    return working_ || !jobs_.empty();
  }

  // Waits for the request under way; those still queued are not made.
  void StopWorker() {
    // Called from Finish and again from the destructor; the second call finds no jobs and no
    // joinable thread, and does nothing.
    std::string underWay;
    {
      std::lock_guard<std::mutex> guard(jobsLock_);
      jobsStop_ = true;
      if (working_) underWay = runningHead_;
      for (const Job &job : jobs_) done_.push_back(job.head + " -> not made: the run ended");
      jobs_.clear();
    }
    jobsWake_.notify_one();
    // A write the gateway does not answer takes the driver's time-outs.
    if (!underWay.empty()) Say("waiting for the request under way to end: " + underWay);
    if (worker_.joinable()) worker_.join();
  }

  // The line state of every instance, once a second.
  void Tick() {
    // The status line lists each instance as NN and its state, two spaces apart, e.g. "01 line up
    // 02 not started".
    std::string line;
    for (Instance &instance : instances_) {
      if (!line.empty()) line += "  ";
      char number[8];
      std::snprintf(number, sizeof number, "%02d", instance.number);
      line += number;
      if (!instance.started) {
        line += " not started";
        continue;
      }
      Command read;
      read.kind = CommandKind::kReadComm;
      // COMM is read by a request on the main thread; only DONE counts as up.
      const bool up = ExecuteCommand(read, [&](uint32_t opcode, void *params) {
                        return Call(instance, opcode, params);
                      }) == RESULT_DONE;
      // A loss is counted only when a known up turns down, so a line that starts down is not a
      // loss.
      if (instance.lineKnown && instance.lineUp && !up) ++lineLosses_;
      instance.lineKnown = true;
      instance.lineUp = up;
      line += up ? " line up" : " line down";
      // A host shows COMM as it reads it: 1 while the line is up, 0 when down.
      uint32_t commGate = 0;
      if (tovpro::FindGate(instance.number, "COMM", &commGate)) {
        auto rows = rowsOfGate_.find(commGate);
        if (rows != rowsOfGate_.end()) {
          for (std::size_t index : rows->second) ShowValue(index, up ? 1.0 : 0.0, ElapsedMs());
        }
      }
    }
    const tarvo::trace::TraceCounts counts = tarvo::trace::HostTraceCounts();
    Status status;
    status.elapsedMs = ElapsedMs();
    status.line = line;
    status.telegramsIn = counts.telegramsIn;
    // Commands out leave out the poll texts, which are counted among the telegrams written.
    status.commandsOut = counts.telegramsOut - counts.pollsOut;
    status.lineLosses = lineLosses_;
    view_->SetStatus(status);
  }

  // A row's new value to the view; nothing when it did not change.
  void ShowValue(std::size_t index, double value, long long elapsedMs) {
    GateRow &row = rows_[index];
    // The first value is always shown, and later ones only when they differ, so COMM's value each
    // second reaches the view only when it changes.
    if (row.hasValue && row.value == value) return;
    row.hasValue = true;
    row.value = value;
    row.changedMs = elapsedMs;
    // After the view has ended, changes are printed straight to stdout in the plain view's line
    // format, without its binary part.
    if (viewEnded_) {
      char instance[8] = "";
      if (instances_.size() > 1)
        std::snprintf(instance, sizeof instance, "%02d: ", row.instanceNumber);
      std::printf("%s %s%s %s <- %.0f\n", Stamp(row.changedMs).c_str(), instance,
                  row.address.c_str(), row.kind.c_str(), row.value);
    } else {
      view_->Changed(index, row);
    }
  }

  // Gate puts, driver log lines, trace lines and the gateway's lines to the view.
  void Pump() {
    // The swap holds the hook's lock only for a moment; puts are handled in the order the driver
    // made them.
    std::vector<Put> puts;
    {
      std::lock_guard<std::mutex> guard(putsLock_);
      puts.swap(puts_);
    }
    for (const Put &put : puts) {
      auto rows = rowsOfGate_.find(put.gateId);
      // A put to a gate id that has no row here is dropped.
      if (rows == rowsOfGate_.end()) continue;
      for (std::size_t index : rows->second) {
        GateRow &row = rows_[index];
        // With --times, every put gives a line even when the value did not change, since ShowValue
        // filters only what reaches the view.
        if (options_.times) {
          char text[160];
          std::snprintf(text, sizeof text, "gate %s <- %.0f at %lld", row.address.c_str(),
                        put.value, put.wallMicros);
          Say(text);
        }
        ShowValue(index, put.value, put.elapsedMs);
      }
    }
    for (const tovpro::LogLine &line : tovpro::TakeCapturedLog()) {
      const std::string text = Trimmed(line.text);
      // The line-down message of every COMM read once a second: shown once.
      if (text == lastLog_) {
        ++lastLogRepeats_;
        continue;
      }
      // A new line first reports how often the previous one repeated: five identical lines show
      // once, followed by "(the line before, 4 more times)".
      EndRepeats();
      lastLog_ = text;
      Say(Stamp(ElapsedMs()) + " driver: " + text);
    }
    std::vector<std::string> done;
    {
      std::lock_guard<std::mutex> guard(jobsLock_);
      done.swap(done_);
    }
    // Worker results, trace lines and the gateway's lines follow the log, in that order on each
    // pass.
    for (const std::string &text : done) Say(text);
    for (const std::string &line : tarvo::trace::TakeHostTraceLines()) Say("trace: " + line);
    for (const std::string &line : gateway_.TakeLines()) Say("gateway: " + line);
  }

  void EndRepeats() {
    if (lastLogRepeats_ > 0) {
      Say(Stamp(ElapsedMs()) + " driver: (the line before, " + std::to_string(lastLogRepeats_) +
          " more times)");
    }
    lastLogRepeats_ = 0;
  }

  // Shuts every instance down, waits for the driver's threads, stops the
  // gateway and sums up. False when something did not end.
  bool Finish() {
    // No request may run during shutdown, so the worker stops first.
    StopWorker();
    bool clean = allStarted_;
    // Without a cold start (the gateway or the directory failed before it)
    // no driver thread ever ran, and every thread is ezohost's own.
    bool coldStarted = false;
    // A non-empty block means a cold start was made, even a failed one.
    for (const Instance &instance : instances_)
      coldStarted = coldStarted || !instance.block.empty();
    const double elapsed = static_cast<double>(ElapsedMs()) / 1000.0;
    // A clock of coarse steps can read a hair less than before: never below 0.
    const double cpu =
        coldStarted ? std::max(0.0, DriverCpuSeconds(ownThreads_) - cpuBefore_) : 0.0;
    const tarvo::trace::TraceCounts counts = tarvo::trace::HostTraceCounts();
    const uint64_t now = tarvo::trace::HostTraceNowMs();
    uint64_t silence = counts.longestSilenceMs;
    // The silence still going on at the end counts too: with a longest gap of 800 ms and the last
    // byte 3000 ms ago, 3000 ms is reported; with no byte at all, the whole run counts.
    if (counts.anyIn && now - counts.lastInMs > silence) silence = now - counts.lastInMs;
    if (!counts.anyIn) silence = static_cast<uint64_t>(ElapsedMs());

    for (Instance &instance : instances_) {
      // Shutdown goes to every instance whose cold start was tried, whether it started or not.
      if (instance.block.empty()) continue;
      Say("shutdown of instance " + std::to_string(instance.number) + " -> " +
          ResultInWords(Call(instance, REQ_SHUTDOWN, nullptr)));
    }
#if !defined(_WIN32)
    // Every thread the driver started must end; 5 s at most.
    std::size_t left = 0;
    // Checks every 50 ms, up to 100 times, for threads outside the snapshot.
    for (int i = 0; i < 100 && coldStarted; ++i) {
      left = 0;
      for (long id : ThreadIds()) left += ownThreads_.count(id) == 0 ? 1 : 0;
      if (left == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (left > 0) {
      Say("error: " + std::to_string(left) + " driver threads still run 5 s after the shutdown");
      clean = false;
    }
#else
    Say("(whether the driver's threads ended is not looked at on Windows)");
#endif
    // The hook is removed before the last Pump, so no put arrives after the final drain.
    tovpro::SetPutGateHook({});
    Pump();
    EndRepeats();
    // The gateway stops after the driver, and its last lines and any note follow.
    const std::string note = gateway_.Stop();
    for (const std::string &line : gateway_.TakeLines()) Say("gateway: " + line);
    if (!note.empty()) Say("note: " + note);

    char text[256];
    std::snprintf(text, sizeof text,
                  "summary: %.3f s; telegrams in %llu, commands out %llu (and %llu poll "
                  "texts), line losses %llu, longest silence %s",
                  elapsed, static_cast<unsigned long long>(counts.telegramsIn),
                  static_cast<unsigned long long>(counts.telegramsOut - counts.pollsOut),
                  static_cast<unsigned long long>(counts.pollsOut),
                  static_cast<unsigned long long>(lineLosses_),
                  Seconds(static_cast<double>(silence) / 1000.0).c_str());
    Say(text);
    std::snprintf(text, sizeof text, "CPU time of the driver: %.3f s in %.3f s (%.3f%%)", cpu,
                  elapsed, elapsed > 0 ? 100.0 * cpu / elapsed : 0.0);
    Say(text);
    return clean;
  }

  EzoMainFunction ezoMain_;
  const Options &options_;
  std::string programPath_;
  std::string configDirectory_;
  std::vector<Instance> instances_;
  std::vector<TimedCommand> timed_;
  std::unique_ptr<View> view_;
  bool begun_ = false;
  bool viewEnded_ = false;
  bool quit_ = false;
  bool allStarted_ = true;
  bool wrongFile_ = false;  // the gateway refused the scenario
  std::vector<std::string> later_;
  std::vector<GateRow> rows_;
  // Maps a gate id to the indices of its rows in rows_; Declare fills it, and Pump and Tick read
  // it.
  std::map<uint32_t, std::vector<std::size_t>> rowsOfGate_;
  std::mutex putsLock_;
  std::vector<Put> puts_;
  // Set at construction so ElapsedMs works early; StartInstances moves it to the cold start.
  Clock::time_point origin_ = Clock::now();
  // The threads that existed before the cold start; every other thread counts as the driver's.
  std::set<long> ownThreads_;
  double cpuBefore_ = 0.0;
  uint64_t lineLosses_ = 0;
  // The last driver log line shown; lastLogRepeats_ counts the identical ones that followed it
  // unshown.
  std::string lastLog_;
  long long lastLogRepeats_ = 0;
  GatewayChild gateway_;
  std::mutex jobsLock_;
  std::condition_variable jobsWake_;
  std::deque<Job> jobs_;
  std::vector<std::string> done_;
  bool jobsStop_ = false;
  bool working_ = false;
  std::string runningHead_;
  std::thread worker_;
};

}  // namespace

// Runs one session to its end and returns Run's exit status: 0, 1 or 2.
int RunSession(EzoMainFunction ezoMain, const Options &options, const std::string &programPath) {
  Session session(ezoMain, options, programPath);
  return session.Run();
}

}  // namespace ezohost
