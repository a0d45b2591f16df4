// The receive side on a virtual line, and what it owes each frame: a sound
// telegram is handed to analysis as it is on the line and acknowledged, any
// other is refused with NAK and never analysed, control characters get their
// answers, anything else is dropped quietly; and the reception flag always
// ends at 0. Shared by the seeded robustness test and the fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "instance/instance.h"
#include "link/iso1745.h"
#include "link/serial_port.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "robust_support.h"
#include "tovpro.h"

namespace robust {

using tarvo::kAck;
using tarvo::kEnq;
using tarvo::kEot;
using tarvo::kEtx;
using tarvo::kNak;
using tarvo::kSoh;
using tarvo::kStx;

inline constexpr char kAnalysisPrefix[] = "RUZEV9>Analysis Message  ";
inline constexpr char kAnalysisSuffix[] = "  .";
inline constexpr char kCharacterFailed[] = "RUZEV9>: Failed to read a character from PLC";
inline constexpr char kTelegramFailed[] = "RUZEV9>: Failed to read an UBT from PLC";
inline constexpr char kBadTelegramPrefix[] = "RUZEV9>: Bad telegram from PLC (";

// Two lines: one that delivers at once, one at 19200 baud, so that frames
// also arrive while the receive side is reading them.
struct LineSetup {
  const char *driverEnd;
  const char *gatewayEnd;
  uint32_t baud;
};
inline constexpr LineSetup kLines[] = {{"COM1", "GW1", 0}, {"COM2", "GW2", 19200}};

using Bytes = std::vector<uint8_t>;

class ReceiveBench {
 public:
  ReceiveBench() {
    tovpro::Reset();
    tovpro::LogToCapture();
    for (const LineSetup &line : kLines) {
      world_.CreateLinePair(line.driverEnd, line.gatewayEnd, line.baud);
    }
    instance_->ackEvent = platform::CreateEvent(false, false);
  }
  ~ReceiveBench() { tovpro::Reset(); }
  ReceiveBench(const ReceiveBench &) = delete;
  ReceiveBench &operator=(const ReceiveBench &) = delete;

  bool Ready() const { return instance_->ackEvent != nullptr; }

  // Opens both ends of a line the way the driver and a gateway would.
  bool Open(const LineSetup &line) {
    tarvo::PortSettings settings{};
    std::strcpy(settings.portName, line.driverEnd);
    settings.lineParams = LineParams{19200, 8, 0, 0};
    instance_->port = tarvo::OpenPort(settings);
    gateway_ = platform::SerialOpen(line.gatewayEnd);
    return instance_->port.load() != nullptr && gateway_ != nullptr;
  }
  void Close() {
    platform::SerialClose(instance_->port.load());
    instance_->port = nullptr;
    platform::SerialClose(gateway_);
    gateway_ = nullptr;
  }

  // Bytes the receive side has taken off the line so far, read or purged.
  uint32_t Consumed() const {
    uint32_t total = 0;
    for (const sim::ReadCall &call : sim::ReadLog(instance_->port.load())) total += call.got;
    return total;
  }

