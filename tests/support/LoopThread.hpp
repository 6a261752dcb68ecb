#pragma once

#include <thread>

#include "Platform/Runtime/MainLoop.hpp"

namespace testing_support {

// Runs a MainLoop on a background thread for the fixture's lifetime, standing in for the main
// thread of the executable.
class LoopThread {
 public:
  explicit LoopThread(platform::Clock& clock = platform::Clock::system()) : loop_(clock) {
    thread_ = std::thread([this] { loop_.run(); });
    // Make sure run() has taken the loop thread before the test posts anything.
    loop_.sync([] {});
  }
  ~LoopThread() {
    loop_.stop();
    thread_.join();
  }

  platform::MainLoop& loop() { return loop_; }

  // Waits until everything posted before this call (and what it posted in turn, `turns` deep)
  // has run on the loop.
  void drain(int turns = 4) {
    for (int i = 0; i < turns; ++i) loop_.sync([] {});
  }

 private:
  platform::MainLoop loop_;
  std::thread thread_;
};

}  // namespace testing_support
