// The Windows host's side of the end-to-end story (run by tests/wine/story.sh):
// loads DIZUVOR9.dll as a host does, cold-starts one instance on a COM port
// whose far end is the gateway simulator, and checks what reaches the host:
//   - the host asks for station 002's W states through the command gate
//     W0020000CmdC (bits 0 and 1: the texts W0020000R5355 and W0020000R5352,
//     the two halves of a poll), and the gateway answers with its state
//     telegrams:
//   - the alarm telegram W0021234N0046 sets gate 0021234 to 2;
//   - the message telegram W0025678M0001 sets bit 0 and bit 3 of the bit gate
//     W0025678ZoneM (value 9);
//   - a write of bit 2 to the command gate Z0020000CmdC is acknowledged by the
//     gateway (the script checks the exact texts that arrived);
//   - after REQ_SHUTDOWN every thread the instance started has ended.
// The host sends the request once its instance runs, so the story does not
// depend on how long wine takes to start the program; the init file's polling
// time keeps the driver's own poll cycle out of it.
//
//   story_host.exe --port COM6 [--instance NN]
// Exit status 0 only when every check held; each failure is one line on
// standard error, followed by the driver's log.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first.
#include <tlhelp32.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dizuvor9.h"
#include "tovpro.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every wait of the story is bounded; together they stay well under a minute.
constexpr auto kGateWait = std::chrono::seconds(20);
constexpr auto kThreadEndWait = std::chrono::seconds(5);
constexpr auto kLook = std::chrono::milliseconds(20);

constexpr char kInitFile[] =
    "MK7022= 017\n"
    "POLLING_TIME=1000\n"
    "STATION= 002:A W\n";
constexpr char kConfigFile[] =
    "[ZoneM]\n"
    "Bit0 = M0001 / M0002\n"
    "Bit3 = M0001\n"
    "[CmdC]\n"
    "Bit0 = R5355\n"
    "Bit1 = R5352\n"
    "Bit2 = U4A01\n";

int failures = 0;

void Fail(const std::string &what) {
  std::fprintf(stderr, "story: FAILED: %s\n", what.c_str());
  ++failures;
}

void Note(const std::string &what) {
  std::printf("story: %s\n", what.c_str());
  std::fflush(stdout);
}

// Threads of this process now, as the system lists them.
int ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
  return count;
}

std::string ProgramFolder() {
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, length < sizeof self ? length : 0);
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A fresh folder under the temporary folder, made the current directory, where
// the instance's two files are written; removed again at the end.
class WorkFolder {
 public:
  bool Enter() {
    char temp[MAX_PATH];
    if (GetTempPathA(sizeof temp, temp) == 0) return false;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      std::string candidate = std::string(temp) + "tarvo-story-" +
                              std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
      if (CreateDirectoryA(candidate.c_str(), nullptr)) path_ = candidate;
    }
    return !path_.empty() && SetCurrentDirectoryA(path_.c_str());
  }
  ~WorkFolder() {
    if (path_.empty()) return;
    char temp[MAX_PATH];
    if (GetTempPathA(sizeof temp, temp) != 0) SetCurrentDirectoryA(temp);
    for (const char *pattern : {"\\ruzEV9*.INT", "\\Config*.INT"}) {
      WIN32_FIND_DATAA found;
      HANDLE search = FindFirstFileA((path_ + pattern).c_str(), &found);
      if (search == INVALID_HANDLE_VALUE) continue;
      do {
        DeleteFileA((path_ + "\\" + found.cFileName).c_str());
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
    RemoveDirectoryA(path_.c_str());
  }

 private:
  std::string path_;
};

class Host {
 public:
  Host(EzoMainFunction ezoMain, int instanceNumber)
      : ezoMain_(ezoMain), instanceNumber_(instanceNumber) {}

  int Request(uint32_t opcode, void *params) {
    DriverRequest request{};
    request.instance = block_.empty() ? nullptr : block_.data();
    request.opcode = opcode;
    request.instanceNumber = instanceNumber_;
    request.params = params;
    return ezoMain_(&request);
  }

  void Allocate(uint32_t size) { block_.assign(size, 0xCD); }

  // Declares a gate as the host does; returns its id and the kind the driver
  // gave it, or id 0 when the driver refused it.
  uint32_t Declare(const char *address, int gateType, int32_t *kind) {
    const uint32_t id = tovpro::DeclareGate(instanceNumber_, address, gateType);
    GateDefinition definition{};
    definition.addressString = address;
    definition.gateId = id;
    definition.gateType = gateType;
    definition.addressKind = -1;
    const int result = Request(REQ_DECLARE_GATE, &definition);
    if (result != RESULT_DONE) {
      Fail(std::string("declaring gate ") + address + " answered " + std::to_string(result));
      return 0;
    }
    *kind = definition.addressKind;
    return id;
  }

 private:
  EzoMainFunction ezoMain_;
  int instanceNumber_;
  std::vector<unsigned char> block_;
};

// Writes one bit to a command gate as the host does: the value word sits at
// offset 2 of the host's value record.
int WriteCommandBit(Host &host, const char *address, int32_t kind, int bit) {
  std::array<uint8_t, 8> record{};
  const uint16_t word = static_cast<uint16_t>(1u << bit);
  std::memcpy(record.data() + 2, &word, sizeof word);
  GateAccess access{};
  access.addressString = address;
  access.addressKind = kind;
  access.value = record.data();
  return host.Request(REQ_WRITE_GATE, &access);
}

// Waits until the gate holds the value; true when it did within the wait.
bool AwaitGate(uint32_t gateId, double wanted, Clock::time_point deadline, double *last) {
  for (;;) {
    if (tovpro::GateValue(gateId, last) && *last == wanted) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLook);
  }
}

