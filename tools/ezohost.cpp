// ezohost: plays the host runtime for the driver library. It loads the
// library as a host would (by file name, through the one export EzoMain) and
// makes requests of it.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dizuvor9.h"

namespace {

// Printed to stdout for --help and appended to the stderr message after an unknown argument.
const char kUsage[] =
    "usage: ezohost [--library PATH] [--info] [--hex]\n"
    "\n"
    "Loads the TARVO 9 driver library and asks it for its description\n"
    "(REQ_DRIVER_INFO): display name, banner, instance size and default line.\n"
    "\n"
    "  --library PATH  the driver library to load (default: libDIZUVOR9.so\n"
    "                  beside this program)\n"
    "  --info          print the driver's description (the default action)\n"
    "  --hex           also dump the banner's bytes in hexadecimal\n"
    "  --help          this text\n";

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
  // Built byte by byte up to the terminator; an empty banner gives an empty string.
  std::string out;
  for (const char *p = banner; *p != '\0'; ++p) {
    auto byte = static_cast<unsigned char>(*p);
    const char *glyph = nullptr;
    // A linear scan of the whole table for each byte; no two entries share a code, so at most one
    // matches.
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

// Cuts argv[0] at its last slash: "tools/ezohost" gives "tools/libDIZUVOR9.so", while a bare
// "ezohost" gives "./libDIZUVOR9.so" in the current directory.
std::string DefaultLibraryPath(const char *argv0) {
  std::string self(argv0);
  std::size_t slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
  return dir + "/libDIZUVOR9.so";
}

}  // namespace

// Exits 0 after printing the description or the help, 2 for a bad argument, and 1 when the library
// will not load, lacks EzoMain or does not answer RESULT_DONE.
int main(int argc, char **argv) {
  std::string library = DefaultLibraryPath(argv[0]);
  bool hex = false;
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
    } else {
      std::fprintf(stderr, "ezohost: unknown argument '%s'\n\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  // RTLD_NOW resolves every symbol at load time, so a library with an unresolvable symbol fails
  // here with dlerror's text rather than at the first call.
  void *module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "ezohost: cannot load driver library '%s': %s\n", library.c_str(),
                 dlerror());
    return 1;
  }
  auto ezoMain = reinterpret_cast<EzoMainFunction>(dlsym(module, "EzoMain"));
  if (ezoMain == nullptr) {
    std::fprintf(stderr, "ezohost: '%s' has no export EzoMain\n", library.c_str());
    return 1;
  }

  // Both records start zeroed so any field the library leaves unset reads as zero or as an empty
  // string.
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
  // The "%u0" appends a literal zero, so the time-out is counted in tens of milliseconds:
  // readTimeout 50 prints "500 ms".
  std::printf(
      "default line  : read time-out %u0 ms, %u baud, %u data bits, stop code %u, parity code %u\n",
      info.readTimeout, info.lineParams.baudRate, info.lineParams.dataBits,
      info.lineParams.stopBits, info.lineParams.parity);
  std::printf("banner (%zu bytes):%s", std::strlen(info.banner),
              BannerForTerminal(info.banner).c_str());
  if (hex) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(info.banner);
    // Dumps bytes up to the banner's terminating NUL, 21 to a line: a newline follows indices 20,
    // 41 and so on, so 25 bytes give a row of 21 and a row of 4.
    for (std::size_t i = 0; bytes[i] != 0; ++i) {
      std::printf("%02X%c", bytes[i], (i % 21 == 20) ? '\n' : ' ');
    }
    std::printf("\n");
  }
  return 0;
}
