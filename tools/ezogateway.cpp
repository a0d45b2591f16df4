// ezogateway: the gateway simulator on a real serial device, in real time.
// It prints every text the driver sends and the fate of every telegram the
// gateway sends, one line each, until it is interrupted.
//
// With --pty it makes its own line: two pseudo-terminal pairs joined by a
// relay, the gateway on one slave and the other slave's path printed for
// the driver. (A pty master cannot be opened again by name, so the gateway,
// which opens its device by name, sits on a slave of its own.)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "gateway.h"
#include "platform/platform.h"
#include "scenario.h"
#include "trace_decoder.h"

namespace {

// Printed for --help and after a wrong argument; the parsing in main must be kept in step with
// this text by hand.
const char kUsage[] =
    "usage: ezogateway (--port PATH | --pty) [--installation FILE] [--scenario FILE]\n"
    "                  [--station ADDR:CODE]... [--frames] [--counters] [--keepalive MS]\n"
    "                  [--retries N] [--retry-interval MS] [--line BAUD:BITS:PARITY:STOP]\n"
    "                  [--help]\n"
    "\n"
    "Plays the gateway on a serial line: acknowledges the driver's frames, answers\n"
    "its polls from the installation, sends the scenario's events and keeps the\n"
    "idle line alive.\n"
    "\n"
    "  --port PATH          the device to open (e.g. one end of a pty pair)\n"
    "  --pty                make a pty line and print 'PTY <path>' for the driver\n"
    "  --installation FILE  stations, sensors and zones with their states (below)\n"
    "  --scenario FILE      timed events, faults and answers (below); both files\n"
    "                       may hold both kinds of line\n"
    "  --station ADDR:CODE  poll-reply code of a station, e.g. 002:M533B\n"
    "                       ('-' for a station that does not answer; default N533B)\n"
    "  --frames             also print every frame in and out, decoded, with its\n"
    "                       time in seconds since start ('in': read by the gateway)\n"
    "  --counters           at the end, one line 'COUNTERS name=value ...': keep-alives,\n"
    "                       ACKs sent and dropped, NAKs sent, LinkResets received,\n"
    "                       bad frames, stray bytes and stray ACKs\n"
    "  --keepalive MS       LinkReset after MS idle milliseconds (default 1000, 0 off)\n"
    "  --retries N          tries of an ENQ or telegram that gets a NAK or no ACK\n"
    "                       before the telegram is reported undelivered (default 3)\n"
    "  --retry-interval MS  how long each try waits for its ACK before the next\n"
    "                       (default 4000); after a keep-alive a telegram also\n"
    "                       waits this long at most for the driver's LinkReset\n"
    "  --line B:D:P:S       line settings (default 2400:7:E:2; parity N, O or E)\n"
    "  --help               this text\n"
    "\n"
    "Installation, one entry a line (a word starting with '#' starts a comment):\n"
    "  station 002 A               station 002, panel type A (or C), state normal\n"
    "  station 003 C fault         ... in state normal, alarm, fault (or 1-3)\n"
    "  station 004 A silent        a station that never answers a poll\n"
    "  sensor 002 0001 alarm       a sensor's state: normal, alarm, fault (or 1-6)\n"
    "  zone 003 A100 M0001         a zone and the message code it reports (W\n"
    "                              telegrams; 'L003' for L telegrams)\n"
    "  state Z0020000M383C         a state telegram as it is\n"
    "  reply 003 -                 a station's poll-reply code ('-': no reply)\n"
    "A poll of a station and type (the R5355/R5352 pair, also in a sector poll)\n"
    "is answered with the reply code, then the station's state (type Z) or the\n"
    "states and message codes of its sensors and zones of that type letter.\n"
    "States go out as the codes the driver decodes to that number: sensors\n"
    "M000B M0046 M0056 M0501 M0081 M0057 (1-6), stations M383C M3846 M633A (1-3).\n"
    "\n"
    "Scenario: events at milliseconds after start, each changing the installation\n"
    "and sending what a panel sends:\n"
    "  1500 W0020001M0B0B          a telegram as it is\n"
    "  2000 alarm 002 0001         a sensor's state: alarm, fault or restore\n"
    "  2500 fault 003              a station's state: alarm, fault or restore\n"
    "  3000 zone-reset 003 A100    a C panel's zone reset (code M0085)\n"
    "  4000 out 003                station leaves the poll cycle (M4446)\n"
    "  9000 back 003               ... and comes back (M443C)\n"
    "  5000 message 002 0001 M0001 a message code of a sensor or zone\n"
    "  6000 silence 3000           write nothing for 3000 ms\n"
    "  7000 noise 05FF             write these bytes (hexadecimal)\n"
    "  8000 nak 2                  answer the next 2 frames with NAK\n"
    "  8000 bad-check 1            next telegram with a wrong block check\n"
    "  8000 lose-ack 1             leave the next ACK unwritten\n"
    "  on W0020001Q0001 send W0020001M0002\n"
    "                              answer a text of the driver with a telegram\n"
    "  on W0030001Q0001 zone-reset 003 0000\n"
    "                              ... or with an event or fault (no silence)\n"
    "  host 25000 write W0020001CmdC 1\n"
    "                              the host program's line: skipped here\n"
    "Events of the same time go in file order, before telegrams given as they\n"
    "are; a wrong line stops the program with 'FILE:LINE: reason', exit status 2.\n"
    "\n"
    "Output, one line per event, milliseconds since start:\n"
    "  RX <ms> <text> [bad-check]   a text from the driver\n"
    "  TX <ms> <text> <outcome>     a telegram of the gateway's\n"
    "With --frames also, e.g.:\n"
    "       1.500 out ENQ\n"
    "       1.502 in  ACK\n";

// Reads a whole file into content, which is left untouched on failure. A file that does not exist
// fails to open, which leaves file failed. An existing empty file reads as empty and counts as
// success.
bool ReadFile(const char *path, std::string &content) {
  // A directory opens like a file and reads as an empty one.
  struct stat status {};
  // If stat itself fails, the path is still tried with ifstream, whose open failure is caught
  // below.
  if (stat(path, &status) == 0 && S_ISDIR(status.st_mode)) return false;
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) return false;
  content = text.str();
  return true;
}

