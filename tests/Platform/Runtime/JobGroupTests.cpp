#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "Platform/Runtime/CancellationError.hpp"
#include "Platform/Runtime/JobGroup.hpp"
#include "Platform/Runtime/MainLoop.hpp"
#include "Platform/Runtime/ThreadPool.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/Watchdog.hpp"

namespace job_group_tests {

using namespace std::chrono_literals;
using testing_support::Watchdog;

namespace {

// Counts how many copies of a job's captures are still alive.
struct Capture {
  explicit Capture(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) { ++*alive_; }
  Capture(const Capture& other) : alive_(other.alive_) { ++*alive_; }
  ~Capture() { --*alive_; }
  std::shared_ptr<std::atomic<int>> alive_;
};

// A job that runs until its stop token is requested, then says it has returned.
platform::JobGroup::Job runUntilStopped(std::promise<void>& started, std::atomic<bool>& returned) {
  return [&](std::stop_token stop) {
    started.set_value();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // the owner must wait for this tail too
    returned = true;
  };
}

}  // namespace

TEST(JobGroupConcurrentTest, CancelAndWaitReturnsOnlyAfterTheRunningJobsHaveReturned) {
  Watchdog watchdog("cancelling a running job");
  platform::ThreadPool pool(2);
  platform::JobGroup group(pool);
  std::promise<void> started;
  std::atomic<bool> returned{false};
  ASSERT_TRUE(group.submit(runUntilStopped(started, returned)));
  started.get_future().wait();
  EXPECT_EQ(group.size(), 1u);
  group.cancelAndWait();
  EXPECT_TRUE(returned);
  EXPECT_EQ(group.size(), 0u);
}

TEST(JobGroupConcurrentTest, JobsNotStartedAreDroppedUnrunAndLaterOnesRefused) {
  Watchdog watchdog("cancelling queued jobs");
  platform::ThreadPool pool(1);
  std::promise<void> release;
  pool.submit([wait = release.get_future().share()] { wait.wait(); });  // the only worker is busy
  auto alive = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> ran{false};
  {
    platform::JobGroup group(pool);
    ASSERT_TRUE(group.submit([&ran, capture = Capture(alive)](std::stop_token) { ran = true; }));
    EXPECT_EQ(*alive, 1);
    group.cancelAndWait();  // does not wait for the busy worker
    EXPECT_EQ(*alive, 0) << "the dropped job's captures are released at once";
    EXPECT_FALSE(group.submit([&ran](std::stop_token) { ran = true; }));
  }
  release.set_value();
  pool.submit([] {});
  std::promise<void> drained;
  pool.submit([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_FALSE(ran);
}

TEST(JobGroupConcurrentTest, AJobThatCancelsItsOwnGroupWaitsForTheOthersOnly) {
  Watchdog watchdog("a job cancelling its own group");
  platform::ThreadPool pool(2);
  platform::JobGroup group(pool);
  std::promise<void> started;
  std::atomic<bool> otherReturned{false};
  ASSERT_TRUE(group.submit(runUntilStopped(started, otherReturned)));
  started.get_future().wait();
  std::promise<bool> afterCancel;
  ASSERT_TRUE(group.submit([&](std::stop_token) {
    group.cancelAndWait();
    afterCancel.set_value(otherReturned.load());
  }));
  EXPECT_TRUE(afterCancel.get_future().get());
  group.cancelAndWait();
}

TEST(JobGroupConcurrentTest, WaitUntilIdleWaitsForQueuedAndRunningJobsWithoutCancelling) {
  Watchdog watchdog("waiting for idle");
  platform::ThreadPool pool(1);
  platform::JobGroup group(pool);
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(group.submit([&](std::stop_token stop) {
      std::this_thread::sleep_for(2ms);
      if (!stop.stop_requested()) ++finished;
    }));
  }
  group.waitUntilIdle();
  EXPECT_EQ(finished, 5);
  EXPECT_TRUE(group.submit([](std::stop_token) {}));
}

TEST(JobGroupConcurrentTest, TheExecutorsShutDownReachesTheJobsStopToken) {
  Watchdog watchdog("an executor shutting down under a group");
  std::promise<void> started;
  std::atomic<bool> returned{false};
  auto pool = std::make_unique<platform::ThreadPool>(1);
  platform::JobGroup group(*pool);
  ASSERT_TRUE(group.submit(runUntilStopped(started, returned)));
  started.get_future().wait();
  pool.reset();
  EXPECT_TRUE(returned);
}

// A background job waiting for the loop must not hold up an owner that cancels it from the
// loop thread: the wait ends, and the work never runs.
TEST(MainLoopConcurrentTest, SyncWithAStopTokenGivesUpBeforeTheWorkStarts) {
  Watchdog watchdog("a cancelled wait for the loop");
  testing_support::LoopThread thread;
  std::promise<void> release;
  thread.loop().post([wait = release.get_future().share()] { wait.wait(); });  // the loop is busy
  std::stop_source stop;
  std::atomic<bool> ran{false};
  std::promise<bool> cancelled;
  std::jthread waiter([&] {
    try {
      thread.loop().sync(stop.get_token(), [&] { ran = true; });
      cancelled.set_value(false);
    } catch (const platform::CancellationError&) {
      cancelled.set_value(true);
    }
  });
  stop.request_stop();
  EXPECT_TRUE(cancelled.get_future().get());
  release.set_value();
  thread.drain();
  EXPECT_FALSE(ran);

  // Without a stop request it is the ordinary sync.
  EXPECT_EQ(thread.loop().sync(std::stop_token{}, [] { return 7; }), 7);
}

}  // namespace job_group_tests
