// tarvo-demo: a fire-alarm installation on virtual time. The driver (all
// three threads), the host stand-in and the gateway simulator run for real on
// an in-memory serial line; an hour of line time plays in about a second.
// It prints, with virtual time stamps, the driver's log and every change the
// driver makes to the host's gates.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dizuvor9.h"
#include "gateway.h"
#include "instance/instance.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "tovpro.h"

namespace {

// Printed for --help and after an unknown argument; the command line is parsed in main, not from
// this text.
const char kUsage[] =
    "usage: tarvo-demo [--minutes N] [--trace] [--help]\n"
    "\n"
    "Runs the TARVO 9 driver against the simulated MK7022 gateway on virtual\n"
    "time: cold start, the first poll cycle, alarms and message bits arriving\n"
    "in host gates, a command written by the host, a silent line and its\n"
    "recovery. Prints the driver's log and every gate change.\n"
    "\n"
    "  --minutes N  virtual minutes to run (default 10)\n"
    "  --trace      also show the driver's level-8 line trace\n"
    "  --help       this text\n";

// Written as ruzEV901.INT into the temporary working directory before the cold start; it names
// gateway 017 and stations 002 and 003, which the gateway configuration and the gates below use
// again.
const char kInitFile[] =
    "MK7022= 017\n"
    "POLLING_TIME=30\n"
    "SECTOR_POLLING_TIME=15\n"
    "STATION= 002:A ZW\n"
    "STATION= 003:C ZWL\n";

// Written as Config01.INT; the text after each // is part of the file as the driver reads it, and
// the Zone M and Cmd C sections match the suffixes of the zone and command gates in kGates.
const char kConfigFile[] =
    "[Zone M]\n"
    "Bit0 = M0001 / M0002   // fire in the zone; M0002 clears it\n"
    "Bit1 = M0003 / M0004   // fault\n"
    "[Cmd C]\n"
    "Bit0 = Q0001           // reset the panel\n"
    "Bit1 = Q0002           // silence the sounders\n";

struct Gate {
  const char *address;
  int type;
};

// Declared in this order right after the cold start; L0030042ZoneM takes the bits of the L0030042
// scenario telegrams, and Z0020000CmdC is the gate the host writes at 240 s.
const Gate kGates[] = {
    {"COMM", 0},    {"CBUS", 0}, {"002", 0},           {"003", 0},          {"0021234", 0},
    {"0030042", 0}, {"TIME", 7}, {"L0030042ZoneM", 5}, {"Z0020000CmdC", 0},
};

// Formats virtual milliseconds as hours:minutes:seconds.millis; for example 3723004 ms gives
// 01:02:03.004, and hours are not wrapped at 24.
std::string Stamp(uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu.%03llu",
                static_cast<unsigned long long>(ms / 3600000),
                static_cast<unsigned long long>(ms / 60000 % 60),
                static_cast<unsigned long long>(ms / 1000 % 60),
                static_cast<unsigned long long>(ms % 1000));
  return text;
}

// Every host request goes through here: a DriverRequest for instance number 1, handed to EzoMain,
// whose result code is returned unchanged.
int Request(void *instance, uint32_t opcode, void *params) {
  DriverRequest request{};
  request.instance = instance;
  request.opcode = opcode;
  request.instanceNumber = 1;
  request.params = params;
  return EzoMain(&request);
}

}  // namespace

