// ezohost: plays the host runtime for the driver library. It loads the
// library as a host would (by file name, through the one export EzoMain) and
// makes requests of it. The same program builds for Linux (libDIZUVOR9.so,
// dlopen) and for Windows (DIZUVOR9.dll, LoadLibraryA).
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "dizuvor9.h"
#include "ezohost_check.h"
#include "host_trace.h"
#include "tovpro.h"

namespace {

#if defined(_WIN32)
#define EZOHOST_LIBRARY "DIZUVOR9.dll"
#define EZOHOST_PORTS                                                        \
  "  --port NAME      its serial port: a Windows device name such as COM6\n" \
  "                   (at most 11 characters); 2400 baud 7E2\n"
#else
#define EZOHOST_LIBRARY "libDIZUVOR9.so"
#define EZOHOST_PORTS                                                            \
  "  --port NAME      its serial port: an absolute path or a name under /dev/\n" \
  "                   (at most 11 characters); 2400 baud 7E2\n"
#endif

const char kUsage[] =
    "usage: ezohost [--library PATH] [--info] [--hex]\n"
    "       ezohost [--library PATH] --run SECONDS --port NAME [--instance NN]\n"
    "               [--gate ADDRESS[:TYPE]]... [--trace FILE]\n"
    "       ezohost --check DIR [--instance NN]\n"
    "\n"
    "Loads the TARVO 9 driver library as a host runtime does. By default asks\n"
    "it for its description (REQ_DRIVER_INFO): display name, banner, instance\n"
    "size and default line. With --run, cold-starts one instance on a serial\n"
    "port (files ruzEV9NN.INT and ConfigNN.INT from the current directory),\n"
    "declares the gates, runs for the given seconds printing the driver's log\n"
    "and gate changes, shuts down and reports the CPU time the process used.\n"
    "\n"
    "  --library PATH   the driver library to load (default: " EZOHOST_LIBRARY
    "\n"
    "                   beside this program)\n"
    "  --info           print the driver's description (the default action)\n"
    "  --hex            also dump the banner's bytes in hexadecimal\n"
    "  --run SECONDS    run an instance for this long (1 to 86400)\n" EZOHOST_PORTS
    "  --instance NN    the instance number (default 1)\n"
    "  --gate ADDR[:T]  declare a gate (host type T, default 0); repeatable\n"
    "  --check DIR      read ruzEV9NN.INT and ConfigNN.INT from DIR with the\n"
    "                   driver's own readers, as a cold start would (no port,\n"
    "                   no library), and print what they store and log, every\n"
    "                   line refused or ignored (file:line, reason), warnings\n"
    "                   and the section names gate addresses may end in.\n"
    "                   Exit status 0 clean, 1 a line refused, 2 a file missing\n"
    "  --times          with each gate change, the system clock's time (in\n"
    "                   microseconds since 1970) at which the driver put it\n"
    "  --trace FILE     write every frame the driver reads and writes on its\n"
    "                   serial port to FILE ('-': standard output), one line\n"
    "                   each: seconds since the first byte, in (read) or out\n"
    "                   (written), the frame decoded (ENQ, ACK, NAK, EOT,\n"
    "                   LinkReset, a telegram's text with its block check right\n"
    "                   or wrong, cut frames and stray bytes in hex)\n"
    "  --help           this text\n";

// The banner is drawn in code page 437; show its box and shade characters as
// UTF-8 so a terminal draws them.
std::string BannerForTerminal(const char *banner) {
  struct Glyph {
    unsigned char code;
    const char *utf8;
  };
  static const Glyph kGlyphs[] = {
      {0xC9, "\u2554"}, {0xBB, "\u2557"}, {0xC8, "\u255A"}, {0xBC, "\u255D"}, {0xCD, "\u2550"},
      {0xBA, "\u2551"}, {0xDB, "\u2588"}, {0xB2, "\u2593"}, {0xB1, "\u2592"}, {0xB0, "\u2591"},
  };
  std::string out;
  for (const char *p = banner; *p != '\0'; ++p) {
    auto byte = static_cast<unsigned char>(*p);
    const char *glyph = nullptr;
    for (const Glyph &g : kGlyphs) {
      if (g.code == byte) glyph = g.utf8;
    }
    if (glyph != nullptr) {
      out += glyph;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else {
      out += '?';
    }
  }
  return out;
}

// The system clock in microseconds since 1970: the same clock on both sides
// of a line between a Linux program and a Windows one under wine.
#if defined(_WIN32)
long long WallMicroseconds() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const long long ticks = static_cast<long long>(
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return (ticks - 116444736000000000LL) / 10;  // 100 ns units since 1601
}
#else
long long WallMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
}
#endif

#if defined(_WIN32)
std::string DefaultLibraryPath(const char *) {
  // The program's own path, whatever the command line called it.
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, length < sizeof self ? length : 0);
  std::size_t slash = path.find_last_of("\\/");
  std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  return dir + "\\" EZOHOST_LIBRARY;
}

double CpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
  auto seconds = [](const FILETIME &t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime) /
           1e7;  // 100 ns units
  };
  return seconds(kernel) + seconds(user);
}

void SleepOneSecond() {
  Sleep(1000);
}

using Module = HMODULE;
Module LoadDriver(const std::string &path, std::string *error) {
  Module module = LoadLibraryA(path.c_str());
  if (module == nullptr) *error = "error " + std::to_string(GetLastError());
  return module;
}
EzoMainFunction FindEzoMain(Module module) {
  return reinterpret_cast<EzoMainFunction>(
      reinterpret_cast<void *>(GetProcAddress(module, "EzoMain")));
}
#else
std::string DefaultLibraryPath(const char *argv0) {
  std::string self(argv0);
  std::size_t slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
  return dir + "/" EZOHOST_LIBRARY;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void SleepOneSecond() {
  sleep(1);
}

using Module = void *;
Module LoadDriver(const std::string &path, std::string *error) {
  Module module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) *error = dlerror();
  return module;
}
EzoMainFunction FindEzoMain(Module module) {
  return reinterpret_cast<EzoMainFunction>(dlsym(module, "EzoMain"));
}
#endif

struct RunOptions {
  long seconds = 0;
  std::string port;
  int instanceNumber = 1;
  std::vector<std::pair<std::string, int>> gates;
  bool times = false;
  std::string trace;
};