// Only plain decimal digits, 1 to 9 of them, are accepted, so stoul cannot throw and the value
// stays below 10^9, which fits in 32 bits. Signs, spaces and an empty string are refused.
bool ParseNumber(const std::string &text, uint32_t &value) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = static_cast<uint32_t>(std::stoul(text));
  return true;
}

// Parses BAUD:BITS:PARITY:STOP and fills state only once every field has passed. For example,
// "2400:7:E:2" gives baud 2400, 7 data bits, parity index 2, parity checking on and stopBits 2.
bool ParseLine(const std::string &text, platform::SerialState &state) {
  std::istringstream in(text);
  std::string baud, bits, parity, stop;
  if (!std::getline(in, baud, ':') || !std::getline(in, bits, ':') ||
      !std::getline(in, parity, ':') || !std::getline(in, stop) || parity.size() != 1) {
    return false;
  }
  uint32_t baudRate = 0, dataBits = 0, stopBits = 0;
  if (!ParseNumber(baud, baudRate) || !ParseNumber(bits, dataBits) ||
      !ParseNumber(stop, stopBits) || dataBits < 5 || dataBits > 8 ||
      (stopBits != 1 && stopBits != 2)) {
    return false;
  }
  const char *parities = "NOE";
  const char *found = std::strchr(parities, parity[0]);
  // strchr also finds the string's terminator, so a zero byte must be refused explicitly;
  // lower-case letters are not in "NOE" and fail.
  if (found == nullptr || parity[0] == '\0') return false;
  state.baudRate = baudRate;
  state.dataBits = static_cast<uint8_t>(dataBits);
  // The parity code is the letter's position in "NOE": N is 0, O is 1 and E is 2.
  state.parity = static_cast<uint8_t>(found - parities);
  state.parityCheck = state.parity != 0;
  // Two stop bits are stored as 2 and one stop bit as 0.
  state.stopBits = stopBits == 2 ? 2 : 0;
  return true;
}

