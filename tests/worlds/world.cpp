// Runs one plan and checks the invariants over everything that happened.
#include "world.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "common/seam_thread.h"
#include "common/work_dir.h"
#include "dizuvor9.h"
#include "instance/instance.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "tovpro.h"

namespace worlds {
namespace {

using tarvo::DriverInstance;
using tarvo::testing::SeamThread;
using tarvo::testing::WorkDir;

constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEtx = 0x03, kAck = 0x06, kNak = 0x15;

// What the driver's threads did, in one order: bytes through the driver's
// port (the trace) and gate puts (the host's hook).
struct Event {
  // DeclareBegin and DeclareEnd bracket a gate declared while the driver runs.
  enum class Kind { Read, Write, Put, DeclareBegin, DeclareEnd } kind;
  uint32_t thread = 0;
  uint64_t ms = 0;
  std::vector<uint8_t> bytes;
  uint32_t gate = 0;
  double value = 0;
  bool gatewaySide = false;  // bytes through the gateway's end (shown in the trace only)
};

std::mutex gEventsMutex;
std::vector<Event> gEvents;
std::atomic<platform::Handle> gGatewayPort{nullptr};

void TraceSink(platform::Handle port, platform::SerialDirection direction, uint64_t ms,
               const uint8_t *bytes, uint32_t count) {
  Event event;
  event.gatewaySide = port == gGatewayPort.load();
  event.kind =
      direction == platform::SerialDirection::kRead ? Event::Kind::Read : Event::Kind::Write;
  event.thread = platform::CurrentThreadId();
  event.ms = ms;
  event.bytes.assign(bytes, bytes + count);
  std::lock_guard<std::mutex> lock(gEventsMutex);
  gEvents.push_back(std::move(event));
}

void Record(Event event) {
  std::lock_guard<std::mutex> lock(gEventsMutex);
  gEvents.push_back(std::move(event));
}

void PutHook(uint32_t gateId, double value) {
  Event event;
  event.kind = Event::Kind::Put;
  event.thread = platform::CurrentThreadId();
  event.ms = platform::NowMs();
  event.gate = gateId;
  event.value = value;
  std::lock_guard<std::mutex> lock(gEventsMutex);
  gEvents.push_back(std::move(event));
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  std::string out;
  char buffer[4];
  for (uint8_t b : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02X ", b);
    out += buffer;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

bool IsPollText(const std::string &text) {
  return text.size() == 13 && text.compare(4, 4, "0000") == 0 &&
         (text.compare(8, 5, "R5355") == 0 || text.compare(8, 5, "R5352") == 0);
}

// The telegram frames one reading thread took off the line, byte by byte.
struct FrameReader {
  std::vector<uint8_t> frame;
  // A complete 19-byte frame that waits for the driver's answer.
  std::optional<std::vector<uint8_t>> pending;
  std::vector<Event> pendingPuts;
  uint64_t pendingMs = 0;  // when its last byte was read

  // Returns true when a frame completed with this byte.
  bool Take(uint8_t byte) {
    if (frame.empty()) {
      if (byte == kSoh) frame.push_back(byte);
      return false;
    }
    if (frame.size() == 1 && byte < 0x20) {  // a control character is a frame of its own
      frame.clear();
      if (byte == kSoh) frame.push_back(byte);
      return false;
    }
    if (byte == kSoh && frame.size() < 18) {
      frame.assign(1, byte);
      return false;
    }
    frame.push_back(byte);
    if (frame.size() == 2 && byte != 'T') {
      frame.clear();
      return false;
    }
    if (frame.size() < 19) return false;
    pending = frame;
    frame.clear();
    return true;
  }
};

bool SoundFrame(const std::vector<uint8_t> &frame) {
  if (frame.size() != 19 || frame[1] != 'T' || frame[2] != '1' || frame[3] != kStx ||
      frame[17] != kEtx) {
    return false;
  }
  uint8_t bcc = 0;
  for (std::size_t i = 1; i <= 17; ++i) bcc ^= frame[i];
  return bcc == frame[18];
}

struct WriteRecord {
  HostAction action;
  uint64_t startMs = 0;
  uint64_t endMs = 0;
  int result = -1;
  uint16_t words[2] = {0, 0};
  std::string expectedText;  // what the gateway should get, "" for nothing
};

class Runner {
 public:
  Runner(const Plan &plan, const RunOptions &options) : plan_(plan), options_(options) {}

  RunResult Run();

 private:
  void Fail(const std::string &what) { result_.failures.push_back(what); }
  int Request(uint32_t opcode, void *params) {
    DriverRequest request{};
    request.instance = Instance();
    request.opcode = opcode;
    request.instanceNumber = 1;
    request.params = params;
    return EzoMain(&request);
  }
  DriverInstance *Instance() { return reinterpret_cast<DriverInstance *>(memory_.get()); }
  gateway::Config GatewayConfig();
  void Act(const HostAction &action);
  void StartHostRequest(const HostAction &action);
  void Shutdown();
  void Declare(const Gate &gate);
  void CheckEvents(const std::vector<Event> &events);
  void CheckDeliveries();
  void CheckCommands();
  void CheckPolls();
  void PrintTrace(const std::vector<Event> &events);

  const Plan &plan_;
  RunOptions options_;
  RunResult result_;
  std::unique_ptr<unsigned char[]> memory_;
  std::unique_ptr<sim::World> world_;
  std::unique_ptr<gateway::Gateway> gateway_;
  platform::Handle far_ = nullptr;
  uint64_t gatewayStartMs_ = 0;
  uint32_t commThreadId_ = 0;
  GateBook gates_;                     // every gate declared so far
  GateBook live_;                      // the gates as the checker's walk has met them
  std::map<uint32_t, int32_t> model_;  // the model's value of each gate
  std::vector<std::pair<std::string, uint64_t>> analysed_;  // text, when acknowledged
  std::vector<std::unique_ptr<WriteRecord>> writes_;
  std::vector<std::unique_ptr<SeamThread>> hostThreads_;
  std::vector<gateway::SentTelegram> sent_;
  std::vector<gateway::ReceivedText> received_;
};

gateway::Config Runner::GatewayConfig() {
  gateway::Config config;
  config.keepAliveMs = plan_.keepAliveMs;
  config.replyDelayMs = plan_.replyDelayMs;
  config.maxRepeats = plan_.maxRepeats;
  config.replyCodes = plan_.replyCodes;
  config.states = plan_.pollStates;
  const uint32_t turnaround = plan_.ackDelayMs;
  config.actions.push_back({0, [turnaround](gateway::Gateway &g) { g.SetAckDelay(turnaround); }});
  using Kind = GatewayEvent::Kind;
  for (const GatewayEvent &event : plan_.gatewayEvents) {
    std::function<void(gateway::Gateway &)> run;
    switch (event.kind) {
      case Kind::Telegram:
        run = [t = event.text](gateway::Gateway &g) { g.QueueTelegram(t); };
        break;
      case Kind::DropAcks:
        run = [n = event.n](gateway::Gateway &g) { g.DropAcks(n); };
        break;
      case Kind::LoseAcks:
        run = [n = event.n, a = event.part](gateway::Gateway &g) { g.LoseNextAcks(n, a); };
        break;
      case Kind::AckDelay:
        run = [n = event.n](gateway::Gateway &g) { g.SetAckDelay(n); };
        break;
      case Kind::Nak:
        run = [n = event.n](gateway::Gateway &g) { g.NakNextFrames(n); };
        break;
      case Kind::Corrupt:
        run = [n = event.n](gateway::Gateway &g) { g.CorruptNextChecks(n); };
        break;
      case Kind::Split:
        run = [n = event.n, p = event.part](gateway::Gateway &g) { g.SplitNextFrame(n, p); };
        break;
      case Kind::Noise:
        run = [b = event.bytes](gateway::Gateway &g) { g.SendNoise(b); };
        break;
      case Kind::Silent:
        run = [on = event.n != 0](gateway::Gateway &g) { g.SetSilent(on); };
        break;
    }
    config.actions.push_back({event.atMs, std::move(run)});
  }
  return config;
}

void Runner::StartHostRequest(const HostAction &action) {
  auto record = std::make_unique<WriteRecord>();
  record->action = action;
  WriteRecord *r = record.get();
  writes_.push_back(std::move(record));
  hostThreads_.push_back(std::make_unique<SeamThread>([this, r](const std::atomic<bool> &) {
    r->startMs = platform::NowMs();
    using Kind = HostAction::Kind;
    switch (r->action.kind) {
      case Kind::WriteCommand: {
        uint16_t value[2] = {0x5A5A, r->action.value};
        GateAccess access{};
        access.addressString = r->action.address.c_str();
        access.addressKind = KIND_COMMAND;
        access.value = value;
        r->result = Request(REQ_WRITE_GATE, &access);
        r->words[0] = value[0];
        r->words[1] = value[1];
        break;
      }
      case Kind::WriteTime: {
        std::string text = r->action.address;
        GateAccess access{};
        access.addressString = "TIME";
        access.addressKind = KIND_TIME;
        access.value = text.data();
        r->result = Request(REQ_WRITE_GATE, &access);
        break;
      }
      case Kind::Purge:
        r->result = Request(REQ_PURGE_INPUT, nullptr);
        break;
      case Kind::ClosePort:
        r->result = Request(REQ_CLOSE_PORT, nullptr);
        break;
      case Kind::OpenPort:
        r->result = Request(REQ_OPEN_PORT, nullptr);
        break;
      case Kind::ChangePort: {
        PortChange change{};
        std::strncpy(change.portName, "COM1", sizeof change.portName - 1);
        change.lineParams = LineParams{9600, 8, 0, 0};
        r->result = Request(REQ_CHANGE_PORT, &change);
        break;
      }
      default:
        break;
    }
    r->endMs = platform::NowMs();
  }));
}

void Runner::Act(const HostAction &action) {
  using Kind = HostAction::Kind;
  const uint64_t now = world_->Now() - gatewayStartMs_;
  switch (action.kind) {
    case Kind::ReadComm:
    case Kind::ExpectCommDown:
    case Kind::ExpectCommUp: {
      uint16_t record[2] = {0xABCD, 0xABCD};
      GateAccess access{};
      access.addressString = "COMM";
      access.addressKind = KIND_COMM;
      access.value = record;
      const int result = Request(REQ_READ_GATE, &access);
      if (!((result == RESULT_DONE && record[1] == 1) || (result == 2 && record[1] == 0)) ||
          record[0] != 0xABCD) {
        Fail("COMM read at " + std::to_string(now) + " ms: result " + std::to_string(result) +
             " with value " + std::to_string(record[1]));
      }
      if (action.kind != Kind::ReadComm) ++result_.commChecks;
      if (action.kind == Kind::ExpectCommDown && result != 2) {
        Fail("COMM still up at " + std::to_string(now) + " ms, 5 s into an outage");
      }
      if (action.kind == Kind::ExpectCommUp && result != RESULT_DONE) {
        // Late, but not wrong yet: a sequence of the driver's may have
        // purged the gateway's first ENQ after the return, and both sides
        // then wait out an ACK time-out. Up within 15 s more, or it is lost.
        const uint64_t from = world_->Now();
        const bool up = world_->RunUntil([this] { return Instance()->commOk.load() != 0; }, 15000);
        ++result_.lateReturns;
        result_.worstLateMs = std::max(result_.worstLateMs, world_->Now() - from);
        if (!up)
          Fail("COMM still down at " + std::to_string(now) +
               " ms and 15 s later, after the line returned");
      }
      break;
    }
    case Kind::WriteCommand:
    case Kind::WriteTime:
    case Kind::Purge:
    case Kind::ClosePort:
    case Kind::OpenPort:
    case Kind::ChangePort:
      StartHostRequest(action);  // on a host thread of its own: it may take seconds
      break;
    case Kind::Declare:
      for (const Gate &gate : plan_.gates) {
        if (gate.address == action.address) Declare(gate);
      }
      break;
  }
}

// Declares a gate to the host and to the driver, as a host does.
void Runner::Declare(const Gate &gate) {
  if (gate.late) {
    Event begin;
    begin.kind = Event::Kind::DeclareBegin;
    begin.ms = platform::NowMs();
    begin.bytes.assign(gate.address.begin(), gate.address.end());
    Record(begin);
  }
  const uint32_t id = tovpro::DeclareGate(1, gate.address, gate.gateType);
  GateDefinition definition{};
  definition.addressString = gate.address.c_str();
  definition.gateId = id;
  definition.gateType = gate.gateType;
  const int answer = Request(REQ_DECLARE_GATE, &definition);
  if (answer != RESULT_DONE || definition.addressKind != gate.kind) {
    Fail("gate " + gate.address + " declared with result " + std::to_string(answer) + " and kind " +
         std::to_string(definition.addressKind) + ", not kind " + std::to_string(gate.kind));
  }
  gates_.ids[gate.address] = id;
  gates_.addressOf[id] = gate.address;
  if (gate.kind == KIND_BIT) gates_.bitGates[id] = gate.address;
  if (gate.late) {
    Event end;
    end.kind = Event::Kind::DeclareEnd;
    end.ms = platform::NowMs();
    end.gate = id;
    end.bytes.assign(gate.address.begin(), gate.address.end());
    Record(end);
  }
}

void Runner::Shutdown() {
  DriverInstance *instance = Instance();
  const uint8_t clientId = instance->clientId;
  const uint64_t before = world_->Now();
  const int result = Request(REQ_SHUTDOWN, nullptr);
  result_.shutdownMs = world_->Now() - before;
  if (result != RESULT_DONE) Fail("shutdown answered " + std::to_string(result));
  // The driver's own bound: 10 s for the threads and requests to leave.
  if (result_.shutdownMs > 11000) {
    Fail("shutdown took " + std::to_string(result_.shutdownMs) + " ms");
  }
  if (instance->unsolicitedThread != nullptr) Fail("shutdown left the unsolicited thread");
  if (instance->commThread != nullptr) Fail("shutdown left the comm thread");
  if (instance->pollingThread != nullptr) Fail("shutdown left the polling thread");
  if (instance->port.load() != nullptr) Fail("shutdown left the port handle");
  if (instance->runtime != nullptr) Fail("shutdown left the run-time state");
  if (instance->mSections != nullptr) Fail("shutdown left the maps");
  if (tovpro::ClientRegistered(clientId)) Fail("shutdown left the host client registered");
  platform::Handle port = platform::SerialOpen("COM1");
  if (port == nullptr) {
    Fail("shutdown left COM1 open");
  } else {
    platform::SerialClose(port);
  }
  // Host requests still inside the driver are woken and leave.
  for (auto &thread : hostThreads_) {
    const uint64_t from = world_->Now();
    thread->Stop();
    if (world_->Now() - from > 5000) Fail("a host request stayed inside the driver after shutdown");
  }
}

RunResult Runner::Run() {
  WorkDir dir("tarvo-worlds");
  tovpro::Reset();
  tovpro::LogToCapture();
  {
    std::lock_guard<std::mutex> lock(gEventsMutex);
    gEvents.clear();
  }
  sim::WorldOptions worldOptions;
  worldOptions.seed = plan_.seed;
  world_ = std::make_unique<sim::World>(worldOptions);
  world_->CreateLinePair("COM1", "GW1");
  memory_.reset(new unsigned char[sizeof(DriverInstance)]);
  std::memset(memory_.get(), 0xCD, sizeof(DriverInstance));
  WorkDir::WriteFile("ruzEV901.INT", plan_.installation.InitFile());
  WorkDir::WriteFile("Config01.INT", plan_.installation.ConfigFile());

  PortConfig config{};
  std::strncpy(config.portName, "COM1", sizeof config.portName - 1);
  config.enable = 1;
  config.readTimeout = plan_.readTimeout;
  config.lineParams = LineParams{2400, 7, 2, 2};
  if (Request(REQ_COLD_START, &config) != RESULT_DONE) Fail("cold start failed");
  commThreadId_ = std::atomic_ref<uint32_t>(Instance()->commThreadId).load();

  for (const Gate &gate : plan_.gates) {
    if (!gate.late) Declare(gate);
  }
  live_ = gates_;
  tovpro::SetPutGateHook(&PutHook);

  far_ = platform::SerialOpen("GW1");
  gGatewayPort.store(far_);
  platform::SetSerialTrace(&TraceSink);
  world_->RunFor(plan_.phaseMs);
  gateway_ = std::make_unique<gateway::Gateway>(GatewayConfig(), far_);
  if (!gateway_->Start()) Fail("the gateway did not start");
  gatewayStartMs_ = gateway_->StartMs();

  for (const HostAction &action : plan_.hostActions) {
    if (action.atMs >= plan_.shutdownAtMs) break;
    const uint64_t at = gatewayStartMs_ + action.atMs;
    if (at > world_->Now()) world_->RunFor(at - world_->Now());
    Act(action);
  }
  const uint64_t end = gatewayStartMs_ + plan_.shutdownAtMs;
  if (end > world_->Now()) world_->RunFor(end - world_->Now());
  Shutdown();
  // Nothing of the driver acts any more, while the gateway goes on calling.
  const uint64_t stoppedAt = world_->Now();
  world_->RunFor(20000);

  gateway_->Stop();
  platform::SetSerialTrace(nullptr);
  tovpro::SetPutGateHook({});
  sent_ = gateway_->Sent();
  received_ = gateway_->Received();
  result_.virtualMs = world_->Now();

  std::vector<Event> events;
  {
    std::lock_guard<std::mutex> lock(gEventsMutex);
    events.swap(gEvents);
  }
  result_.scheduleDigest = world_->ScheduleDigest();
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  auto mix = [&hash](uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      hash ^= (value >> (8 * i)) & 0xFF;
      hash *= 1099511628211ull;
    }
  };
  for (const Event &event : events) {
    mix(static_cast<uint64_t>(event.kind) * 2 + (event.gatewaySide ? 1 : 0));
    mix(event.ms);
    for (uint8_t byte : event.bytes) mix(byte);
    mix(event.gate);
    mix(static_cast<uint64_t>(static_cast<int64_t>(event.value)));
  }
  result_.fingerprint = hash;
  if (options_.trace) {
    PrintTrace(events);
    std::printf("--- schedule digest %016llx after %llu turns; fingerprint %016llx\n",
                static_cast<unsigned long long>(result_.scheduleDigest),
                static_cast<unsigned long long>(world_->Turns()),
                static_cast<unsigned long long>(result_.fingerprint));
  }
  for (const Event &event : events) {
    if (!event.gatewaySide && event.ms > stoppedAt) {
      Fail(std::string(event.kind == Event::Kind::Put ? "a gate put" : "line traffic") + " at " +
           std::to_string(event.ms) + " ms, after the shutdown ended at " +
           std::to_string(stoppedAt));
      break;
    }
  }
  CheckEvents(events);
  CheckDeliveries();
  CheckCommands();
  CheckPolls();

  // The gates as the host holds them are the model's.
  for (const auto &[address, id] : gates_.ids) {
    if (address == "COMM" || address == "TIME") continue;
    double value = 0;
    if (!tovpro::GateValue(id, &value)) continue;
    const auto modelled = model_.find(id);
    const int32_t expected = modelled == model_.end() ? 0 : modelled->second;
    if (value != static_cast<double>(expected)) {
      Fail("gate " + address + " ends at " + std::to_string(value) + ", the model says " +
           std::to_string(expected));
    }
  }

  hostThreads_.clear();
  gateway_.reset();
  platform::SerialClose(far_);
  gGatewayPort.store(nullptr);
  world_.reset();
  memory_.reset();
  tovpro::Reset();
  return result_;
}

// Walks the driver's reads, writes and puts in their order. A telegram the
// driver acknowledged must have put exactly what the model says; a frame it
// refused puts nothing; a put outside analysis is a reset of a bit gate to 0.
void Runner::CheckEvents(const std::vector<Event> &events) {
  std::map<uint32_t, FrameReader> readers;
  std::optional<std::pair<std::string, uint32_t>> declaring;  // address, id

  // Bit gates put to 0 outside analysis come in batches: all of them when
  // the line comes back after a loss (or first comes to life), or, on the
  // comm thread, those of one type and station that a sector poll polls.
  struct Batch {
    uint64_t ms = 0;
    uint64_t quietMs = 0;  // since the thread last found bytes between frames
    std::vector<uint32_t> gates;
    std::map<uint32_t, std::string> bitGates;  // the map as it stood at the batch's start
  };
  std::map<uint32_t, Batch> batches;
  std::map<uint32_t, uint64_t> lastRead;  // the last bytes found between frames
  std::set<std::string> cameBack;         // stations that an M443C may have brought back
  auto closeBatch = [&](uint32_t thread) {
    Batch &batch = batches[thread];
    if (batch.gates.empty()) return;
    std::vector<uint32_t> gates = batch.gates;
    std::sort(gates.begin(), gates.end());
    std::string what;
    for (uint32_t gate : batch.gates) what += " " + gates_.addressOf[gate];
    what += " at " + std::to_string(batch.ms) + " ms";
    auto sameAs = [&](const std::vector<uint32_t> &expected) {
      // The gate being declared may or may not be in the map already.
      std::vector<uint32_t> without;
      for (uint32_t gate : gates) {
        if (!declaring || gate != declaring->second) without.push_back(gate);
      }
      std::vector<uint32_t> expectedWithout;
      for (uint32_t gate : expected) {
        if (!declaring || gate != declaring->second) expectedWithout.push_back(gate);
      }
      return without == expectedWithout;
    };
    if (thread == commThreadId_) {
      const std::string prefix = gates_.addressOf[gates.front()].substr(0, 4);
      std::vector<uint32_t> expected;
      for (const auto &[gate, address] : batch.bitGates) {
        if (address.compare(0, 4, prefix) == 0) expected.push_back(gate);
      }
      const Station *station = plan_.installation.FindStation(prefix.substr(1));
      if (station == nullptr || station->types.find(prefix[0]) == std::string::npos ||
          cameBack.count(station->address) == 0 || !sameAs(expected)) {
        Fail("a sector poll reset" + what +
             ", not the gates of one type of a station back in the cycle");
      }
    } else {
      std::vector<uint32_t> expected;
      for (const auto &[gate, address] : batch.bitGates) expected.push_back(gate);
      if (!sameAs(expected) || batch.quietMs < 4500) {
        Fail("bit gates reset" + what +
             (batch.quietMs < 4500
                  ? ", " + std::to_string(batch.quietMs) + " ms after the last byte (no lost line)"
                  : ", not all of them"));
      }
    }
    batch.gates.clear();
  };
  auto resolve = [&](FrameReader &reader, bool acknowledged, uint64_t ms) {
    const std::vector<uint8_t> frame = *reader.pending;
    const std::string text(frame.begin() + 4, frame.begin() + 17);
    std::vector<Put> got;
    for (const Event &put : reader.pendingPuts) {
      got.push_back({put.gate, static_cast<int32_t>(put.value)});
    }
    if (acknowledged) {
      if (!SoundFrame(frame))
        Fail("acknowledged a broken frame " + Hex(frame) + " at " + std::to_string(ms));
      // A gate being declared meanwhile may be known to the host and not yet
      // to the driver's map of bit gates, or to both: each is right.
      std::vector<Put> expected = Analyse(plan_.installation, live_, model_, text);
      if (got != expected && declaring) {
        GateBook hostKnows = live_;
        hostKnows.ids[declaring->first] = declaring->second;
        GateBook both = hostKnows;
        if (gates_.bitGates.count(declaring->second) != 0) {
          both.bitGates[declaring->second] = declaring->first;
        }
        for (const GateBook *book : {&hostKnows, &both}) {
          std::vector<Put> alternative = Analyse(plan_.installation, *book, model_, text);
          if (got == alternative) expected = alternative;
        }
      }
      if (got != expected) {
        std::string what = "telegram " + text + " at " + std::to_string(ms) + " ms put";
        for (const Put &p : got)
          what += " " + gates_.addressOf[p.gate] + "=" + std::to_string(p.value);
        what += "; the model puts";
        for (const Put &p : expected)
          what += " " + gates_.addressOf[p.gate] + "=" + std::to_string(p.value);
        Fail(what);
      }
      for (const Put &p : expected) model_[p.gate] = p.value;
      if (text[0] == 'Z' && text.compare(8, 5, "M443C") == 0) cameBack.insert(text.substr(1, 3));
      analysed_.emplace_back(text, ms);
      ++result_.telegramsAnalysed;
    } else if (!got.empty()) {
      Fail("refused frame " + Hex(frame) + " still put " + std::to_string(got.size()) + " gates");
    }
    reader.pending.reset();
    reader.pendingPuts.clear();
  };

  for (const Event &event : events) {
    if (event.gatewaySide) continue;
    if (event.kind == Event::Kind::DeclareBegin) {
      const std::string address(event.bytes.begin(), event.bytes.end());
      declaring.emplace(address, gates_.ids.at(address));
      continue;
    }
    if (event.kind == Event::Kind::DeclareEnd) {
      const std::string address(event.bytes.begin(), event.bytes.end());
      live_.ids[address] = event.gate;
      live_.addressOf[event.gate] = address;
      if (gates_.bitGates.count(event.gate) != 0) live_.bitGates[event.gate] = address;
      declaring.reset();
      continue;
    }
    FrameReader &reader = readers[event.thread];
    if (event.kind != Event::Kind::Put) {
      closeBatch(event.thread);
      // The line counts as alive when bytes are found between frames; bytes
      // read inside a frame (which may take a while to come) are not news.
      if (event.kind == Event::Kind::Read && reader.frame.empty()) {
        lastRead[event.thread] = event.ms;
      }
    }
    switch (event.kind) {
      case Event::Kind::DeclareBegin:
      case Event::Kind::DeclareEnd:
        break;
      case Event::Kind::Read:
        // The driver answers a frame it took before it reads on: a frame
        // that meets another read unanswered was not one to the driver (its
        // SOH came alone and timed out, the rest was read as stray bytes).
        if (reader.pending) resolve(reader, false, event.ms);
        for (uint8_t byte : event.bytes) {
          if (!reader.Take(byte)) continue;
          reader.pendingMs = event.ms;
          // Analysis posts the sector poll before the answer goes out, so
          // the comm thread may reset gates before the ACK is traced.
          const std::string text(reader.pending->begin() + 4, reader.pending->begin() + 17);
          if (text[0] == 'Z' && text.compare(8, 5, "M443C") == 0)
            cameBack.insert(text.substr(1, 3));
        }
        break;
      case Event::Kind::Write:
        // Analysis and answer follow the frame's last byte in the same
        // instant; a frame still unanswered later was given up.
        if (reader.pending && event.ms != reader.pendingMs) resolve(reader, false, event.ms);
        if (reader.pending)
          resolve(reader, !event.bytes.empty() && event.bytes[0] == kAck, event.ms);
        // An answer ends whatever part of a frame the thread had read: a
        // frame cut by the read time-out is refused, and its late rest is
        // read as stray bytes.
        reader.frame.clear();
        break;
      case Event::Kind::Put:
        if (reader.pending && event.ms != reader.pendingMs) resolve(reader, false, event.ms);
        if (reader.pending) {
          reader.pendingPuts.push_back(event);
          break;
        }
        if (declaring && declaring->second == event.gate && event.value == 0) {
          model_[event.gate] = 0;  // the declaration's starting value
          break;
        }
        if (gates_.bitGates.count(event.gate) == 0 || event.value != 0) {
          Fail("gate " + gates_.addressOf[event.gate] + " put to " + std::to_string(event.value) +
               " at " + std::to_string(event.ms) + " ms outside any telegram");
        }
        model_[event.gate] = 0;
        ++result_.resetPuts;
        {
          // A gate met again starts the next batch (a step tried again).
          if (std::count(batches[event.thread].gates.begin(), batches[event.thread].gates.end(),
                         event.gate) != 0) {
            closeBatch(event.thread);
          }
          Batch &batch = batches[event.thread];
          if (batch.gates.empty()) {
            batch.bitGates = live_.bitGates;
            batch.ms = event.ms;
            const auto read = lastRead.find(event.thread);
            batch.quietMs = read == lastRead.end() ? UINT64_MAX : event.ms - read->second;
          }
          batch.gates.push_back(event.gate);
        }
        break;
    }
  }
  for (auto &[thread, batch] : batches) closeBatch(thread);
}

// Every telegram the gateway counts as delivered was analysed within its
// sequence, and nothing was analysed that the gateway did not send.
void Runner::CheckDeliveries() {
  // Each analysis belongs to the first sending of its text whose sequence
  // was under way at that moment; a sending takes at most one analysis per
  // try (the telegram went again only when the first try was not taken).
  std::vector<bool> taken(analysed_.size(), false);
  std::vector<uint32_t> counts(sent_.size(), 0);
  auto within = [&](std::size_t s, std::size_t a) {
    return analysed_[a].first == sent_[s].text && analysed_[a].second >= sent_[s].startMs &&
           analysed_[a].second <= sent_[s].endMs;
  };
  // First one analysis for each delivered sending, in order; then the
  // repeats. A sending whose ENQ was never acknowledged sent no telegram.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t s = 0; s < sent_.size(); ++s) {
      const gateway::SendOutcome outcome = sent_[s].outcome;
      if (outcome == gateway::SendOutcome::NoAckToEnq) continue;
      if (pass == 0 && outcome != gateway::SendOutcome::Delivered) continue;
      const uint32_t limit = pass == 0 ? 1 : sent_[s].repeats + 1;
      for (std::size_t a = 0; a < analysed_.size() && counts[s] < limit; ++a) {
        if (!taken[a] && within(s, a)) {
          taken[a] = true;
          ++counts[s];
        }
      }
    }
  }
  for (std::size_t s = 0; s < sent_.size(); ++s) {
    const gateway::SentTelegram &sent = sent_[s];
    if (sent.outcome == gateway::SendOutcome::Delivered) {
      ++result_.delivered;
      if (counts[s] == 0) {
        Fail("telegram " + sent.text + " delivered at " + std::to_string(sent.startMs) + "-" +
             std::to_string(sent.endMs) + " ms but never analysed");
      }
    } else {
      ++result_.notDelivered;
    }
  }
  // The gateway records a sending when it ends; one still under way when
  // the world stopped has no record, and may have been analysed (even twice).
  uint64_t lastEnd = 0;
  for (const gateway::SentTelegram &sent : sent_) lastEnd = std::max(lastEnd, sent.endMs);
  std::string underway;
  for (std::size_t i = 0; i < analysed_.size(); ++i) {
    if (!taken[i] && analysed_[i].second >= lastEnd &&
        (underway.empty() || underway == analysed_[i].first)) {
      underway = analysed_[i].first;
      taken[i] = true;
    }
  }
  for (std::size_t i = 0; i < analysed_.size(); ++i) {
    if (!taken[i]) {
      Fail("analysed " + analysed_[i].first + " at " + std::to_string(analysed_[i].second) +
           " ms, more often than the gateway sent it");
    }
  }
}

// Texts at the gateway: polls of declared stations and types, and the
// host's writes, each at most once and only while its write ran.
void Runner::CheckCommands() {
  // A write that sends answers 0 when the gateway acknowledged the whole
  // exchange and 2 when it did not; one that sends nothing answers 1.
  auto sendsAnswer = [](int result) { return result == RESULT_DONE || result == 2; };
  for (auto &write : writes_) {
    const HostAction &a = write->action;
    if (a.kind == HostAction::Kind::WriteCommand) {
      write->expectedText = CommandText(plan_.installation, a.address, a.value);
      const bool sends = !write->expectedText.empty();
      if (sends != sendsAnswer(write->result)) {
        Fail("write of " + std::to_string(a.value) + " to " + a.address + " answered " +
             std::to_string(write->result) +
             (sends ? ", yet it has a code" : ", yet it has no code"));
      }
      const bool cleared = write->words[0] == 0 && write->words[1] == 0;
      if (sends && !cleared) Fail("a sent command left its value in " + a.address);
      if (!sends && (write->words[0] != 0x5A5A || write->words[1] != a.value)) {
        Fail("a refused command changed its value in " + a.address);
      }
    } else if (a.kind == HostAction::Kind::WriteTime) {
      bool valid = a.address.size() == 13 && a.address[0] == 'T';
      for (std::size_t i = 1; i < a.address.size(); ++i)
        valid = valid && a.address[i] >= '0' && a.address[i] <= '9';
      write->expectedText = valid ? a.address : "";
      if (valid != sendsAnswer(write->result)) {
        Fail("TIME write " + a.address + " answered " + std::to_string(write->result));
      }
    } else if (a.kind == HostAction::Kind::Purge && write->result != RESULT_DONE) {
      Fail("purge answered " + std::to_string(write->result));
    } else if (a.kind == HostAction::Kind::ChangePort) {
      // To the same name: while the port is open the device admits no second
      // opener; after a close the change opens it.
      const int expected = a.value == 1 ? RESULT_DONE : 2;
      if (write->result != expected) {
        Fail("change to the " + std::string(a.value == 1 ? "closed" : "open") + " port answered " +
             std::to_string(write->result));
      }
    }
    if (write->result == 2 && !write->expectedText.empty()) ++result_.writesUnacknowledged;
  }
  std::vector<bool> used(writes_.size(), false);
  for (const gateway::ReceivedText &text : received_) {
    if (!text.valid) continue;
    if (text.text.size() == 13 && text.text[0] == 'Z' &&
        text.text.compare(4, 9, "0000R0086") == 0) {
      // The request to a station that left the poll cycle: one per "M4446"
      // from it that the driver took before.
      const std::string station = text.text.substr(1, 3);
      uint32_t asked = 0, sent = 0;
      for (const auto &[analysed, ms] : analysed_) {
        if (ms <= text.timeMs && analysed[0] == 'Z' && analysed.compare(1, 3, station) == 0 &&
            analysed.compare(8, 5, "M4446") == 0 && plan_.installation.FindStation(station)) {
          ++asked;
        }
      }
      for (const gateway::ReceivedText &other : received_) {
        if (other.valid && other.text == text.text && other.timeMs <= text.timeMs) ++sent;
      }
      if (sent > asked) {
        Fail("the gateway got " + text.text + " at " + std::to_string(text.timeMs) +
             " ms, R0086 number " + std::to_string(sent) + " after " + std::to_string(asked) +
             " \"M4446\" from the station");
      }
      ++result_.requestsReceived;
      continue;
    }
    if (IsPollText(text.text)) {
      const Station *station = plan_.installation.FindStation(text.text.substr(1, 3));
      if (station == nullptr || station->types.find(text.text[0]) == std::string::npos) {
        Fail("poll " + text.text + " for no declared station and type");
      }
      continue;
    }
    ++result_.commandsReceived;
    // Receptions come in time order; each goes to the write of that text,
    // under way then, that ends first (so equal writes at once all match).
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < writes_.size(); ++i) {
      const WriteRecord &w = *writes_[i];
      if (!used[i] && sendsAnswer(w.result) && w.expectedText == text.text &&
          text.timeMs >= w.startMs && text.timeMs <= w.endMs &&
          (!best || w.endMs < writes_[*best]->endMs)) {
        best = i;
      }
    }
    if (best) used[*best] = true;
    if (!best)
      Fail("the gateway got " + text.text + " at " + std::to_string(text.timeMs) +
           " ms, which no host write sent");
  }
  // Answered 2 though the text reached the gateway: an ACK to the telegram
  // or the EOT went missing, so the driver could not know (counted).
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    if (used[i] && writes_[i]->result == 2) ++result_.unacknowledgedButReceived;
  }
  // A write that answered 0 reached the gateway.
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    const WriteRecord &w = *writes_[i];
    if (w.result == RESULT_DONE && !w.expectedText.empty() && !used[i]) {
      Fail("write of " + w.expectedText + " at " + std::to_string(w.startMs) +
           " ms answered done, but the gateway never got it");
    }
  }
}

