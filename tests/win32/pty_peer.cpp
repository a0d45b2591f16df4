// The far end of a Windows program's serial port under wine (a native Linux
// program).
//
//   pty_peer [--port comN] [--] program.exe [arguments...]
//
// Makes a pty pair, links $WINEPREFIX/dosdevices/comN (com5 unless told) to
// the slave, and runs the program under wine ($TARVO_WINE, else "wine") with
// TARVO_TEST_PORT=COMN in its environment and pipes on its standard input and
// output. Every output line of the program that starts with "@peer " is a
// request, answered with one line on the program's input; every other line
// is passed through. The exit status is the program's.
//
// Requests (bytes in hex, two digits each, separated by spaces):
//   write HEX...        the master writes the bytes                  -> ok
//   write-after MS HEX  as write, MS ms from now, answered at once  -> ok
//   fill N              the master writes N bytes 00 01 ... ff 00 .. -> ok
//   read N MS           up to N bytes that arrive within MS ms       -> ok HEX...
//   drain               throws away what waits on the master, and    -> ok N
//                       the writes still to come
//   termios             the line as the Linux side sees it           -> ok key=value...
//                       (speed=2400 csize=8 parenb=0 parodd=0 cstopb=1 ...)
//   hangup              closes the master                            -> ok
//   reopen              a new pty pair behind the same link          -> ok
// Anything else is answered "error".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
  Clock::time_point at;
  std::vector<unsigned char> bytes;
};

int master = -1;
std::string linkPath;
std::vector<Pending> pending;

bool OpenPty() {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
  // The far end is raw: what the port sends arrives byte for byte.
  termios tio{};
  tcgetattr(master, &tio);
  cfmakeraw(&tio);
  tcsetattr(master, TCSANOW, &tio);
  const char *slave = ptsname(master);
  if (slave == nullptr) return false;
  unlink(linkPath.c_str());
  return symlink(slave, linkPath.c_str()) == 0;
}

std::string Hex(const unsigned char *bytes, size_t count) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    if (!out.empty()) out += ' ';
    out += two;
  }
  return out;
}

bool ParseHex(std::istringstream &in, std::vector<unsigned char> *bytes) {
  std::string word;
  while (in >> word) {
    char *end = nullptr;
    unsigned long value = std::strtoul(word.c_str(), &end, 16);
    if (*end != '\0' || value > 0xFF) return false;
    bytes->push_back(static_cast<unsigned char>(value));
  }
  return true;
}

bool WriteAll(const std::vector<unsigned char> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = write(master, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      pollfd fd{master, POLLOUT, 0};
      poll(&fd, 1, 100);
      continue;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

std::string ReadUpTo(size_t count, int ms) {
  std::vector<unsigned char> got;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < count) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) break;
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, left) <= 0) break;
    unsigned char buffer[4096];
    ssize_t n = read(master, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return Hex(got.data(), got.size());
}