void PrintDriverLog() {
  std::vector<tovpro::LogLine> lines = tovpro::CapturedLog();
  std::fprintf(stderr, "story: the driver's log (%zu lines):\n", lines.size());
  for (const tovpro::LogLine &line : lines) {
    std::string text = line.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::fprintf(stderr, "  [%d] %s\n", line.level, text.c_str());
  }
}

int Story(const std::string &port, int instanceNumber) {
  const std::string library = ProgramFolder() + "\\DIZUVOR9.dll";
  HMODULE module = LoadLibraryA(library.c_str());
  if (module == nullptr) {
    Fail("cannot load " + library + " (error " + std::to_string(GetLastError()) + ")");
    return 1;
  }
  auto ezoMain = reinterpret_cast<EzoMainFunction>(
      reinterpret_cast<void *>(GetProcAddress(module, "EzoMain")));
  if (ezoMain == nullptr) {
    Fail(library + " has no export EzoMain");
    return 1;
  }

  Host host(ezoMain, instanceNumber);
  DriverInfo info{};
  if (host.Request(REQ_DRIVER_INFO, &info) != RESULT_DONE || info.instanceSize == 0) {
    Fail("REQ_DRIVER_INFO gave no instance size");
    return 1;
  }
  host.Allocate(info.instanceSize);
  Note("driver '" + std::string(info.displayName) + "', instance block of " +
       std::to_string(info.instanceSize) + " bytes");

  char name[32];
  std::snprintf(name, sizeof name, "ruzEV9%02d.INT", instanceNumber);
  std::ofstream(name) << kInitFile;
  std::snprintf(name, sizeof name, "Config%02d.INT", instanceNumber);
  std::ofstream(name) << kConfigFile;

  const int threadsBefore = ThreadCount();
  PortConfig config{};
  std::memcpy(config.portName, port.c_str(), port.size());
  config.enable = 1;
  config.readTimeout = info.readTimeout;
  config.lineParams = LineParams{2400, 7, 2, 2};  // 7 data bits, two stop bits, even parity
  int result = host.Request(REQ_COLD_START, &config);
  if (result != RESULT_DONE) {
    Fail("cold start on " + port + " answered " + std::to_string(result));
    host.Request(REQ_SHUTDOWN, nullptr);
    return 1;
  }
  const int threadsRunning = ThreadCount();
  Note("cold start of instance " + std::to_string(instanceNumber) + " on " + port + ": threads " +
       std::to_string(threadsBefore) + " -> " + std::to_string(threadsRunning));
  // The count must see the instance's three threads, or its return to the
  // count before proves nothing.
  if (threadsBefore < 1 || threadsRunning < threadsBefore + 3) {
    Fail("the thread count did not rise by the instance's three threads");
  }

  // 0021234 has the form of a sensor address, but its first three digits name
  // a declared station, and the station's form is tried first.
  int32_t sensorKind = -1, bitKind = -1, askKind = -1, commandKind = -1;
  const uint32_t sensor = host.Declare("0021234", 0, &sensorKind);
  const uint32_t bits = host.Declare("W0025678ZoneM", 0, &bitKind);
  const uint32_t ask = host.Declare("W0020000CmdC", 0, &askKind);
  const uint32_t command = host.Declare("Z0020000CmdC", 0, &commandKind);
  if (sensorKind != KIND_STATION || bitKind != KIND_BIT || askKind != KIND_COMMAND ||
      commandKind != KIND_COMMAND) {
    Fail("the gates' kinds are " + std::to_string(sensorKind) + ", " + std::to_string(bitKind) +
         ", " + std::to_string(askKind) + ", " + std::to_string(commandKind));
  }

  for (int bit : {0, 1}) {
    result = ask == 0 ? RESULT_FAILED : WriteCommandBit(host, "W0020000CmdC", askKind, bit);
    if (result != RESULT_DONE) {
      Fail("writing bit " + std::to_string(bit) + " to command gate W0020000CmdC answered " +
           std::to_string(result));
    }
  }
  Note("asked station 002 for its W states through command gate W0020000CmdC");

  const Clock::time_point deadline = Clock::now() + kGateWait;  // once the request went out
  double value = 0;
  if (sensor == 0 || !AwaitGate(sensor, 2.0, deadline, &value)) {
    Fail("sensor gate 0021234 did not become 2 (alarm); it holds " + std::to_string(value));
  } else {
    Note("alarm telegram reached sensor gate 0021234: 2");
  }
  if (bits == 0 || !AwaitGate(bits, 9.0, deadline, &value)) {
    Fail("bit gate W0025678ZoneM did not become 9 (bits 0 and 3); it holds " +
         std::to_string(value));
  } else {
    Note("message telegram reached bit gate W0025678ZoneM: 9");
  }

  result = command == 0 ? RESULT_FAILED : WriteCommandBit(host, "Z0020000CmdC", commandKind, 2);
  if (result != RESULT_DONE) {
    Fail("writing bit 2 to command gate Z0020000CmdC answered " + std::to_string(result));
  } else {
    Note("command gate Z0020000CmdC written: the gateway acknowledged its text");
  }

  result = host.Request(REQ_SHUTDOWN, nullptr);
  if (result != RESULT_DONE) Fail("REQ_SHUTDOWN answered " + std::to_string(result));
  const Clock::time_point threadsDeadline = Clock::now() + kThreadEndWait;
  int threadsAfter = ThreadCount();
  while (threadsAfter > threadsBefore && Clock::now() < threadsDeadline) {
    std::this_thread::sleep_for(kLook);
    threadsAfter = ThreadCount();
  }
  Note("after shutdown: threads " + std::to_string(threadsAfter));
  if (threadsAfter > threadsBefore) {
    Fail(std::to_string(threadsAfter - threadsBefore) + " thread(s) still running " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kThreadEndWait).count()) +
         " s after shutdown");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string port;
  int instanceNumber = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = argv[++i];
    } else if (arg == "--instance" && i + 1 < argc) {
      instanceNumber = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: story_host.exe --port COMn [--instance NN]\n");
      return 2;
    }
  }
  if (port.empty() || port.size() > 11 || instanceNumber < 1 || instanceNumber > 99) {
    std::fprintf(stderr, "story: needs --port (1 to 11 characters) and an instance 1 to 99\n");
    return 2;
  }
  tovpro::LogToCapture();
  int status = 0;
  {
    WorkFolder folder;
    if (!folder.Enter()) {
      Fail("cannot make a temporary folder to work in");
      return 1;
    }
    status = Story(port, instanceNumber);
  }
  if (status != 0) PrintDriverLog();
  std::printf("story: %s\n", status == 0 ? "every check held" : "FAILED");
  return status;
}
