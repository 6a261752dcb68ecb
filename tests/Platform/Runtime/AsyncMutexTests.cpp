#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Runtime/AsyncMutex.hpp"
#include "Platform/Runtime/Coroutines.hpp"
#include "tests/support/LoopThread.hpp"

namespace async_mutex_tests {

namespace {

using namespace std::chrono_literals;

// Takes the mutex, notes its start, waits `hold` of the loop's clock, notes its end.
platform::Awaitable<void> holder(platform::AsyncMutex& mutex, platform::MainLoop& loop, std::vector<std::string>& trace,
                                 std::string name, platform::Duration hold) {
  auto guard = co_await mutex.lock();
  trace.push_back(name + " in");
  co_await platform::sleepFor(loop, hold);
  trace.push_back(name + " out");
}

platform::Awaitable<void> failingHolder(platform::AsyncMutex& mutex, std::vector<std::string>& trace) {
  auto guard = co_await mutex.lock();
  trace.push_back("failing in");
  throw std::runtime_error("failed while holding");
}

}  // namespace

TEST(AsyncMutexTest, HoldersTakeTurnsAcrossTheirWaitsFirstComeFirstServed) {
  platform::ManualClock clock;
  testing_support::LoopThread thread(clock);
  auto& loop = thread.loop();
  platform::AsyncMutex mutex(loop);
  std::vector<std::string> trace;
  loop.sync([&] {
    platform::spawn(loop, holder(mutex, loop, trace, "a", 10ms));
    platform::spawn(loop, failingHolder(mutex, trace));
    platform::spawn(loop, holder(mutex, loop, trace, "b", 5ms));
  });
  thread.drain();
  EXPECT_EQ(trace, (std::vector<std::string>{"a in"}));
  EXPECT_EQ(loop.sync([&] { return mutex.waiterCount(); }), 2u);

  clock.advance(10ms);
  thread.drain();
  // A holder that fails releases the mutex on its way out.
  EXPECT_EQ(trace, (std::vector<std::string>{"a in", "a out", "failing in", "b in"}));
  clock.advance(5ms);
  thread.drain();
  EXPECT_EQ(trace.back(), "b out");
  EXPECT_FALSE(loop.sync([&] { return mutex.isLocked(); }));
}

}  // namespace async_mutex_tests