// The speed in bits per second, 0 for one outside the table.
unsigned long Baud(speed_t code) {
  static const struct {
    speed_t code;
    unsigned long baud;
  } kSpeeds[] = {{B300, 300},     {B1200, 1200},   {B2400, 2400},   {B4800, 4800},    {B9600, 9600},
                 {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
  for (const auto &speed : kSpeeds) {
    if (speed.code == code) return speed.baud;
  }
  return 0;
}

std::string Termios() {
  termios tio{};
  if (tcgetattr(master, &tio) != 0) return "error";
  int size = 8;
  switch (tio.c_cflag & CSIZE) {
    case CS5:
      size = 5;
      break;
    case CS6:
      size = 6;
      break;
    case CS7:
      size = 7;
      break;
    default:
      break;
  }
  std::ostringstream out;
  out << "ok speed=" << Baud(cfgetospeed(&tio)) << " csize=" << size
      << " parenb=" << ((tio.c_cflag & PARENB) != 0) << " parodd=" << ((tio.c_cflag & PARODD) != 0)
      << " cstopb=" << ((tio.c_cflag & CSTOPB) != 0)
      << " crtscts=" << ((tio.c_cflag & CRTSCTS) != 0) << " ixon=" << ((tio.c_iflag & IXON) != 0)
      << " ixoff=" << ((tio.c_iflag & IXOFF) != 0) << " icrnl=" << ((tio.c_iflag & ICRNL) != 0)
      << " istrip=" << ((tio.c_iflag & ISTRIP) != 0) << " opost=" << ((tio.c_oflag & OPOST) != 0)
      << " icanon=" << ((tio.c_lflag & ICANON) != 0) << " echo=" << ((tio.c_lflag & ECHO) != 0)
      << " isig=" << ((tio.c_lflag & ISIG) != 0);
  return out.str();
}

std::string Serve(const std::string &request) {
  std::istringstream in(request);
  std::string verb;
  in >> verb;
  if (verb == "write" || verb == "write-after") {
    int after = 0;
    if (verb == "write-after" && !(in >> after)) return "error";
    std::vector<unsigned char> bytes;
    if (!ParseHex(in, &bytes)) return "error";
    if (after > 0) {
      pending.push_back({Clock::now() + std::chrono::milliseconds(after), bytes});
      return "ok";
    }
    return WriteAll(bytes) ? "ok" : "error";
  }
  if (verb == "fill") {
    size_t count = 0;
    if (!(in >> count)) return "error";
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(i);
    return WriteAll(bytes) ? "ok" : "error";
  }
  if (verb == "read") {
    size_t count = 0;
    int ms = 0;
    if (!(in >> count >> ms)) return "error";
    std::string hex = ReadUpTo(count, ms);
    return hex.empty() ? "ok" : "ok " + hex;
  }
  if (verb == "drain") {
    pending.clear();
    size_t total = 0;
    unsigned char buffer[4096];
    for (;;) {
      pollfd fd{master, POLLIN, 0};
      if (poll(&fd, 1, 0) <= 0) break;
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    return "ok " + std::to_string(total);
  }
  if (verb == "termios") return Termios();
  if (verb == "hangup") {
    if (master >= 0) close(master);
    master = -1;
    pending.clear();
    return "ok";
  }
  if (verb == "reopen") {
    if (master >= 0) close(master);
    pending.clear();
    return OpenPty() ? "ok" : "error";
  }
  return "error";
}

void WriteDue() {
  const Clock::time_point now = Clock::now();
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->at <= now) {
      WriteAll(it->bytes);
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
}

int MsToNextWrite() {
  int ms = 100;
  for (const Pending &write : pending) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(write.at - Clock::now()).count();
    if (left < ms) ms = left < 0 ? 0 : static_cast<int>(left);
  }
  return ms;
}

const char kUsage[] =
    "usage: pty_peer [--port comN] [--] program.exe [arguments...]\n"
    "Runs a Windows test program under wine with a COM port (default com5) that\n"
    "is one end of a pty pair: links WINEPREFIX/dosdevices/comN to the pty and\n"
    "serves the far end through the program's standard input and output.\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string port = "com5";
  int first = 1;
  while (first < argc && argv[first][0] == '-') {
    std::string option = argv[first];
    if (option == "--") {
      ++first;
      break;
    }
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--port" && first + 1 < argc) {
      port = argv[first + 1];
      first += 2;
      continue;
    }
    return Usage();
  }
  if (first >= argc) return Usage();
  for (char &c : port) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const char *prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr || prefix[0] == '\0') {
    std::fprintf(stderr, "pty_peer: WINEPREFIX must name the wine prefix to use\n");
    return 2;
  }
  const char *wine = std::getenv("TARVO_WINE");
  if (wine == nullptr || wine[0] == '\0') wine = "wine";
  const std::string devices = std::string(prefix) + "/dosdevices";
  struct stat info {};
  if (stat(devices.c_str(), &info) != 0) {
    // A fresh prefix: let wine make it before the link goes in.
    std::string boot = std::string(wine) + " wineboot -i >/dev/null 2>&1";
    if (std::system(boot.c_str()) != 0 || stat(devices.c_str(), &info) != 0) {
      std::fprintf(stderr, "pty_peer: cannot make the wine prefix %s\n", prefix);
      return 2;
    }
  }
  // A wine server started by the program would inherit its output pipe and
  // keep it open (and write into it) after the program ended; one started
  // here, detached, serves the program instead. When one runs already this
  // does nothing.
  const char *server = std::getenv("TARVO_WINESERVER");
  std::string start = std::string(server != nullptr && server[0] != '\0' ? server : "wineserver") +
                      " -p5 </dev/null >/dev/null 2>&1";
  [[maybe_unused]] int started = std::system(start.c_str());
  linkPath = devices + "/" + port;
  if (!OpenPty()) {
    std::fprintf(stderr, "pty_peer: cannot make the pty pair or link %s\n", linkPath.c_str());
    return 2;
  }
  std::string upper = port;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  setenv("TARVO_TEST_PORT", upper.c_str(), 1);
  signal(SIGPIPE, SIG_IGN);

  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  std::vector<char *> args;
  args.push_back(const_cast<char *>(wine));
  for (int i = first; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, wine, &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "pty_peer: cannot start %s\n", wine);
    return 2;
  }
  close(toChild[0]);
  close(fromChild[1]);
  fcntl(fromChild[0], F_SETFL, O_NONBLOCK);

  // The wine server may keep the output pipe open after the program ended,
  // so the end is the program's exit, not the end of the pipe.
  std::string line;
  int status = 0;
  bool exited = false;
  bool ended = false;
  while (!exited) {
    if (ended) {
      // Nothing more can come: wait for the program itself.
      exited = waitpid(child, &status, 0) == child;
      break;
    }
    pollfd fd{fromChild[0], POLLIN, 0};
    poll(&fd, 1, MsToNextWrite());
    WriteDue();
    exited = waitpid(child, &status, WNOHANG) == child;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fromChild[0], buffer, sizeof buffer)) != 0) {
      if (n < 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        char c = buffer[i];
        if (c == '\r') continue;
        if (c != '\n') {
          line += c;
          continue;
        }
        if (line.rfind("@peer ", 0) == 0) {
          std::string reply = Serve(line.substr(6)) + "\n";
          if (write(toChild[1], reply.data(), reply.size()) < 0) break;
        } else {
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fputc('\n', stdout);
          std::fflush(stdout);
        }
        line.clear();
      }
    }
    if (n == 0) ended = true;
  }
  if (!line.empty()) std::printf("%s\n", line.c_str());
  unlink(linkPath.c_str());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
