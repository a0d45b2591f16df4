// One seeded world: a random installation, a random timeline of alarms,
// faults and host requests, a run of the whole driver against the gateway
// simulator on virtual time, and the invariants checked over what happened.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gateway.h"
#include "model.h"

namespace worlds {

// Something the gateway does by itself at `atMs` after its start.
struct GatewayEvent {
  enum class Kind { Telegram, DropAcks, LoseAcks, AckDelay, Nak, Corrupt, Split, Noise, Silent };
  uint64_t atMs = 0;
  Kind kind = Kind::Telegram;
  std::string text;      // Telegram
  uint32_t n = 0;        // counts, delays, split gap; Silent: 1 on, 0 off
  uint32_t part = 0;     // Split: first part
  gateway::Bytes bytes;  // Noise
};

// Something the host does (or the world checks) at `atMs` after the gateway's start.
struct HostAction {
  enum class Kind {
    WriteCommand,
    WriteTime,
    ReadComm,
    ExpectCommDown,
    ExpectCommUp,
    Purge,
    ClosePort,
    OpenPort,
    ChangePort,
    Declare,  // a gate declared while the driver runs
  };
  uint64_t atMs = 0;
  Kind kind = Kind::ReadComm;
  std::string address;  // WriteCommand: the gate; WriteTime: the value
  uint16_t value = 0;   // WriteCommand; ChangePort: 1 when the port is closed then
};

struct Gate {
  std::string address;
  int gateType = 0;
  int kind = 0;       // the address kind the driver must report
  bool late = false;  // declared by a host action, not before the gateway starts
};

struct Plan {
  uint64_t seed = 0;
  Installation installation;
  std::vector<Gate> gates;
  uint32_t readTimeout = 4;  // the host's read time-out, 10 ms units
  uint32_t keepAliveMs = 1000;
  uint32_t phaseMs = 0;  // the gateway starts this long after the cold start
  uint32_t replyDelayMs = 0;
  uint32_t ackDelayMs = 0;  // the gateway's turnaround
  uint32_t maxRepeats = 3;
  // The gateway's answers to polls: station to poll-reply code ("" for none),
  // and the state telegrams it sends after the reply.
  std::map<std::string, std::string> replyCodes;
  std::vector<std::string> pollStates;
  std::vector<GatewayEvent> gatewayEvents;  // by time
  std::vector<HostAction> hostActions;      // by time
  uint64_t shutdownAtMs = 0;
  // Silences and closed ports, [from, to) after the gateway's start.
  std::vector<std::pair<uint64_t, uint64_t>> outages;
  std::string Describe() const;
};

// How wide the generator draws: each step adds a kind of trouble.
struct Breadth {
  bool bitGates = true;
  bool hostWrites = true;
  bool lineFaults = true;
  bool silences = true;
  bool portRequests = true;
  bool stationCycle = true;  // stations out of the poll cycle and back
  bool lateGates = true;     // gates declared while telegrams come
  bool controlNoise = true;  // noise with ACK, NAK, SOH, STX, ETX in it
  int faultScale = 1;        // line faults per world: up to 8 times this
};

Plan MakePlan(uint64_t seed, const Breadth &breadth = {});

struct RunOptions {
  bool trace = false;  // print the line trace, the puts and the driver's log
};

struct RunResult {
  std::vector<std::string> failures;
  uint64_t virtualMs = 0;
  uint64_t shutdownMs = 0;  // how long REQ_SHUTDOWN took
  uint32_t telegramsAnalysed = 0;
  uint32_t delivered = 0;
  uint32_t notDelivered = 0;
  uint32_t commandsReceived = 0;
  // R0086 to stations out of the poll cycle.
  uint32_t requestsReceived = 0;
  // Bit gates put to 0 outside analysis (line return, sector poll).
  uint32_t resetPuts = 0;
  // COMM read down in an outage or up after it.
  uint32_t commChecks = 0;
  // Stations and types whose polling within its time was checked.
  uint32_t pollsChecked = 0;
  // COMM still down at its check after a return, and how much longer it took.
  uint32_t lateReturns = 0;
  uint64_t worstLateMs = 0;
  // Writes answered 2: the gateway did not acknowledge the whole exchange.
  uint32_t writesUnacknowledged = 0;
  uint32_t unacknowledgedButReceived = 0;  // of those, the gateway got the text
  // What the run did, as a number: the scheduler's digest, and a hash of the
  // driver's line traffic and gate puts with their times. The same seed
  // gives the same numbers once the world runs one participant at a time.
  uint64_t scheduleDigest = 0;
  uint64_t fingerprint = 0;
};

RunResult RunPlan(const Plan &plan, const RunOptions &options);

}  // namespace worlds
