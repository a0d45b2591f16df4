// A scripted gateway for tests of the driver's sending side: a seam thread on
// the far end of a virtual line that acknowledges every ENQ, telegram and EOT
// (unless told to keep silent), ignores link resets, and keeps the text of
// every well-formed telegram it was sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/seam_thread.h"
#include "link/iso1745.h"
#include "platform/platform.h"

namespace tarvo::testing {

class ScriptedGateway {
 public:
  explicit ScriptedGateway(platform::Handle end);
  void KeepSilent(bool silent) { silent_.store(silent); }
  std::vector<std::string> Texts() const;
  // Frames with a wrong ETX or block check character.
  int BadFrames() const { return badFrames_.load(); }

 private:
  // How long the serving thread waits for input before it looks at its stop flag.
  static constexpr uint32_t kIdleWaitMs = 250;

  void Serve(const std::atomic<bool> &stop);
  void Take(std::vector<uint8_t> &pending);

  platform::Handle end_;
  std::atomic<bool> silent_{false};
  std::atomic<int> badFrames_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::unique_ptr<SeamThread> thread_;
};

inline ScriptedGateway::ScriptedGateway(platform::Handle end) : end_(end) {
  thread_ = std::make_unique<SeamThread>([this](const std::atomic<bool> &stop) { Serve(stop); });
}

inline std::vector<std::string> ScriptedGateway::Texts() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return texts_;
}

inline void ScriptedGateway::Serve(const std::atomic<bool> &stop) {
  std::vector<uint8_t> pending;
  while (!stop.load()) {
    if (platform::SerialWaitInput(end_, kIdleWaitMs) != 1) continue;
    uint32_t waiting = 0;
    if (!platform::SerialClearError(end_, &waiting) || waiting == 0) continue;
    std::vector<uint8_t> bytes(waiting);
    uint32_t got = 0;
    if (!platform::SerialRead(end_, bytes.data(), waiting, &got)) continue;
    pending.insert(pending.end(), bytes.begin(), bytes.begin() + got);
    Take(pending);
  }
}

// Consumes every complete frame at the front of pending; a frame cut short
// stays there until the rest of it arrives.
inline void ScriptedGateway::Take(std::vector<uint8_t> &pending) {
  const auto acknowledge = [this] {
    if (silent_.load()) return;
    const uint8_t ack = tarvo::kAck;
    uint32_t written = 0;
    platform::SerialWrite(end_, &ack, 1, &written);
  };
  while (!pending.empty()) {
    std::size_t used = 1;
    if (pending[0] == tarvo::kEnq || pending[0] == tarvo::kEot) {
      acknowledge();
    } else if (pending[0] == tarvo::kSoh) {
      if (pending.size() < 2) return;
      if (pending[1] == 'T') {
        if (pending.size() < tarvo::kTelegramSize) return;
        used = tarvo::kTelegramSize;
        uint8_t bcc = 0;
        for (std::size_t i = 1; i < tarvo::kTelegramSize - 1; ++i) bcc ^= pending[i];
        if (pending[17] != tarvo::kEtx || pending[18] != bcc) {
          badFrames_.fetch_add(1);
        } else {
          std::lock_guard<std::mutex> guard(mutex_);
          texts_.emplace_back(pending.begin() + 4, pending.begin() + 17);
        }
        acknowledge();
      } else if (pending[1] == 'L') {
        if (pending.size() < tarvo::kLinkReset.size()) return;
        used = tarvo::kLinkReset.size();
      }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  }
}

}  // namespace tarvo::testing
