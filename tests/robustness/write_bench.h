// Gate writes on a running instance, through real handshakes with a scripted
// gateway on a virtual line, and what the driver owes every write: a "TIME"
// value of 'T' and twelve digits, or a command gate's lowest set bit with a
// code in its C-section, becomes exactly that one text at the gateway; any
// other write sends nothing, logs nothing and leaves the value alone; the
// answer is 0 when the gateway took the text and 2 when it did not answer;
// a command's record loses its first 32 bits once the text went out, and the
// host's bytes beyond them are never touched. Shared by the fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/scripted_gateway.h"
#include "common/seam_thread.h"
#include "config/maps.h"
#include "gates/gate_requests.h"
#include "instance/instance.h"
#include "link/serial_port.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "robust_support.h"
#include "tovpro.h"

namespace robust {

// The C-sections the bench's instance knows, bit number to code: a plain one,
// one with gaps, and one whose name is as long as a bit address allows.
inline const std::map<std::string, std::map<int, std::string>> &WriteSections() {
  static const std::map<std::string, std::map<int, std::string>> sections = {
      {"CmdC", {{1, "Q0001"}, {2, "Q0002"}, {15, "Q000F"}}},
      {"GapC", {{0, "U0010"}, {2, "U0012"}}},
      {std::string(190, 'L') + "C", {{3, "R0003"}}},
  };
  return sections;
}

// One write as the host makes it. A null address or value stands for the
// host passing no pointer at all.
struct WriteCase {
  std::optional<std::string> address;
  int32_t kind = KIND_COMMAND;
  // KIND_TIME: the value string; otherwise the first two 16-bit words of the
  // record (the driver's word is the second).
  std::optional<std::string> text;
  uint16_t words[2] = {0, 0};
  bool silentGateway = false;
};

// The text the driver must send for a write, if any.
inline std::optional<std::string> ExpectedText(const WriteCase &c) {
  if (!c.address || !c.text) return std::nullopt;
  if (c.kind == KIND_TIME) {
    const std::string &v = *c.text;
    if (v.size() != 13 || v[0] != 'T') return std::nullopt;
    for (std::size_t i = 1; i < 13; ++i)
      if (v[i] < '0' || v[i] > '9') return std::nullopt;
    return v;
  }
  if (c.kind != KIND_COMMAND || c.words[1] == 0) return std::nullopt;
  int bit = 0;
  while ((c.words[1] >> bit & 1) == 0) ++bit;
  if (c.address->size() < 8) return std::nullopt;
  const auto section = WriteSections().find(c.address->substr(8));
  if (section == WriteSections().end()) return std::nullopt;
  const auto code = section->second.find(bit);
  if (code == section->second.end()) return std::nullopt;
  return c.address->substr(0, 8) + code->second;
}

class WriteBench {
 public:
  static sim::WorldOptions Options(uint64_t seed) {
    sim::WorldOptions options;
    options.seed = seed;
    return options;
  }

  explicit WriteBench(uint64_t seed) : world_(Options(seed)) {
    tovpro::Reset();
    tovpro::LogToCapture();
    tarvo::DriverInstance *instance = instance_.get();
    instance->clientId = 7;
    instance->instanceNumber = 3;
    for (const char *address : {"001", "250"}) {
      const int index = instance->stationCount++;
      std::memcpy(instance->stationAddresses[index], address, 3);
      std::memcpy(instance->stations[index].address, address, 4);
      instance->stations[index].panelType = 'A';
    }
    instance->mSections = new tarvo::MSectionMap;
    instance->cSections = new tarvo::CSectionMap;
    instance->bitGates = new tarvo::BitGateMap;
    for (const auto &[name, codes] : WriteSections()) {
      tarvo::BitCodeMap &map = (*instance->cSections)[tarvo::TextString::From(name).value()];
      for (const auto &[bit, code] : codes) map[bit] = tarvo::TextString::From(code).value();
    }
    instance->commOk.store(1);
    tarvo::SetColdStartStage(instance, tarvo::kStageRunning);

    world_.CreateLinePair("COM1", "GW1");
    tarvo::PortSettings settings{};
    std::strcpy(settings.portName, "COM1");
    settings.lineParams = LineParams{2400, 7, 2, 2};
    settings.controlFlags = 8;
    instance->port = tarvo::OpenPort(settings);
    gatewayEnd_ = platform::SerialOpen("GW1");
    instance->ackEvent = platform::CreateEvent(false, false);
    platform::LockInit(&instance->lock);
    gateway_ = std::make_unique<tarvo::testing::ScriptedGateway>(gatewayEnd_);
    // Stands in for the unsolicited thread: every arrival goes to the receive
    // side, which hands each ACK to the waiting handshake.
    receiver_ =
        std::make_unique<tarvo::testing::SeamThread>([instance](const std::atomic<bool> &stop) {
          while (!stop.load()) {
            const int waiting = platform::SerialWaitInput(instance->port, 250);
            if (waiting < 0) return;
            if (waiting == 1) tarvo::ReceiveFrame(instance);
          }
        });
  }