// The polls come: the first cycle polls every type of every station, and
// a station brought back by M443C after M4446 gets a sector poll of all its
// types, each within a generous time on a line without outages (each fault
// on the way allows 10 s more).
void Runner::CheckPolls() {
  constexpr uint64_t kPerTypeMs = 45000;  // two exchanges and the reply wait
  auto faultsUntil = [&](uint64_t from, uint64_t to) {
    uint64_t count = 0;
    for (const GatewayEvent &e : plan_.gatewayEvents) {
      if (e.kind != GatewayEvent::Kind::Telegram && e.atMs >= from && e.atMs < to) ++count;
    }
    return count;
  };
  auto clean = [&](uint64_t from, uint64_t to) {
    if (to + gatewayStartMs_ >= gatewayStartMs_ + plan_.shutdownAtMs) return false;
    for (const auto &[a, b] : plan_.outages) {
      if (a < to && b > from) return false;
    }
    return true;
  };
  auto polled = [&](const std::string &station, char type, uint64_t from, uint64_t to) {
    const std::string text = std::string(1, type) + station + "0000R5355";
    return std::any_of(received_.begin(), received_.end(), [&](const gateway::ReceivedText &r) {
      return r.valid && r.text == text && r.timeMs >= from && r.timeMs <= to;
    });
  };
  auto leftCycle = [&](const std::string &station, uint64_t before) {
    return std::any_of(analysed_.begin(), analysed_.end(), [&](const auto &a) {
      return a.second <= before && a.first[0] == 'Z' && a.first.compare(1, 3, station) == 0 &&
             a.first.compare(8, 5, "M4446") == 0;
    });
  };
  const Installation &inst = plan_.installation;

  // The first cycle, armed by the cold start, begins pollingTime after the
  // line's first bytes.
  uint64_t types = 0;
  for (const Station &station : inst.stations) types += station.types.size();
  uint64_t deadline = static_cast<uint64_t>(inst.pollingTime) * 1000 + types * kPerTypeMs + 30000;
  deadline += 10000 * faultsUntil(0, deadline);
  if (clean(0, deadline)) {
    for (const Station &station : inst.stations) {
      if (leftCycle(station.address, gatewayStartMs_ + deadline)) continue;
      for (char type : station.types) {
        ++result_.pollsChecked;
        if (!polled(station.address, type, 0, gatewayStartMs_ + deadline)) {
          Fail("the first poll cycle did not poll " + std::string(1, type) + station.address +
               " by " + std::to_string(deadline) + " ms after the gateway's start");
        }
      }
    }
  }

  // Sector polls: an M443C after an M4446 of the same station.
  std::set<std::string> out;
  for (const auto &[text, ms] : analysed_) {
    if (text[0] != 'Z') continue;
    const std::string address = text.substr(1, 3);
    const Station *station = inst.FindStation(address);
    if (station == nullptr) continue;
    if (text.compare(8, 5, "M4446") == 0) out.insert(address);
    if (text.compare(8, 5, "M443C") != 0 || out.erase(address) == 0) continue;
    const uint64_t from = ms - gatewayStartMs_;
    uint64_t to = from + station->types.size() * kPerTypeMs + 30000;
    to += 10000 * faultsUntil(from, to);
    if (!clean(from, to)) continue;
    for (char type : station->types) {
      ++result_.pollsChecked;
      if (!polled(address, type, ms, gatewayStartMs_ + to)) {
        Fail("the sector poll that M443C started at " + std::to_string(ms) + " ms did not poll " +
             std::string(1, type) + address + " within " + std::to_string(to - from) + " ms");
      }
    }
  }
}