// Puts the terminal into raw mode: no echo, no line editing and no translation of bytes.
bool MakeRaw(int fd) {
  termios attributes{};
  if (tcgetattr(fd, &attributes) != 0) return false;
  cfmakeraw(&attributes);
  return tcsetattr(fd, TCSANOW, &attributes) == 0;
}

// One pty pair. The tool keeps the slave open too: a master whose slave is
// closed reports a hang-up, and the relay must not see one while the driver
// has not opened its end yet or between two runs of it.
struct PtyPair {
  int master = -1;
  int slave = -1;
  std::string path;

  // On any failure it returns false with whatever descriptors it has opened still set, and the
  // destructor closes them. The master is non-blocking so the relay's writes return EAGAIN instead
  // of hanging.
  bool Open() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) return false;
    path = name;
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw from the start: a slave in its default mode would echo the bytes
    // relayed into it straight back.
    return slave >= 0 && MakeRaw(slave) && fcntl(master, F_SETFL, O_NONBLOCK) == 0;
  }
  ~PtyPair() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

// Copies bytes both ways between two pty masters until stopFd becomes
// readable.
void Relay(int a, int b, int stopFd) {
  // Bytes are copied in chunks of at most 512, each one written completely, possibly in several
  // parts, before the next read.
  char buffer[512];
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stopFd, POLLIN, 0}};
    // Waits with no time-out; an interrupted wait is retried, and any other poll error ends the
    // relay.
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop request is honoured even when data is waiting on either side.
    if (fds[2].revents != 0) return;
    for (int side = 0; side < 2; ++side) {
      if ((fds[side].revents & POLLIN) == 0) continue;
      int from = side == 0 ? a : b;
      int to = side == 0 ? b : a;
      // If the read returns zero or an error, got is not positive, so the loop below writes
      // nothing.
      ssize_t got = read(from, buffer, sizeof buffer);
      for (ssize_t done = 0; got > 0 && done < got;) {
        ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
        if (put > 0) {
          done += put;
          continue;
        }
        // Any other write error drops the rest of this chunk and goes back to polling.
        if (put < 0 && errno != EAGAIN && errno != EINTR) break;
        // The far side reads slowly: wait for room, but not past a stop.
        pollfd room[2] = {{to, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        // Waking from this poll only ends the wait; the write is then tried again.
        if (poll(room, 2, -1) < 0 && errno != EINTR) return;
        if (room[1].revents != 0) return;
      }
    }
  }
}