  ~WriteBench() {
    receiver_.reset();
    gateway_.reset();
    tarvo::DestroyConfigMaps(instance_.get());
    tovpro::Reset();
  }
  WriteBench(const WriteBench &) = delete;
  WriteBench &operator=(const WriteBench &) = delete;

  bool Ready() const { return instance_->port.load() != nullptr && gatewayEnd_ != nullptr; }

  void WriteAndCheck(const WriteCase &c, Findings *findings, std::string *shown) {
    const std::string line = (c.address ? Escaped(*c.address, 240) : std::string("(no address)")) +
                             " | kind " + std::to_string(c.kind) + " | " +
                             (c.text ? Escaped(*c.text, 40) : std::string("(no value)")) +
                             " | words " + std::to_string(c.words[0]) + " " +
                             std::to_string(c.words[1]) + (c.silentGateway ? " | silent" : "");
    *shown += line + "\n";
    gateway_->KeepSilent(c.silentGateway);
    const std::size_t textsBefore = gateway_->Texts().size();
    const std::size_t sentBefore = sim::WrittenBytes(instance_->port).size();
    const std::size_t logBefore = tovpro::CapturedLog().size();

    // The record: the driver's 32 bits, then two words that belong to the host.
    uint16_t record[4] = {c.words[0], c.words[1], 0x3333, 0x4444};
    std::string text = c.text.value_or("");
    std::vector<char> textBuffer(text.begin(), text.end());
    textBuffer.push_back('\0');
    GateAccess access;
    std::memset(&access, 0, sizeof access);
    access.addressString = c.address ? c.address->c_str() : nullptr;
    access.addressKind = c.kind;
    if (c.text)
      access.value = c.kind == KIND_TIME ? static_cast<void *>(textBuffer.data()) : record;
    DriverRequest request{instance_.get(), REQ_WRITE_GATE, 3, 0, &access};
    const int result = tarvo::WriteGate(&request);
    // Let the gateway take in whatever is still on its way.
    world_.RunFor(10);

    const auto expect = [&](bool holds, const std::string &what) {
      findings->Expect(holds, [&] { return "write " + line + ": " + what; });
    };
    const std::vector<std::string> texts = gateway_->Texts();
    const std::vector<std::string> fresh(texts.begin() + static_cast<std::ptrdiff_t>(textsBefore),
                                         texts.end());
    const bool sentBytes = sim::WrittenBytes(instance_->port).size() != sentBefore;
    expect(record[2] == 0x3333 && record[3] == 0x4444, "the host's words stay untouched");
    expect(std::string(textBuffer.data()) == text, "the value string is never changed");

    const std::optional<std::string> expected = ExpectedText(c);
    if (!expected) {
      expect(result == 1, "a write with nothing to send answers 1, got " + std::to_string(result));
      expect(!sentBytes, "a write with nothing to send puts nothing on the line");
      expect(tovpro::CapturedLog().size() == logBefore, "a refused write logs nothing");
      expect(record[0] == c.words[0] && record[1] == c.words[1],
             "a refused command keeps its value");
      return;
    }
    if (c.silentGateway) {
      expect(result == 2,
             "a write the gateway never answered answers 2, got " + std::to_string(result));
      expect(fresh.empty(), "without an ACK to the ENQ no telegram goes out");
    } else {
      expect(result == 0, "a write the gateway took answers 0, got " + std::to_string(result));
      expect(
          fresh == std::vector<std::string>{*expected},
          "the gateway got exactly '" + Escaped(*expected) + "'" +
              (fresh.empty() ? std::string(", got nothing") : ", got '" + Escaped(fresh[0]) + "'"));
    }
    if (c.kind == KIND_COMMAND) {
      expect(record[0] == 0 && record[1] == 0, "a sent command clears the first 32 bits");
    }
  }

  // Declared before the world, so that the block outlives everything the world unwinds.
  std::unique_ptr<tarvo::DriverInstance> instance_ = std::make_unique<tarvo::DriverInstance>();
  sim::World world_;
  platform::Handle gatewayEnd_ = nullptr;
  std::unique_ptr<tarvo::testing::ScriptedGateway> gateway_;
  std::unique_ptr<tarvo::testing::SeamThread> receiver_;
};

}  // namespace robust