int main(int argc, char **argv) {
  int minutes = 10;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--minutes" && i + 1 < argc) {
      char *end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      // The end check rejects trailing text such as "10x"; an empty value parses as 0 and fails
      // the lower bound; 1440 minutes is one day.
      if (*end != '\0' || value < 1 || value > 24 * 60) {
        std::fprintf(stderr, "tarvo-demo: --minutes takes 1 to 1440, not '%s'\n", argv[i]);
        return 2;
      }
      minutes = static_cast<int>(value);
    } else if (arg == "--trace") {
      trace = true;
    } else {
      std::fprintf(stderr, "tarvo-demo: unknown argument '%s'\n\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  // The driver reads its files from the current directory.
  char pattern[] = "/tmp/tarvo-demo-XXXXXX";
  // mkdtemp fills in the XXXXXX of pattern in place, so pattern holds the created directory's path
  // from here on.
  if (mkdtemp(pattern) == nullptr) {
    std::perror("tarvo-demo: cannot make a working directory");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  // Kept so the process can leave the directory before it is removed at the end.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  std::ofstream("ruzEV901.INT", std::ios::binary) << kInitFile;
  std::ofstream("Config01.INT", std::ios::binary) << kConfigFile;
  std::printf("working directory %s\n--- ruzEV901.INT\n%s--- Config01.INT\n%s---\n", pattern,
              kInitFile, kConfigFile);

  // Log lines are captured, not printed; show() prints them. With --trace the threshold drops to 0
  // so that the line trace is captured as well.
  tovpro::LogToCapture();
  tovpro::SetLogThreshold(trace ? 0 : 32);
  int exitCode = 0;
  {
    sim::World world;
    world.CreateLinePair("COM1", "GW1");
    // The driver's instance is a zeroed byte block the size of tarvo::DriverInstance; the driver
    // only ever gets its address.
    std::vector<unsigned char> block(sizeof(tarvo::DriverInstance));
    void *instance = block.data();

    // The installation: station 002 (Algorex) and 003 (CZ10) behind the
    // gateway 017; alarms and messages arrive on a timed scenario.
    gateway::Config config;
    // Only station 003 gets a poll-reply code here; the other stations keep the gateway's default.
    config.replyCodes["003"] = "M533B";
    config.replyDelayMs = 0;  // the gateway answers a poll at once
    config.keepAliveMs = 1000;
    config.states = {"Z0020000M3C3C", "W0021234N0001"};
    config.scenario = {
        {100000, "W0021234N0046"},  // sensor 1234 of station 002 reports state 2
        {120000, "Z0170000M3A3A"},  // the gateway itself reports state 2
        {140000, "L0030042M0001"},  // zone message: bit 0 of the zone gate
        {160000, "L0030042M0003"},  // fault: the zone gate becomes bit 1
        {200000, "L0030042M0004"},  // fault cleared
    };
    // The driver's end is COM1; the gateway opens the other end of the pair by the name GW1.
    platform::Handle far = platform::SerialOpen("GW1");
    gateway::Gateway gateway(config, far);

    PortConfig portConfig{};
    // Copying at most size - 1 bytes into the zero-initialised config keeps the last byte 0, so
    // the name stays terminated.
    std::strncpy(portConfig.portName, "COM1", sizeof portConfig.portName - 1);
    portConfig.enable = 1;
    portConfig.readTimeout = 4;
    portConfig.lineParams = LineParams{2400, 7, 2, 2};
    int result = Request(instance, REQ_COLD_START, &portConfig);
    std::printf("%s cold start -> %d\n", Stamp(world.Now()).c_str(), result);
    // A failed cold start only sets the exit status; the demo still runs so that its log shows
    // what happened.
    if (result != RESULT_DONE) exitCode = 1;

    std::map<uint32_t, std::string> names;
    for (const Gate &gate : kGates) {
      uint32_t id = tovpro::DeclareGate(1, gate.address, gate.type);
      names[id] = gate.address;
      GateDefinition definition{};
      definition.addressString = gate.address;
      definition.gateId = id;
      definition.gateType = gate.type;
      int declared = Request(instance, REQ_DECLARE_GATE, &definition);
      // The address kind is printed only for an accepted declaration; -1 marks a refused one.
      std::printf("%s declare gate %-14s -> %d (kind %d)\n", Stamp(world.Now()).c_str(),
                  gate.address, declared, declared == RESULT_DONE ? definition.addressKind : -1);
    }
    // The gateway starts only after all gates are declared, so its first telegrams find them.
    gateway.Start();

    std::size_t logShown = 0;
    // Starts at the current count, so gate writes made before this point are not printed again.
    std::size_t writesShown = tovpro::GateWrites().size();
    std::size_t textsShown = 0;
    // Each call prints only entries added since the previous call, using the three indexes above;
    // received texts carry their own times, while log lines and gate writes are stamped with the
    // current time, up to a second after they happened.
    auto show = [&] {
      std::vector<gateway::ReceivedText> texts = gateway.Received();
      for (; textsShown < texts.size(); ++textsShown) {
        std::printf("%s gateway received %s\n", Stamp(texts[textsShown].timeMs).c_str(),
                    texts[textsShown].text.c_str());
      }
      std::vector<tovpro::LogLine> log = tovpro::CapturedLog();
      for (; logShown < log.size(); ++logShown) {
        std::printf("%s log[%d] %s\n", Stamp(world.Now()).c_str(), log[logShown].level,
                    log[logShown].text.c_str());
      }
      std::vector<tovpro::GateWrite> writes = tovpro::GateWrites();
      for (; writesShown < writes.size(); ++writesShown) {
        std::printf("%s gate %-14s <- %.0f\n", Stamp(world.Now()).c_str(),
                    names[writes[writesShown].gateId].c_str(), writes[writesShown].value);
      }
    };

    const uint64_t end = static_cast<uint64_t>(minutes) * 60000;
    bool commandSent = false;
    bool silenced = false;
    bool resumed = false;
    // Virtual time advances in one-second steps, so each timed host action below fires at the
    // first step at or past its time.
    while (world.Now() < end) {
      world.RunFor(1000);
      show();
      if (!commandSent && world.Now() >= 240000) {
        // The operator silences the sounders: bit 1 of the command gate.
        commandSent = true;
        // The value sits in record[1]; 0x0002 is bit 1 of the command gate, the sounder bit in the
        // configuration.
        uint16_t record[2] = {0, 0x0002};
        GateAccess access{};
        access.addressString = "Z0020000CmdC";
        access.addressKind = KIND_COMMAND;
        access.value = record;
        std::printf("%s host writes the command gate -> %d\n", Stamp(world.Now()).c_str(),
                    Request(instance, REQ_WRITE_GATE, &access));
      }
      if (!silenced && world.Now() >= 300000) {
        silenced = true;
        std::printf("%s the gateway goes silent\n", Stamp(world.Now()).c_str());
        gateway.SetSilent(true);
      }
      // COMM is read 20 s into the silence, before the gateway speaks again, so the host sees the
      // line's state during the outage.
      if (silenced && !resumed && world.Now() >= 320000) {
        resumed = true;
        uint16_t record[2] = {0, 0};
        GateAccess access{};
        access.addressString = "COMM";
        access.value = record;
        // The read puts the gate's value into record[1], which is printed with the result code.
        int read = Request(instance, REQ_READ_GATE, &access);
        std::printf("%s host reads COMM -> %d (value %u); the gateway speaks again\n",
                    Stamp(world.Now()).c_str(), read, record[1]);
        gateway.SetSilent(false);
      }
    }
    // Printed once before the shutdown request and once after it, so the shutdown's own log lines
    // and gate writes show up too.
    show();
    std::printf("%s shutdown -> %d\n", Stamp(world.Now()).c_str(),
                Request(instance, REQ_SHUTDOWN, nullptr));
    show();
    // The gateway stops only after the driver has shut down, and its end of the line is closed
    // after that.
    gateway.Stop();
    platform::SerialClose(far);
    std::printf("%s the gateway received %zu texts and sent %zu telegrams\n",
                Stamp(world.Now()).c_str(), gateway.Received().size(), gateway.Sent().size());
  }
  // The working directory is restored first so that remove_all does not delete the current
  // directory; the error_code overload keeps a failed removal from throwing.
  std::filesystem::current_path(previous);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return exitCode;
}