// Flushes after every line so that a program reading through a pipe sees each event as it happens.
void PrintLine(const char *format, uint64_t ms, const std::string &text, const char *tail) {
  std::printf(format, static_cast<unsigned long long>(ms), text.c_str(), tail);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  gateway::Config config;
  std::string port;
  // The installation is read before the scenario, whatever the order of the
  // options, so that the scenario's events find its stations.
  const char *installationFile = nullptr;
  const char *scenarioFile = nullptr;
  bool frames = false;
  bool counters = false;
  bool makePty = false;
  platform::SerialState line;
  // The defaults go into line first; a --line option overwrites them only when it parses.
  ParseLine("2400:7:E:2", line);
  // Three tries in all: the first and two more.
  config.maxRepeats = 2;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option that needs a value but comes last falls through to the "unknown or incomplete"
    // branch.
    bool hasValue = i + 1 < argc;
    std::string error;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--port" && hasValue) {
      port = argv[++i];
    } else if (arg == "--pty") {
      makePty = true;
    } else if (arg == "--station" && hasValue) {
      // May be given many times, once for each station.
      if (!gateway::ParseStationOption(argv[++i], config, error)) {
        std::fprintf(stderr, "ezogateway: %s\n", error.c_str());
        return 2;
      }
    } else if (arg == "--scenario" && hasValue) {
      scenarioFile = argv[++i];
    } else if (arg == "--installation" && hasValue) {
      installationFile = argv[++i];
    } else if (arg == "--frames") {
      frames = true;
    } else if (arg == "--counters") {
      counters = true;
    } else if (arg == "--keepalive" && hasValue) {
      // 0 is accepted and, as the usage text says, turns keep-alives off.
      if (!ParseNumber(argv[++i], config.keepAliveMs)) {
        std::fprintf(stderr, "ezogateway: --keepalive wants milliseconds, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (arg == "--retries" && hasValue) {
      uint32_t tries = 0;
      if (!ParseNumber(argv[++i], tries) || tries < 1 || tries > 100) {
        std::fprintf(stderr, "ezogateway: --retries wants 1 to 100 tries, not '%s'\n", argv[i]);
        return 2;
      }
      // maxRepeats counts the tries after the first one; for example, --retries 1 gives 0 repeats.
      config.maxRepeats = tries - 1;
    } else if (arg == "--retry-interval" && hasValue) {
      if (!ParseNumber(argv[++i], config.ackTimeoutMs) || config.ackTimeoutMs < 1 ||
          config.ackTimeoutMs > 600000) {
        std::fprintf(stderr, "ezogateway: --retry-interval wants 1 to 600000 ms, not '%s'\n",
                     argv[i]);
        return 2;
      }
    } else if (arg == "--line" && hasValue) {
      if (!ParseLine(argv[++i], line)) {
        std::fprintf(stderr, "ezogateway: --line wants BAUD:BITS:PARITY:STOP, not '%s'\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "ezogateway: unknown or incomplete argument '%s'\n\n%s", arg.c_str(),
                   kUsage);
      return 2;
    }
  }
  // This is true when both options are given (false == false) and when neither is (true == true).
  if (port.empty() == !makePty) {
    std::fprintf(stderr, "ezogateway: give exactly one of --port and --pty\n\n%s", kUsage);
    return 2;
  }
  {
    // Both files go through one reader, installation first and scenario second; Finish runs only
    // after both have been read.
    gateway::ScenarioReader reader(config);
    for (const char *file : {installationFile, scenarioFile}) {
      if (file == nullptr) continue;
      std::string content, error;
      if (!ReadFile(file, content)) {
        std::fprintf(stderr, "ezogateway: cannot read '%s' (missing, a directory or unreadable)\n",
                     file);
        return 2;
      }
      if (!reader.Read(content, file, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
      }
    }
    reader.Finish();
  }

  // Interrupts are taken by sigwait below, never by a handler; every thread
  // started from here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // The signals are blocked before the relay and the gateway start any thread, so only the
  // sigtimedwait below ever takes them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Both pairs outlive the relay, which is joined before they are destroyed; their slaves stay
  // open for the hang-up reason given at PtyPair.
  PtyPair gatewaySide, driverSide;
  int stopPipe[2] = {-1, -1};
  std::thread relay;
  if (makePty) {
    if (!gatewaySide.Open() || !driverSide.Open() || pipe2(stopPipe, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "ezogateway: cannot make a pty line: %s\n", std::strerror(errno));
      return 1;
    }
    // The gateway opens the slave of its own pair by name; the relay joins the two masters, and
    // the driver is given the other pair's slave.
    port = gatewaySide.path;
    relay = std::thread(Relay, gatewaySide.master, driverSide.master, stopPipe[0]);
  }

  // The time printed by every callback is counted from this moment.
  uint64_t origin = platform::NowMs();
  config.onReceived = [origin](const gateway::ReceivedText &received) {
    PrintLine("RX %llu %s%s\n", received.timeMs - origin, received.text,
              received.valid ? "" : " bad-check");
  };
  config.onSent = [origin](const gateway::SentTelegram &sent) {
    PrintLine("TX %llu %s %s\n", sent.endMs - origin, sent.text,
              gateway::OutcomeName(sent.outcome));
  };

  // The decoded frames; input and output come from two threads of the
  // gateway, so one lock keeps the decoder and the lines whole.
  std::mutex traceLock;
  // Only the --frames callback feeds the decoder; the flush after the gateway stops prints
  // whatever it still holds.
  tarvo::trace::LineDecoder decoder(
      [](const std::string &text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
      },
      1000);
  if (frames) {
    // The callback captures traceLock and decoder by reference; both are declared outside the
    // simulator's scope, so they outlive every thread that calls it.
    config.onBytes = [&](gateway::LineDirection direction, uint64_t ms, const uint8_t *bytes,
                         std::size_t count) {
      std::lock_guard<std::mutex> lock(traceLock);
      decoder.Feed(direction == gateway::LineDirection::In ? tarvo::trace::Direction::kIn
                                                           : tarvo::trace::Direction::kOut,
                   ms - origin, bytes, count);
    };
  }

  int status = 0;
  {
    gateway::Gateway simulator(config, port);
    if (!simulator.PortOpen()) {
      std::fprintf(stderr, "ezogateway: cannot open '%s'\n", port.c_str());
      status = 1;
    } else if (!platform::SerialSetState(simulator.Port(), line)) {
      std::fprintf(stderr, "ezogateway: '%s' refuses the line settings\n", port.c_str());
      status = 1;
    } else if (!simulator.Start()) {
      std::fprintf(stderr, "ezogateway: the gateway did not start\n");
      status = 1;
    } else {
      // The PTY line appears only once the gateway runs, so a script that waits for it can open
      // the path at once.
      if (makePty) std::printf("PTY %s\n", driverSide.path.c_str());
      std::fflush(stdout);
      // Runs until a stop signal, or until the device fails under the
      // gateway (looked at twice a second).
      const timespec halfSecond = {0, 500 * 1000 * 1000};
      // Nothing here reads the gateway's records: they are dropped as they
      // come, so that a run of days keeps its size.
      while (sigtimedwait(&stopSignals, nullptr, &halfSecond) < 0 && simulator.PortHealthy()) {
        simulator.TrimRecords();
      }
      // The gateway is stopped before the flush, so no more bytes can reach the decoder after it.
      simulator.Stop();
      {
        std::lock_guard<std::mutex> lock(traceLock);
        decoder.Flush();
      }
      if (counters) {
        const gateway::Counters c = simulator.Stats();
        std::printf(
            "COUNTERS keep-alives=%u acks-sent=%u acks-dropped=%u naks-sent=%u "
            "link-resets-received=%u bad-frames=%u stray-bytes=%u stray-acks=%u\n",
            c.keepAlives, c.acksSent, c.acksDropped, c.naksSent, c.linkResetsReceived, c.badFrames,
            c.strayBytes, c.strayAcks);
        std::fflush(stdout);
      }
      // A failed port gives exit status 1 even after a normal-looking run and counter line.
      if (!simulator.PortHealthy()) {
        std::fprintf(stderr, "ezogateway: the port failed\n");
        status = 1;
      }
    }
  }
  // The relay is stopped only after the simulator is destroyed; writing one byte makes stopFd
  // readable. The join must happen before the thread object is destroyed, or the program
  // terminates.
  if (relay.joinable()) {
    if (write(stopPipe[1], "x", 1) != 1) std::perror("ezogateway: stopping the relay");
    relay.join();
  }
  // Without --pty both entries stay -1 and nothing is closed.
  for (int fd : stopPipe) {
    if (fd >= 0) close(fd);
  }
  return status;
}
