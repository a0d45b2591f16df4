// The seeded generator: an installation, its gates and a timeline.
#include <algorithm>
#include <set>
#include <sstream>

#include "dizuvor9.h"
#include "world.h"

namespace worlds {
namespace {

const char kHex[] = "0123456789ABCDEF";

std::string Digits(Rng &rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>('0' + rng.Below(10));
  return out;
}

std::string HexDigits(Rng &rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kHex[rng.Below(16)];
  return out;
}

// Codes that mean something of their own to the driver; the generated
// M-section codes keep clear of them (the zone reset apart, on purpose).
bool Reserved(const std::string &code) {
  const std::string tail = code.substr(1);
  return tail == "533B" || tail == "4446" || tail == "443C" || code == "M0085";
}

std::string RandomCode(Rng &rng, const char *letters) {
  const std::string pool(letters);
  for (;;) {
    std::string code = std::string(1, pool[rng.Below(pool.size())]) + HexDigits(rng, 4);
    if (!Reserved(code)) return code;
  }
}

// W telegram codes: positions 8-12, with the state they stand for or none.
const std::vector<std::string> kSensorCodes = {
    "N0046", "N0056", "N000B", "N0081", "N0057", "N0001", "M0047", "N0055", "N0062",
    "N004F", "N0500", "N0600", "M643C", "N3A3A", "N633A", "N0080", "N0000", "N1234",
};
// Z telegram codes from the M and N/Q/U tables, some of them stateless.
const std::vector<std::string> kStationCodes = {
    "M383C", "M3846", "M3900", "M3A3B", "M3A3A", "M3B4D", "M3B4F", "M3C3C", "M3C3D",
    "M3C46", "M5C3B", "M5C00", "M633B", "M633A", "N333C", "Q3446", "U3846", "Q3C3D",
    "U3C3D", "Q3656", "U3656", "N3C3D", "R383C", "M1234", "m3c3c",
};
// Zone fields A: the resettable ones and a few that are not.
const std::vector<std::string> kZoneFields = {"A1", "00", "E2", "B0", "B8", "D3", "B9", "C1"};

}  // namespace

std::string Plan::Describe() const {
  std::ostringstream out;
  out << "seed " << seed << ": " << installation.stations.size() << " stations, "
      << installation.mSections.size() << " M-sections, " << gates.size() << " gates, "
      << gatewayEvents.size() << " gateway events, " << hostActions.size()
      << " host actions, keep-alive " << keepAliveMs << " ms, phase " << phaseMs
      << " ms, turnaround " << ackDelayMs << "/" << replyDelayMs << " ms, read time-out "
      << readTimeout * 10 << " ms, shutdown at " << shutdownAtMs << " ms\n";
  out << "--- ruzEV901.INT\n" << installation.InitFile();
  out << "--- Config01.INT\n" << installation.ConfigFile();
  out << "--- timeline (ms after the gateway's start):";
  static const char *const kKinds[] = {"telegram", "drop-acks", "lose-acks", "ack-delay", "nak",
                                       "corrupt",  "split",     "noise",     "silent"};
  for (const GatewayEvent &e : gatewayEvents) {
    out << " " << e.atMs << ":" << kKinds[static_cast<int>(e.kind)];
    if (e.kind == GatewayEvent::Kind::Telegram)
      out << "=" << e.text;
    else if (e.kind != GatewayEvent::Kind::Noise)
      out << "=" << e.n;
  }
  static const char *const kActions[] = {"write", "write-time", "read-comm", "comm-down", "comm-up",
                                         "purge", "close",      "open",      "change"};
  for (const HostAction &a : hostActions) {
    out << " " << a.atMs << ":" << kActions[static_cast<int>(a.kind)];
    if (!a.address.empty()) out << "=" << a.address << "/" << a.value;
  }
  out << "\n--- poll states:";
  for (const std::string &text : pollStates) out << " " << text;
  for (const auto &[station, code] : replyCodes)
    out << " reply " << station << "=" << (code.empty() ? "none" : code);
  out << "\n--- gates:";
  for (const Gate &gate : gates) out << " " << gate.address << (gate.late ? "(late)" : "");
  out << "\n";
  return out.str();
}

Plan MakePlan(uint64_t seed, const Breadth &breadth) {
  Rng rng(seed);
  Plan plan;
  plan.seed = seed;
  Installation &inst = plan.installation;

  // Stations.
  const int stationCount = static_cast<int>(rng.Range(1, 4));
  std::set<std::string> used;
  while (static_cast<int>(inst.stations.size()) < stationCount) {
    Station station;
    station.address = Digits(rng, 3);
    if (!used.insert(station.address).second) continue;
    station.panel = rng.Percent(50) ? 'A' : 'C';
    for (char letter : std::string("ZWLSGPK")) {
      if (rng.Percent(35)) station.types += letter;
    }
    if (station.types.empty()) station.types = rng.Percent(50) ? "Z" : "W";
    inst.stations.push_back(station);
  }
  inst.gatewayAddress = rng.Percent(20) ? rng.Pick(inst.stations).address : Digits(rng, 3);
  inst.pollingTime = static_cast<int>(rng.Range(30, 90));
  inst.sectorPollingTime = static_cast<int>(rng.Range(15, 25));

  // The bit configuration.
  if (breadth.bitGates) {
    for (const char *name : {"AlarmM", "FaultM", "FireZoneM", "ZoneM"}) {
      if (!rng.Percent(45)) continue;
      MSection section{name, {}};
      const int codes = static_cast<int>(rng.Range(1, 4));
      std::set<std::string> seen;
      for (int i = 0; i < codes; ++i) {
        MCode code;
        code.code = RandomCode(rng, "MNQU");
        if (!seen.insert(code.code).second) continue;
        const int bits = static_cast<int>(rng.Range(1, 3));
        for (int b = 0; b < bits; ++b) code.mask |= 1u << (rng.Percent(5) ? 31 : rng.Below(16));
        code.sets = rng.Percent(55);
        section.codes.push_back(code);
      }
      // A zone section may list the zone reset code as well: a reset that
      // takes effect skips the M-section pass.
      if (std::string(name).find("ZoneM") != std::string::npos && rng.Percent(30)) {
        section.codes.push_back({"M0085", 1u << rng.Below(8), true});
      }
      inst.mSections.push_back(section);
    }
    if (breadth.hostWrites) {
      CSection commands{"CmdC", {}};
      for (int bit = 0; bit < 8; ++bit) {
        if (rng.Percent(60)) commands.codes[bit] = RandomCode(rng, "MNQRU");
      }
      inst.cSections.push_back(commands);
    }
  }

  // Gates: COMM always, the rest by chance.
  std::set<std::string> addresses;
  auto addGate = [&](const std::string &address, int gateType, int kind) {
    if (addresses.insert(address).second) plan.gates.push_back({address, gateType, kind});
  };
  addGate("COMM", 0, KIND_COMM);
  if (rng.Percent(50)) addGate("CBUS", 0, KIND_CBUS);
  if (breadth.hostWrites && rng.Percent(50)) addGate("TIME", 7, KIND_TIME);
  std::vector<std::string> sensors, bitPrefixes;
  std::vector<std::string> commandGates;
  for (const Station &station : inst.stations) {
    if (rng.Percent(70)) addGate(station.address, 0, KIND_STATION);
    const int sensorCount = static_cast<int>(rng.Range(1, 3));
    for (int i = 0; i < sensorCount; ++i) {
      const std::string address = station.address + Digits(rng, 4);
      addGate(address, rng.Percent(80) ? 0 : 5, KIND_STATION);  // a declared station's prefix
      sensors.push_back(address);
    }
    for (const MSection &section : inst.mSections) {
      const int count = static_cast<int>(rng.Range(0, 2));
      for (int i = 0; i < count; ++i) {
        const char letter = rng.Percent(70) ? station.types[rng.Below(station.types.size())]
                                            : "GKLPSTWZ"[rng.Below(8)];
        const std::string field = rng.Percent(50)
                                      ? rng.Pick(kZoneFields) + (rng.Percent(85) ? "00" : "01")
                                      : HexDigits(rng, 4);
        const std::string prefix = std::string(1, letter) + station.address + field;
        addGate(prefix + section.name, rng.Percent(80) ? 0 : 5, KIND_BIT);
        bitPrefixes.push_back(prefix);
      }
    }
    for (const CSection &section : inst.cSections) {
      const int count = static_cast<int>(rng.Range(0, 2));
      for (int i = 0; i < count; ++i) {
        const std::string address = std::string(1, "GKLPSTWZ"[rng.Below(8)]) + station.address +
                                    HexDigits(rng, 4) + section.name;
        addGate(address, 0, KIND_COMMAND);
        commandGates.push_back(address);
      }
    }
  }

  // The gateway's side of the line.
  plan.readTimeout = static_cast<uint32_t>(rng.Pick(std::vector<int>{2, 4, 4, 10, 30}));
  plan.keepAliveMs = static_cast<uint32_t>(rng.Pick(std::vector<int>{500, 1000, 1000, 2000, 3000}));
  plan.phaseMs = static_cast<uint32_t>(rng.Below(plan.keepAliveMs + 1));
  plan.replyDelayMs = rng.Percent(50) ? 0 : static_cast<uint32_t>(rng.Below(500));
  plan.ackDelayMs = rng.Percent(50) ? 0 : static_cast<uint32_t>(rng.Below(300));

  plan.maxRepeats = static_cast<uint32_t>(rng.Range(1, 4));
  for (const Station &station : inst.stations) {
    const uint64_t answer = rng.Below(10);
    if (answer == 0) plan.replyCodes[station.address] = "";  // does not answer polls
    if (answer == 1) plan.replyCodes[station.address] = "M533B";
    // What a poll of a type finds: a state telegram now and then.
    for (char type : station.types) {
      if (!rng.Percent(30)) continue;
      if (type == 'W' && !sensors.empty()) {
        plan.pollStates.push_back("W" + station.address +
                                  sensors[rng.Below(sensors.size())].substr(3) +
                                  rng.Pick(kSensorCodes));
      } else if (type == 'Z') {
        plan.pollStates.push_back("Z" + station.address + "0000" + rng.Pick(kStationCodes));
      } else if (!bitPrefixes.empty()) {
        plan.pollStates.push_back(std::string(1, type) + station.address + HexDigits(rng, 4) +
                                  RandomCode(rng, "MNQU"));
      }
    }
  }

  const uint64_t duration = static_cast<uint64_t>(rng.Range(60, 600)) * 1000;
  plan.shutdownAtMs = duration / 2 + rng.Below(duration / 2 + 30000);

  // Telegrams of the installation.
  const int telegrams = static_cast<int>(rng.Range(3, 40));
  for (int i = 0; i < telegrams; ++i) {
    GatewayEvent event;
    event.atMs = 1000 + rng.Below(duration);
    const Station &station = rng.Pick(inst.stations);
    const uint64_t kind = rng.Below(10);
    if (kind < 3 && !sensors.empty()) {
      event.text = "W" + rng.Pick(sensors) + rng.Pick(kSensorCodes);
    } else if (kind < 5) {
      const std::string from = rng.Percent(15) ? inst.gatewayAddress : station.address;
      // Now and then a station leaves the poll cycle (and is sent R0086) or
      // comes back with a sector poll, which first resets its bit gates.
      const uint64_t which = rng.Below(100);
      const std::string code = !breadth.stationCycle || which >= 20 ? rng.Pick(kStationCodes)
                               : which < 10                         ? "M4446"
                                                                    : "M443C";
      event.text = "Z" + from + "0000" + code;
    } else if (kind < 8 && !bitPrefixes.empty()) {
      const std::string prefix = rng.Pick(bitPrefixes);
      std::string code = RandomCode(rng, "MNQU");
      if (!inst.mSections.empty() && rng.Percent(85)) {
        const MSection &section = rng.Pick(inst.mSections);
        if (!section.codes.empty()) code = rng.Pick(section.codes).code;
      }
      event.text = prefix + code;
    } else if (kind < 9 && !bitPrefixes.empty()) {
      // A zone reset: from a bit gate's zone, or from anywhere.
      const std::string prefix = rng.Pick(bitPrefixes);
      event.text = prefix.substr(0, 6) + (rng.Percent(85) ? "00" : "01") + "M0085";
    } else {
      // Somebody nobody listens to.
      event.text =
          std::string(1, "ZWLSGPK"[rng.Below(7)]) + Digits(rng, 7) + RandomCode(rng, "MNQU");
    }
    plan.gatewayEvents.push_back(event);
  }

  // Trouble on the line.
  auto addEvent = [&](uint64_t at, GatewayEvent::Kind kind, uint32_t n, uint32_t part = 0) {
    GatewayEvent event;
    event.atMs = at;
    event.kind = kind;
    event.n = n;
    event.part = part;
    plan.gatewayEvents.push_back(event);
    return &plan.gatewayEvents.back();
  };
  std::vector<std::pair<uint64_t, uint64_t>> &outages = plan.outages;
  if (breadth.lineFaults && rng.Percent(70)) {
    const int faults = static_cast<int>(rng.Range(1, 8 * breadth.faultScale));
    for (int i = 0; i < faults; ++i) {
      const uint64_t at = 1000 + rng.Below(duration);
      switch (rng.Below(7)) {
        case 0:
          addEvent(at, GatewayEvent::Kind::DropAcks, static_cast<uint32_t>(rng.Range(1, 2)));
          break;
        case 1:
          // The ACK of the ENQ, the telegram or the EOT of a sequence of the gateway's.
          addEvent(at, GatewayEvent::Kind::LoseAcks, static_cast<uint32_t>(rng.Range(1, 2)),
                   static_cast<uint32_t>(rng.Below(3)));
          break;
        case 2:
          addEvent(at, GatewayEvent::Kind::AckDelay, static_cast<uint32_t>(rng.Range(3000, 6000)));
          addEvent(at + rng.Range(1000, 15000), GatewayEvent::Kind::AckDelay, plan.ackDelayMs);
          break;
        case 3:
          addEvent(at, GatewayEvent::Kind::Nak, static_cast<uint32_t>(rng.Range(1, 2)));
          break;
        case 4:
          addEvent(at, GatewayEvent::Kind::Corrupt, static_cast<uint32_t>(rng.Range(1, 2)));
          break;
        case 5:
          addEvent(at, GatewayEvent::Kind::Split, static_cast<uint32_t>(rng.Range(1, 200)),
                   static_cast<uint32_t>(rng.Below(12)));
          break;
        default: {
          GatewayEvent *noise = addEvent(at, GatewayEvent::Kind::Noise, 0);
          const int count = static_cast<int>(rng.Range(1, 6));
          // Bytes outside every frame; now and then a control character of
          // the procedure among them. Not ENQ or EOT: the driver rightly
          // acknowledges those, and a gateway that waits for an ACK would
          // take that ACK for its own.
          const bool control = breadth.controlNoise && rng.Percent(30);
          for (int b = 0; b < count; ++b) {
            uint8_t byte = 0;
            do byte = static_cast<uint8_t>(rng.Below(256));
            while (!control && ((byte >= 1 && byte <= 6) || byte == 0x15));
            if (control && rng.Percent(50)) byte = "\x01\x02\x03\x06\x15"[rng.Below(5)];
            if (byte == 0x04 || byte == 0x05) byte = 0x7F;
            noise->bytes.push_back(byte);
          }
        }
      }
    }
  }
  if (breadth.silences && rng.Percent(50)) {
    const int silences = static_cast<int>(rng.Range(1, 3));
    uint64_t free = 2000;  // silences do not overlap: the first resume would end both
    for (int i = 0; i < silences && free < duration; ++i) {
      const uint64_t at = free + rng.Below(duration - free + 1);
      // Short ones keep the line; long ones are a hang-up and a return.
      const uint64_t length = rng.Percent(50) ? rng.Range(300, 3000) : rng.Range(6000, 25000);
      free = at + length + 1000;
      addEvent(at, GatewayEvent::Kind::Silent, 1);
      addEvent(at + length, GatewayEvent::Kind::Silent, 0);
      outages.emplace_back(at, at + length);
    }
  }

  // The host's requests.
  auto addAction = [&](uint64_t at, HostAction::Kind kind) {
    HostAction action;
    action.atMs = at;
    action.kind = kind;
    plan.hostActions.push_back(action);
    return &plan.hostActions.back();
  };
  if (breadth.hostWrites) {
    const int writes = static_cast<int>(rng.Range(0, 6));
    uint64_t at = 0;
    for (int i = 0; i < writes; ++i) {
      // Now and then writes of several host threads in the same instant.
      if (i == 0 || !rng.Percent(25)) at = 1000 + rng.Below(duration);
      const bool time = addresses.count("TIME") != 0 && rng.Percent(30);
      if (time) {
        std::string value = "T" + Digits(rng, 12);
        if (rng.Percent(20)) value[1 + rng.Below(12)] = 'X';
        addAction(at, HostAction::Kind::WriteTime)->address = value;
      } else if (!commandGates.empty()) {
        HostAction *action = addAction(at, HostAction::Kind::WriteCommand);
        action->address = rng.Pick(commandGates);
        action->value = rng.Percent(70) ? static_cast<uint16_t>(1u << rng.Below(10))
                                        : static_cast<uint16_t>(rng.Below(0x10000));
      }
    }
  }
  if (breadth.lateGates) {
    for (Gate &gate : plan.gates) {
      if (gate.address == "COMM" || !rng.Percent(15)) continue;
      gate.late = true;
      addAction(rng.Below(duration), HostAction::Kind::Declare)->address = gate.address;
    }
  }
  const int reads = static_cast<int>(rng.Range(0, 4));
  for (int i = 0; i < reads; ++i) addAction(rng.Below(duration), HostAction::Kind::ReadComm);
  if (breadth.portRequests && rng.Percent(40)) {
    const uint64_t at = 2000 + rng.Below(duration);
    switch (rng.Below(3)) {
      case 0:
        addAction(at, HostAction::Kind::Purge);
        break;
      case 1:
        addAction(at, HostAction::Kind::ChangePort);
        break;
      default: {
        const uint64_t length = rng.Range(500, 15000);
        addAction(at, HostAction::Kind::ClosePort);
        // Opened again as it was, or by a change to the same name (which
        // then finds it closed and opens it).
        if (rng.Percent(50)) {
          addAction(at + length, HostAction::Kind::OpenPort);
        } else {
          addAction(at + length, HostAction::Kind::ChangePort)->value = 1;
        }
        outages.emplace_back(at, at + length);
      }
    }
  }

  // What the line's watch must show: down within 5 s of an outage's start,
  // up soon after its end, unless another outage overlaps.
  constexpr uint64_t kDownAfterMs = 5000 + 250;
  // Up: the gateway may have written the ENQ of a telegram into the outage
  // and waits out its ACK time-out before it tries again; then one beat.
  const uint64_t upAfterMs = 4000 + plan.keepAliveMs + 1500;
  auto outageNear = [&](uint64_t from, uint64_t to, std::size_t except) {
    for (std::size_t j = 0; j < outages.size(); ++j) {
      if (j != except && outages[j].first < to && outages[j].second > from) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < outages.size(); ++i) {
    const auto [from, to] = outages[i];
    if (to > from + kDownAfterMs) addAction(from + kDownAfterMs, HostAction::Kind::ExpectCommDown);
    // A fault near the return may keep the line quiet a while longer (a
    // dropped ACK and the gateway's own wait); the check is for clean returns.
    const bool faultNear = std::any_of(
        plan.gatewayEvents.begin(), plan.gatewayEvents.end(), [&](const GatewayEvent &e) {
          return e.kind != GatewayEvent::Kind::Telegram && e.kind != GatewayEvent::Kind::Silent &&
                 e.atMs + 10000 >= to && e.atMs <= to + upAfterMs;
        });
    if (!faultNear && !outageNear(from, to + upAfterMs + 5000, i)) {
      addAction(to + upAfterMs, HostAction::Kind::ExpectCommUp);
    }
  }

  std::stable_sort(plan.gatewayEvents.begin(), plan.gatewayEvents.end(),
                   [](const GatewayEvent &a, const GatewayEvent &b) { return a.atMs < b.atMs; });
  std::stable_sort(plan.hostActions.begin(), plan.hostActions.end(),
                   [](const HostAction &a, const HostAction &b) { return a.atMs < b.atMs; });
  return plan;
}

}  // namespace worlds
