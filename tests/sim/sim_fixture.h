// A world per test, and seam threads that run lambdas.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <list>

#include "platform/platform.h"
#include "platform/sim/sim.h"

class SimTest : public ::testing::Test {
 protected:
  // Starts fn on a seam thread (a participant). The lambda lives in the
  // fixture, which outlives the world and so every thread it runs on.
  platform::Handle Spawn(std::function<void()> fn, uint32_t *threadId = nullptr) {
    tasks_.push_back(std::move(fn));
    platform::Handle h = platform::StartThread(&RunTask, &tasks_.back(), 64 * 1024, threadId);
    EXPECT_NE(h, nullptr);
    return h;
  }

  // Declared before world_ so that the world (and its threads) ends first.
  std::list<std::function<void()>> tasks_;
  sim::World world_;

 private:
  static uint32_t RunTask(void *arg) {
    (*static_cast<std::function<void()> *>(arg))();
    return 0;
  }
};