int Run(EzoMainFunction ezoMain, const RunOptions &options) {
  DriverInfo info{};
  DriverRequest request{};
  request.opcode = REQ_DRIVER_INFO;
  request.params = &info;
  if (ezoMain(&request) != RESULT_DONE) return 1;
  std::vector<unsigned char> block(info.instanceSize);
  auto call = [&](uint32_t opcode, void *params) {
    DriverRequest r{};
    r.instance = block.data();
    r.opcode = opcode;
    r.instanceNumber = options.instanceNumber;
    r.params = params;
    return ezoMain(&r);
  };

  PortConfig config{};
  std::memcpy(config.portName, options.port.c_str(), options.port.size());
  config.enable = 1;
  config.readTimeout = info.readTimeout;
  config.lineParams = info.lineParams;
  int result = call(REQ_COLD_START, &config);
  std::printf("cold start on %s -> %d\n", options.port.c_str(), result);
  if (result != RESULT_DONE) {
    call(REQ_SHUTDOWN, nullptr);
    return 1;
  }
  std::vector<std::string> names(1);
  for (const auto &gate : options.gates) {
    uint32_t id = tovpro::DeclareGate(options.instanceNumber, gate.first, gate.second);
    if (names.size() <= id) names.resize(id + 1);
    names[id] = gate.first;
    GateDefinition definition{};
    definition.addressString = gate.first.c_str();
    definition.gateId = id;
    definition.gateType = gate.second;
    std::printf("declare %s -> %d\n", gate.first.c_str(), call(REQ_DECLARE_GATE, &definition));
  }
  std::fflush(stdout);
  // The hook runs on the driver's thread as it puts a value: keep the time
  // only, and print it with the change in the loop below.
  struct TimedPut {
    long long at;
    uint32_t gateId;
    double value;
  };
  std::mutex timesLock;
  std::vector<TimedPut> timedPuts;
  if (options.times) {
    tovpro::SetPutGateHook([&](uint32_t gateId, double value) {
      const long long at = WallMicroseconds();
      std::lock_guard<std::mutex> lock(timesLock);
      timedPuts.push_back(TimedPut{at, gateId, value});
    });
  }
  const double cpuBefore = CpuSeconds();
  std::size_t shown = tovpro::GateWrites().size();
  for (long second = 0; second < options.seconds; ++second) {
    SleepOneSecond();
    if (options.times) {
      std::lock_guard<std::mutex> lock(timesLock);
      for (const TimedPut &put : timedPuts) {
        std::printf("gate %s <- %.0f at %lld\n",
                    put.gateId < names.size() ? names[put.gateId].c_str() : "?", put.value, put.at);
      }
      timedPuts.clear();
    } else {
      std::vector<tovpro::GateWrite> writes = tovpro::GateWrites();
      for (; shown < writes.size(); ++shown) {
        uint32_t id = writes[shown].gateId;
        std::printf("gate %s <- %.0f\n", id < names.size() ? names[id].c_str() : "?",
                    writes[shown].value);
      }
    }
    std::fflush(stdout);
  }
  const double cpu = CpuSeconds() - cpuBefore;
  tovpro::SetPutGateHook({});
  std::printf("shutdown -> %d\n", call(REQ_SHUTDOWN, nullptr));
  std::printf("CPU time while running: %.3f s in %ld s (%.3f%%)\n", cpu, options.seconds,
              100.0 * cpu / static_cast<double>(options.seconds));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string library = DefaultLibraryPath(argv[0]);
  bool hex = false;
  RunOptions run;
  const char *checkDirectory = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--library" && i + 1 < argc) {
      library = argv[++i];
    } else if (arg == "--info") {
      // the default action
    } else if (arg == "--hex") {
      hex = true;
    } else if (arg == "--run" && i + 1 < argc) {
      char *end = nullptr;
      run.seconds = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || run.seconds < 1 || run.seconds > 86400) {
        std::fprintf(stderr, "ezohost: --run takes 1 to 86400 seconds, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (arg == "--port" && i + 1 < argc) {
      run.port = argv[++i];
      if (run.port.empty() || run.port.size() > 11) {
        std::fprintf(stderr, "ezohost: port name '%s' must have 1 to 11 characters\n",
                     run.port.c_str());
        return 2;
      }
    } else if (arg == "--instance" && i + 1 < argc) {
      run.instanceNumber = std::atoi(argv[++i]);
    } else if (arg == "--check" && i + 1 < argc) {
      checkDirectory = argv[++i];
    } else if (arg == "--trace" && i + 1 < argc) {
      run.trace = argv[++i];
    } else if (arg == "--times") {
      run.times = true;
    } else if (arg == "--gate" && i + 1 < argc) {
      std::string gate = argv[++i];
      std::size_t colon = gate.rfind(':');
      int type = 0;
      if (colon != std::string::npos) {
        type = std::atoi(gate.c_str() + colon + 1);
        gate.resize(colon);
      }
      run.gates.emplace_back(gate, type);
    } else {
      std::fprintf(stderr, "ezohost: unknown argument '%s'\n\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  if (checkDirectory != nullptr) {
    if (run.instanceNumber < 0 || run.instanceNumber > 255) {
      std::fprintf(stderr, "ezohost: --instance takes 0 to 255\n");
      return 2;
    }
    return ezohost::CheckConfiguration(checkDirectory, run.instanceNumber, stdout);
  }

  std::string loadError;
  Module module = LoadDriver(library, &loadError);
  if (module == nullptr) {
    std::fprintf(stderr, "ezohost: cannot load driver library '%s': %s\n", library.c_str(),
                 loadError.c_str());
    return 1;
  }
  EzoMainFunction ezoMain = FindEzoMain(module);
  if (ezoMain == nullptr) {
    std::fprintf(stderr, "ezohost: '%s' has no export EzoMain\n", library.c_str());
    return 1;
  }

  if (run.seconds > 0) {
    if (run.port.empty()) {
      std::fprintf(stderr, "ezohost: --run needs --port\n");
      return 2;
    }
    std::string traceError;
    if (!run.trace.empty() && !tarvo::trace::StartHostTrace(run.trace, &traceError)) {
      std::fprintf(stderr, "ezohost: cannot write the trace to '%s': %s\n", run.trace.c_str(),
                   traceError.c_str());
      return 2;
    }
    tovpro::SetLogThreshold(32);
    return Run(ezoMain, run);
  }

  DriverInfo info;
  std::memset(&info, 0, sizeof info);
  DriverRequest request;
  std::memset(&request, 0, sizeof request);
  request.opcode = REQ_DRIVER_INFO;
  request.params = &info;
  int result = ezoMain(&request);
  if (result != RESULT_DONE) {
    std::fprintf(stderr, "ezohost: REQ_DRIVER_INFO answered %d\n", result);
    return 1;
  }

  std::printf("library       : %s\n", library.c_str());
  std::printf("display name  : %s\n", info.displayName);
  std::printf("driver code   : %d\n", info.driverCode);
  std::printf("instance size : %u bytes\n", info.instanceSize);
  std::printf(
      "default line  : read time-out %u0 ms, %u baud, %u data bits, stop code %u, parity code %u\n",
      info.readTimeout, info.lineParams.baudRate, info.lineParams.dataBits,
      info.lineParams.stopBits, info.lineParams.parity);
  std::printf("banner (%zu bytes):%s", std::strlen(info.banner),
              BannerForTerminal(info.banner).c_str());
  if (hex) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(info.banner);
    for (std::size_t i = 0; bytes[i] != 0; ++i) {
      std::printf("%02X%c", bytes[i], (i % 21 == 20) ? '\n' : ' ');
    }
    std::printf("\n");
  }
  return 0;
}
