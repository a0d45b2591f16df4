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
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dizuvor9.h"
#include "ezohost_check.h"
#include "options.h"
#include "session.h"

namespace {

#if defined(_WIN32)
// The library's file name when --library is not given; DefaultLibraryPath joins it to this
// program's directory, and the usage text shows it.
#define EZOHOST_LIBRARY "DIZUVOR9.dll"
// The --port lines of the usage text, joined into kUsage by string-literal concatenation so each
// platform shows its own port naming.
#define EZOHOST_PORTS                                                        \
  "  --port NAME      its serial port: a Windows device name such as COM6\n" \
  "                   (at most 11 characters); 2400 baud 7E2\n"
#else
#define EZOHOST_LIBRARY "libDIZUVOR9.so"
#define EZOHOST_PORTS                                                            \
  "  --port NAME      its serial port: an absolute path or a name under /dev/\n" \
  "                   (at most 11 characters); 2400 baud 7E2\n"
#endif

// The full help text: printed to standard output on --help, and to standard error after a parse
// error; the EZOHOST_ macros are joined into it at compile time.
const char kUsage[] =
    "usage: ezohost [--library PATH] [--info] [--hex]\n"
    "       ezohost [--library PATH] [--duration SECONDS] [--config-dir DIR]\n"
    "               [--instance NN] --port NAME [--gate ADDRESS[:TYPE]]...\n"
    "               [--instance NN --port NAME [--gate ...]]...\n"
    "               [--gates FILE]... [--no-default-gates] [--commands FILE]\n"
    "               [--plain] [--trace FILE] [--times]\n"
    "       ezohost --simulate [SCENARIO] [--gateway PATH] [--gateway-option ARG]...\n"
    "               [other run options]\n"
    "       ezohost --check DIR [--instance NN]\n"
    "\n"
    "Loads the TARVO 9 driver library as a host runtime does. By default asks\n"
    "it for its description (REQ_DRIVER_INFO): display name, banner, instance\n"
    "size and default line. With a port (or --simulate) it runs: cold-starts\n"
    "each instance on its port, declares its gates, shows every gate change,\n"
    "the line state, the driver's log and the results of commands, and at the\n"
    "end shuts every instance down and prints a summary.\n"
    "\n"
    "  --library PATH   the driver library to load (default: " EZOHOST_LIBRARY
    "\n"
    "                   beside this program)\n"
    "  --info           print the driver's description (the default action)\n"
    "  --hex            also dump the banner's bytes in hexadecimal\n"
    "  --duration SECONDS  end the run after this long (1 to 86400; --run is the\n"
    "                   same). Without it the run ends on Ctrl-C, 'quit' or the\n"
    "                   end of the input (once the timed commands have run);\n"
    "                   with it, only on Ctrl-C or 'quit'\n" EZOHOST_PORTS
    "  --instance NN    an instance number (0 to 255, default 1); repeatable.\n"
    "                   Pairing: --port and --gate belong to the nearest\n"
    "                   --instance before them, those before the first --instance\n"
    "                   to the first; every instance needs its own --port\n"
    "  --config-dir DIR where ruzEV9NN.INT, ConfigNN.INT and gatesNN.txt are\n"
    "                   (default: the current directory; with --simulate the\n"
    "                   scenario's directory). The cold start reads them there\n"
    "  --gate ADDR[:T]  declare a gate (host type T, default 0); repeatable\n"
    "  --gates FILE     declare the gates of FILE: an address and an optional\n"
    "                   host gate type a line, '#' comments. Without --gates,\n"
    "                   gatesNN.txt of the configuration directory if it exists\n"
    "  --no-default-gates  leave out COMM, CBUS, TIME and the init file's\n"
    "                   stations, declared by default\n"
    "  --commands FILE  timed commands: '<ms> <command>' a line, run that many ms\n"
    "                   after the start\n"
    "  --plain          one line per change on standard output, even on a\n"
    "                   terminal (where the live view is the default)\n"
    "  --simulate [SCENARIO]  (Linux) run ezogateway --pty [--scenario SCENARIO]\n"
    "                   as a child and the instance on its line; the scenario's\n"
    "                   'host <ms> <command>' lines are ezohost's timed commands\n"
    "  --gateway PATH   the gateway program for --simulate (default: ezogateway\n"
    "                   beside this program)\n"
    "  --gateway-option ARG  with --simulate, one more argument for the gateway\n"
    "                   (e.g. --frames); repeatable\n"
    "  --check DIR      read ruzEV9NN.INT and ConfigNN.INT from DIR with the\n"
    "                   driver's own readers, as a cold start would (no port,\n"
    "                   no library), and print what they store and log, every\n"
    "                   line refused or ignored (file:line, reason), warnings\n"
    "                   and the section names gate addresses may end in.\n"
    "                   Exit status 0 clean, 1 a line refused, 2 a file missing\n"
    "  --times          with each gate put, a line 'gate ADDR <- V at T': the\n"
    "                   system clock's time (microseconds since 1970) of the put\n"
    "  --trace FILE     write every frame the driver reads and writes on its\n"
    "                   serial port to FILE ('-': into the view), one line\n"
    "                   each: seconds since the first byte, in (read) or out\n"
    "                   (written), the frame decoded (ENQ, ACK, NAK, EOT,\n"
    "                   LinkReset, a telegram's text with its block check right\n"
    "                   or wrong, cut frames and stray bytes in hex)\n"
    "  --help           this text\n"
    "\n"
    "Commands, typed while it runs (an 'NN:' prefix picks an instance):\n"
    "  write TIME <12 digits>, write <command gate> <bits>, read COMM, purge,\n"
    "  close, open, change <port> [B:D:P:S], quit, help. Each prints its result:\n"
    "  0 done, 1 not supported, not applicable or rejected, 2 failed.\n"
    "\n"
    "The summary: telegrams read (right block check) and written, line losses\n"
    "(COMM, read once a second, going from up to down), the longest time without\n"
    "a byte from the line, and the CPU time of the driver: on Linux the user and\n"
    "system time of the threads the driver started (up to the shutdown), on\n"
    "Windows that of the whole process.\n"
    "Exit status: 0 a clean run, 1 a cold start failed or a driver thread did\n"
    "not end, 2 a wrong option or file.\n";

// The banner is drawn in code page 437; show its box and shade characters as
// UTF-8 so a terminal draws them.
std::string BannerForTerminal(const char *banner) {
  // One mapping from a code page byte to the UTF-8 text a terminal draws for it.
  struct Glyph {
    unsigned char code;
    const char *utf8;
  };
  // Searched by a linear scan for each banner byte; a byte not listed here is kept only when it is
  // ASCII.
  static const Glyph kGlyphs[] = {
      {0xC9, "\u2554"}, {0xBB, "\u2557"}, {0xC8, "\u255A"}, {0xBC, "\u255D"}, {0xCD, "\u2550"},
      {0xBA, "\u2551"}, {0xDB, "\u2588"}, {0xB2, "\u2593"}, {0xB1, "\u2592"}, {0xB0, "\u2591"},
  };
  std::string out;
  // Walks the banner up to its terminating zero; the output can be longer than the input, because
  // each mapped glyph takes several UTF-8 bytes.
  for (const char *p = banner; *p != '\0'; ++p) {
    auto byte = static_cast<unsigned char>(*p);
    const char *glyph = nullptr;
    for (const Glyph &g : kGlyphs) {
      if (g.code == byte) glyph = g.utf8;
    }
    // Three cases per byte: a listed code becomes its glyph, an ASCII byte passes through as it
    // is, and any other high byte becomes '?', so no lone byte of 0x80 or above reaches the
    // terminal.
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

#if defined(_WIN32)
// The Windows version ignores argv[0] and asks the system for the running module's path, so the
// library is found beside the executable however the program was started.
std::string DefaultLibraryPath(const char *) {
  // The program's own path, whatever the command line called it.
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  // When GetModuleFileNameA fills the whole buffer, the path may be cut short, so it is dropped;
  // the empty path has no separator, and the directory becomes ".".
  std::string path(self, length < sizeof self ? length : 0);
  // Both separators count, e.g. C:\tools\ezohost.exe gives C:\tools\DIZUVOR9.dll.
  std::size_t slash = path.find_last_of("\\/");
  std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  return dir + "\\" EZOHOST_LIBRARY;
}

using Module = HMODULE;
// Returns the module or nullptr; on failure the reason is the system's error number, written as
// text.
Module LoadDriver(const std::string &path, std::string *error) {
  Module module = LoadLibraryA(path.c_str());
  if (module == nullptr) *error = "error " + std::to_string(GetLastError());
  return module;
}
// GetProcAddress's result is reinterpreted as the EzoMain signature; it is nullptr when the
// library has no such export.
EzoMainFunction FindEzoMain(Module module) {
  return reinterpret_cast<EzoMainFunction>(
      reinterpret_cast<void *>(GetProcAddress(module, "EzoMain")));
}
#else
// Takes the directory from argv[0] as it was typed: "./bin/ezohost" gives "./bin/libDIZUVOR9.so",
// while a bare name with no slash gives the current directory.
std::string DefaultLibraryPath(const char *argv0) {
  std::string self(argv0);
  std::size_t slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
  return dir + "/" EZOHOST_LIBRARY;
}

using Module = void *;
Module LoadDriver(const std::string &path, std::string *error) {
  // RTLD_NOW resolves every symbol the library needs at load time, so an unresolved one fails here
  // with dlerror's text rather than at a later call; RTLD_LOCAL keeps the library's symbols out of
  // the global namespace.
  Module module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) *error = dlerror();
  return module;
}
// dlsym's result is cast to the EzoMain function type; it is nullptr when there is no such export.
EzoMainFunction FindEzoMain(Module module) {
  return reinterpret_cast<EzoMainFunction>(dlsym(module, "EzoMain"));
}
#endif

}  // namespace

// Exit status: 2 for a wrong option, 1 when the library will not load, lacks EzoMain or fails the
// description request, and otherwise what the chosen action returns.
int main(int argc, char **argv) {
  ezohost::Options options;
  std::string error;
  // argv[0] is left out; ParseOptions sees only the arguments.
  if (!ezohost::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
    std::fprintf(stderr, "ezohost: %s\n\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (options.action == ezohost::Options::Action::kHelp) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // --check needs neither the library nor a port, so it returns before anything is loaded; it uses
  // the first instance's number, which is 1 when no --instance was given.
  if (options.action == ezohost::Options::Action::kCheck) {
    return ezohost::CheckConfiguration(options.checkDirectory, options.instances[0].number, stdout);
  }
#if defined(_WIN32)
  // Refused before the library loads, since --simulate has no Windows path in this program.
  if (options.simulate) {
    std::fprintf(stderr, "ezohost: --simulate is not on Windows (it runs ezogateway on a pty)\n");
    return 2;
  }
#endif
  // --library wins; otherwise the library is taken from beside this program.
  const std::string library =
      options.library.empty() ? DefaultLibraryPath(argv[0]) : options.library;
  const bool hex = options.hex;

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

  // A run hands the EzoMain pointer to the session; nothing in this file unloads the library
  // afterwards.
  if (options.action == ezohost::Options::Action::kRun) {
    return ezohost::RunSession(ezoMain, options, argv[0]);
  }

  DriverInfo info;
  // Both structs are zeroed, so every field the driver does not set reads as zero.
  std::memset(&info, 0, sizeof info);
  DriverRequest request;
  std::memset(&request, 0, sizeof request);
  // Only the opcode and params are set: the description request names no instance, so the instance
  // pointer and number stay zero.
  request.opcode = REQ_DRIVER_INFO;
  request.params = &info;
  int result = ezoMain(&request);
  // Any answer other than RESULT_DONE is a failure, and the number is printed exactly as the
  // driver gave it.
  if (result != RESULT_DONE) {
    std::fprintf(stderr, "ezohost: REQ_DRIVER_INFO answered %d\n", result);
    return 1;
  }

  std::printf("library       : %s\n", library.c_str());
  std::printf("display name  : %s\n", info.displayName);
  std::printf("driver code   : %d\n", info.driverCode);
  std::printf("instance size : %u bytes\n", info.instanceSize);
  // The read time-out is stored in tens of milliseconds: the format prints the value followed by a
  // literal 0, so 25 shows as "250 ms".
  std::printf(
      "default line  : read time-out %u0 ms, %u baud, %u data bits, stop code %u, parity code %u\n",
      info.readTimeout, info.lineParams.baudRate, info.lineParams.dataBits,
      info.lineParams.stopBits, info.lineParams.parity);
  // The byte count is of the banner as stored, before BannerForTerminal widens its mapped
  // characters to UTF-8.
  std::printf("banner (%zu bytes):%s", std::strlen(info.banner),
              BannerForTerminal(info.banner).c_str());
  if (hex) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(info.banner);
    // Dumps the raw bytes, not the converted text, 21 to a line: i % 21 == 20 ends a line after
    // bytes 20, 41 and so on, and every other byte is followed by a space.
    for (std::size_t i = 0; bytes[i] != 0; ++i) {
      std::printf("%02X%c", bytes[i], (i % 21 == 20) ? '\n' : ' ');
    }
    std::printf("\n");
  }
  return 0;
}