  // Writes the bytes into the line, then calls ReceiveFrame while bytes wait,
  // checking each call. stream holds everything written so far; the new bytes
  // are its end.
  void Feed(const Bytes &stream, std::size_t from, Findings *findings) {
    uint32_t written = 0;
    platform::SerialWrite(gateway_, stream.data() + from,
                          static_cast<uint32_t>(stream.size() - from), &written);
    const int32_t linkBusy = instance_->linkBusy.load();
    const Bytes linkReset(tarvo::kLinkReset.begin(), tarvo::kLinkReset.end());

    // Every call takes at least one byte, so this bounds a receive side that would not.
    for (std::size_t call = 0; call <= stream.size() - from; ++call) {
      if (platform::SerialWaitInput(instance_->port.load(), 50) != 1) return;
      platform::WaitEvent(instance_->ackEvent, 0);  // no acknowledgement left over
      const uint32_t at = Consumed();
      const std::size_t logBefore = tovpro::CapturedLog().size();
      const std::size_t sentBefore = sim::WrittenBytes(instance_->port.load()).size();

      tarvo::ReceiveFrame(instance_.get());

      const Bytes sentAll = sim::WrittenBytes(instance_->port.load());
      const Bytes sent(sentAll.begin() + static_cast<std::ptrdiff_t>(sentBefore), sentAll.end());
      const std::vector<tovpro::LogLine> logAll = tovpro::CapturedLog();
      std::vector<std::string> logged;
      for (std::size_t i = logBefore; i < logAll.size(); ++i) logged.push_back(logAll[i].text);
      const bool acknowledged =
          platform::WaitEvent(instance_->ackEvent, 0) == platform::kWaitSignaled;

      const auto expect = [&](bool holds, const std::string &what) {
        findings->Expect(holds,
                         [&] { return "frame at byte " + std::to_string(at) + ": " + what; });
      };
      // What the receive side logged, for the messages of broken checks.
      const auto shownLog = [&] {
        return logged.empty() ? std::string() : robust::Escaped(logged[0]);
      };
      expect(instance_->receiving.load() == 0, "receiving ends at 0");
      expect(Consumed() > at, "the call took at least one byte");
      if (at >= stream.size()) {
        expect(false, "the receive side read beyond what was sent");
        return;
      }
      const auto byteAt = [&](std::size_t offset) -> int {
        return at + offset < stream.size() ? stream[at + offset] : -1;
      };
      const uint8_t first = stream[at];
      // A run of SOH heads one frame: the last of them does.
      std::size_t head = 0;
      while (first == kSoh && byteAt(head + 1) == kSoh) ++head;
      const int kind = first == kSoh ? byteAt(head + 1) : first;
      expect(acknowledged == (kind == kAck), "the ACK event is set exactly for an ACK");

      if (first == kSoh && kind == 'T') {
        expect(logged.size() == 1, "one analysis or one refusal");
        const std::size_t frameAt = at + head;
        if (frameAt + tarvo::kTelegramSize > stream.size()) {
          expect(sent == Bytes{kNak}, "a cut telegram is refused with NAK");
          if (logged.size() == 1 && logged[0] != kTelegramFailed) {
            expect(false, "a cut telegram is reported, got log '" + shownLog() + "'");
          }
          continue;
        }
        const Bytes frame(
            stream.begin() + static_cast<std::ptrdiff_t>(frameAt),
            stream.begin() + static_cast<std::ptrdiff_t>(frameAt) + tarvo::kTelegramSize);
        uint8_t bcc = 0;
        for (std::size_t i = 1; i + 1 < frame.size(); ++i) bcc ^= frame[i];
        const bool sound =
            frame[2] == '1' && frame[3] == kStx && frame[17] == kEtx && frame[18] == bcc;
        if (!sound) {
          expect(sent == Bytes{kNak}, "a damaged telegram is refused with NAK");
          if (logged.size() == 1 && logged[0].rfind(kBadTelegramPrefix, 0) != 0) {
            expect(false, "a damaged telegram is reported, got log '" + shownLog() + "'");
          }
          continue;
        }
        expect(sent == Bytes{kAck}, "a sound telegram is answered with one ACK");
        if (logged.size() != 1) continue;
        // The text as analysis shows it: its 13 characters, up to a zero byte.
        std::string text(frame.begin() + tarvo::kTelegramTextOffset,
                         frame.begin() + tarvo::kTelegramTextOffset + tarvo::kTelegramTextLength);
        text = text.substr(0, text.find('\0'));
        if (logged[0] != kAnalysisPrefix + text + kAnalysisSuffix) {
          expect(false, "analysis got the frame's text, got log '" + shownLog() + "'");
        }
      } else if (first == kSoh && kind == 'L') {
        expect(sent == (linkBusy != 0 ? Bytes{} : linkReset),
               "a link reset is answered unless a sequence runs");
        expect(logged.empty(), "nothing logged");
      } else if (first == kSoh && kind < 0) {
        expect(sent.empty() && logged == std::vector<std::string>{kCharacterFailed},
               "a lone SOH is reported and not answered");
      } else if (kind == kEnq || kind == kEot) {
        // Also behind a SOH whose frame was cut off.
        expect(sent == Bytes{kAck} && logged.empty(), "ENQ and EOT get an ACK");
      } else if (kind == kNak) {
        expect(sent == linkReset && logged.empty(), "NAK gets a link reset");
      } else {
        expect(sent.empty() && logged.empty(), "any other frame or byte is dropped quietly");
      }
    }
    findings->Expect(false, "the receive side kept finding input after the whole stream");
  }

  // Declared before the world, so that the block outlives everything the world unwinds.
  std::unique_ptr<tarvo::DriverInstance> instance_ = std::make_unique<tarvo::DriverInstance>();
  sim::World world_;
  platform::Handle gateway_ = nullptr;
};

}  // namespace robust
