// A test's helper thread, started through the platform seam so that it takes
// part in virtual time like the driver's own threads. The body gets a stop
// flag that the destructor (or Stop) raises before joining.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>

#include "platform/platform.h"

namespace tarvo::testing {

class SeamThread {
 public:
  using Body = std::function<void(const std::atomic<bool> &stop)>;

  explicit SeamThread(Body body) : body_(std::move(body)) {
    handle_ = platform::StartThread(&SeamThread::Run, this, 64 * 1024, nullptr);
    if (handle_ == nullptr) ADD_FAILURE() << "thread did not start";
  }
  ~SeamThread() { Stop(); }
  SeamThread(const SeamThread &) = delete;
  SeamThread &operator=(const SeamThread &) = delete;

  void Stop() {
    if (handle_ == nullptr) return;
    stop_.store(true);
    EXPECT_EQ(platform::JoinThread(handle_, 60000), platform::kWaitSignaled);
    platform::CloseThread(handle_);
    handle_ = nullptr;
  }

 private:
  static uint32_t Run(void *self) {
    auto *thread = static_cast<SeamThread *>(self);
    thread->body_(thread->stop_);
    return 0;
  }

  Body body_;
  std::atomic<bool> stop_{false};
  platform::Handle handle_ = nullptr;
};

}  // namespace tarvo::testing