void Runner::PrintTrace(const std::vector<Event> &events) {
  std::printf("%s", plan_.Describe().c_str());
  std::printf("--- the gateway started at %llu ms\n",
              static_cast<unsigned long long>(gatewayStartMs_));
  for (const Event &event : events) {
    if (event.kind == Event::Kind::Put) {
      std::printf("%8llu t%-3u put %s = %g\n", static_cast<unsigned long long>(event.ms),
                  event.thread, gates_.addressOf[event.gate].c_str(), event.value);
    } else {
      std::printf("%8llu %s%-3u %s %s\n", static_cast<unsigned long long>(event.ms),
                  event.gatewaySide ? "gw" : "t", event.thread,
                  event.kind == Event::Kind::Read ? "<-" : "->", Hex(event.bytes).c_str());
    }
  }
  for (const gateway::SentTelegram &s : sent_) {
    std::printf("gateway sent %s %llu-%llu ms: %s, %u repeats\n", s.text.c_str(),
                static_cast<unsigned long long>(s.startMs),
                static_cast<unsigned long long>(s.endMs), gateway::OutcomeName(s.outcome),
                s.repeats);
  }
  for (const gateway::ReceivedText &r : received_) {
    std::printf("gateway got %s at %llu ms%s\n", r.text.c_str(),
                static_cast<unsigned long long>(r.timeMs), r.valid ? "" : " (invalid)");
  }
  for (const auto &w : writes_) {
    std::printf("host request %d %s %u: %llu-%llu ms, result %d\n",
                static_cast<int>(w->action.kind), w->action.address.c_str(), w->action.value,
                static_cast<unsigned long long>(w->startMs),
                static_cast<unsigned long long>(w->endMs), w->result);
  }
  for (const tovpro::LogLine &line : tovpro::CapturedLog()) {
    std::printf("log %d: %s\n", line.level, line.text.c_str());
  }
}

}  // namespace

RunResult RunPlan(const Plan &plan, const RunOptions &options) {
  Runner runner(plan, options);
  return runner.Run();
}

}  // namespace worlds
