/*
 * Exercises clocks, the main loop, queues, the thread pool, streams, coroutine helpers, signals
 * and folders, largely across real threads. With a ManualClock, time moves only when a test calls
 * advance(), so deadlines can be checked to the millisecond without waiting. LoopThread runs a
 * loop on a second thread; a test posts or arms work there, then calls drain() before it reads the
 * results, because plain vectors are shared without a lock. Promises do the same job where a test
 * must know that a thread has reached a certain point.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/Runtime/AsyncStream.hpp"
#include "Platform/Runtime/Clock.hpp"
#include "Platform/Runtime/Coroutines.hpp"
#include "Platform/Runtime/Folders.hpp"
#include "Platform/Runtime/MainLoop.hpp"
#include "Platform/Runtime/SerialQueue.hpp"
#include "Platform/Runtime/SignalSet.hpp"
#include "Platform/Runtime/ThreadPool.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace runtime_tests {

using namespace std::chrono_literals;
using platform::ManualClock;
using testing_support::LoopThread;

TEST(ManualClockTest, FiresDueTimersInDeadlineOrderAndSkipsCancelledOnes) {
  ManualClock clock;
  std::vector<int> fired;
  const auto start = clock.now();
  // Armed out of order, 30 ms before 10 ms, so that firing in arming order would show up as {3,
  // 1}.
  clock.armTimer(start + 30ms, [&] { fired.push_back(3); });
  clock.armTimer(start + 10ms, [&] { fired.push_back(1); });
  const auto cancelled = clock.armTimer(start + 20ms, [&] { fired.push_back(2); });
  EXPECT_TRUE(clock.cancelTimer(cancelled));
  clock.advance(25ms);
  EXPECT_EQ(fired, std::vector<int>({1}));
  // Lands exactly on 30 ms: a deadline equal to the current time counts as due.
  clock.advance(5ms);
  EXPECT_EQ(fired, std::vector<int>({1, 3}));
  EXPECT_EQ(clock.now(), start + 30ms);
  // The id was already cancelled above, so a second cancel finds nothing and returns false.
  EXPECT_FALSE(clock.cancelTimer(cancelled));
}

TEST(ManualClockTest, SleepWakesOnAConcurrentAdvanceOrStop) {
  ManualClock clock;
  std::promise<bool> slept;
  // Declared after the clock and the promise, so the jthread joins before either of them is
  // destroyed.
  std::jthread sleeper([&] { slept.set_value(clock.sleepFor(1s)); });
  while (clock.pendingTimers() == 0) std::this_thread::yield();
  // The loop above waits until the sleeper has armed its deadline. If the clock moved first, the
  // sleeper would count its second from the later time and nothing would wake it.
  clock.advance(1s);
  EXPECT_TRUE(slept.get_future().get());

  std::stop_source stop;
  std::promise<bool> interrupted;
  std::jthread second([&] { interrupted.set_value(clock.sleepFor(1h, stop.get_token())); });
  while (clock.pendingTimers() == 0) std::this_thread::yield();
  // The clock stays where it is, so only the stop request can end this one-hour sleep, and
  // sleepFor() reports that with false.
  stop.request_stop();
  EXPECT_FALSE(interrupted.get_future().get());
  // An interrupted sleep takes its timer with it; a leftover entry would keep the count at 1.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(SystemClockTest, CancelledTimerNeverFires) {
  platform::SystemClock clock;
  std::atomic<int> fired{0};
  const auto id = clock.armTimer(clock.now() + 50ms, [&] { ++fired; });
  EXPECT_TRUE(clock.cancelTimer(id));
  // Twice the 50 ms deadline on the real clock, so a timer that survived its cancellation would
  // have had time to fire.
  EXPECT_TRUE(clock.sleepFor(100ms));
  EXPECT_EQ(fired, 0);
}

TEST(MainLoopTest, PostedWorkRunsInOrderOnTheLoopThread) {
  LoopThread thread;
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) {
    // Captures i by value, since the loop variable changes while earlier items still wait to run.
    thread.loop().post([&, i] {
      EXPECT_TRUE(thread.loop().isLoopThread());
      order.push_back(i);
    });
  }
  // Returns after the posted items have run, which makes it sound to read the vector from this
  // thread.
  thread.drain();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(thread.loop().isLoopThread());
}

TEST(MainLoopTest, SyncReturnsValuesAndExceptionsAndRunsInlineOnTheLoop) {
  LoopThread thread;
  EXPECT_EQ(thread.loop().sync([] { return 42; }), 42);
  // The exception is thrown on the loop thread and comes out of sync() on the calling thread with
  // its type kept.
  EXPECT_THROW(thread.loop().sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  // Nested sync from the loop thread must not deadlock.
  EXPECT_EQ(thread.loop().sync([&] { return thread.loop().sync([] { return 7; }); }), 7);
}

TEST(MainLoopTest, SyncOnAStoppedLoopThrows) {
  platform::MainLoop loop;
  loop.stop();
  // Nothing will run the posted work any more, so sync() has to throw; waiting for a result would
  // block for good.
  EXPECT_THROW(loop.sync([] { return 1; }), platform::LoopStopped);
}

TEST(MainLoopTest, TimersFollowTheLoopClockAndCanBeCancelled) {
  ManualClock clock;
  LoopThread thread(clock);
  std::vector<std::string> fired;
  auto kept = thread.loop().after(100ms, [&] { fired.push_back("kept"); });
  auto dropped = thread.loop().after(50ms, [&] { fired.push_back("dropped"); });
  dropped.cancel();
  // Past the 50 ms timer but 1 ms short of the 100 ms one: an empty list shows both that cancel()
  // worked and that the kept timer is not early.
  clock.advance(99ms);
  thread.drain();
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(kept.isArmed());
  clock.advance(1ms);
  // advance() makes the timer due, but its callback runs on the loop thread, so the result is read
  // after a drain.
  thread.drain();
  EXPECT_EQ(fired, std::vector<std::string>({"kept"}));
  EXPECT_FALSE(kept.isArmed());
}

TEST(MainLoopTest, TimerOutlivingItsLoopIsHarmless) {
  ManualClock clock;
  int fired = 0;
  {
    platform::MainLoop loop(clock);
    loop.after(10ms, [&] { ++fired; });
  }
  // Passes the 10 ms deadline after the loop is gone, while the clock still lives; the callback
  // must not run.
  clock.advance(20ms);
  EXPECT_EQ(fired, 0);
}

TEST(SerialQueueTest, RunsWorkInOrderOnOneThreadAndSyncsInline) {
  platform::SerialQueue queue("com.tovin.test");
  std::vector<int> order;
  std::thread::id worker;
  for (int i = 0; i < 50; ++i) {
    queue.async([&, i] {
      // The first item records the thread and later ones compare with it. This needs no lock
      // because the items run one after another.
      if (i == 0) worker = std::this_thread::get_id();
      EXPECT_EQ(worker, std::this_thread::get_id());
      order.push_back(i);
    });
  }
  // The outer sync() queues behind the 50 items and so sees all of them. The inner one is called
  // on the queue's own thread and must run inline, or it would wait for itself.
  EXPECT_EQ(queue.sync([&] { return queue.sync([&] { return order.size(); }); }), 50u);
  EXPECT_EQ(queue.label(), "com.tovin.test");
}

TEST(SerialQueueTest, AsyncAfterWaitsForTheClock) {
  ManualClock clock;
  platform::SerialQueue queue("delayed", clock);
  std::atomic<bool> ran{false};
  queue.asyncAfter(300ms, [&] { ran = true; });
  clock.advance(299ms);
  // An empty sync() acts as a barrier: work already due has run by now, so false means too early
  // rather than not yet reached.
  queue.sync([] {});
  EXPECT_FALSE(ran);
  clock.advance(1ms);
  queue.sync([] {});
  EXPECT_TRUE(ran);
}

TEST(ThreadPoolTest, CancelReachesTheJobsStopToken) {
  platform::ThreadPool pool(2);
  std::promise<bool> sawStop;
  std::promise<void> started;
  auto handle = pool.submit([&](std::stop_token stop) {
    started.set_value();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    sawStop.set_value(true);
  });
  // Makes sure that cancel() meets a running job; one dropped before its start would leave sawStop
  // unset and the last line waiting.
  started.get_future().wait();
  handle.cancel();
  EXPECT_TRUE(sawStop.get_future().get());
}

TEST(ThreadPoolTest, ShutdownStopsRunningJobs) {
  std::promise<void> started;
  auto pool = std::make_unique<platform::ThreadPool>(1);
  pool->submit([&](std::stop_token stop) {
    started.set_value();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  // The pool must be destroyed while the job is running, not while it is still queued.
  started.get_future().wait();
  pool.reset();  // returns only because the job saw its stop request
  SUCCEED();
}

TEST(AsyncStreamTest, DeliversValuesThenEnds) {
  platform::AsyncStream<int> stream;
  int terminations = 0;
  // Counts how often the stream ends; the second finish() below must not raise it to 2.
  stream.onTermination([&] { ++terminations; });
  std::jthread producer([&] {
    for (int i = 0; i < 1000; ++i) stream.yield(i);
    stream.finish();
  });
  int expected = 0;
  while (auto value = stream.next()) EXPECT_EQ(*value, expected++);
  EXPECT_EQ(expected, 1000);
  // After the end a value is refused, and yield() says so by returning false.
  EXPECT_FALSE(stream.yield(5));
  stream.finish();
  EXPECT_EQ(terminations, 1);
}

TEST(AsyncStreamTest, FailureArrivesAfterEarlierValues) {
  platform::AsyncStream<std::string> stream;
  stream.yield("a");
  stream.fail(std::make_exception_ptr(std::runtime_error("broken")));
  // The failure takes its place behind the queued value, so "a" is still delivered before next()
  // throws.
  EXPECT_EQ(stream.next(), "a");
  EXPECT_THROW(stream.next(), std::runtime_error);
}

TEST(AsyncStreamTest, NextReturnsNothingWhenStopped) {
  platform::AsyncStream<int> stream;
  std::stop_source stop;
  std::jthread stopper([&] {
    // Gives next() time to block first. With no producer, the stop request is all that can release
    // it.
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(stream.next(stop.get_token()), std::nullopt);
}

// The consumer may destroy the stream as soon as next() has reported the end, while the
// producer's finish() is still returning. Many rounds, so that ThreadSanitizer sees consumers
// that look between the end and the wake-up.
TEST(AsyncStreamTest, AConsumerMayDestroyTheStreamOnceItSawTheEnd) {
  for (int round = 0; round < 200; ++round) {
    auto stream = std::make_unique<platform::AsyncStream<int>>();
    // Takes the raw pointer, because the unique_ptr itself is reset by the consumer while this
    // thread may still be inside finish().
    std::thread producer([ending = stream.get()] {
      ending->yield(1);
      ending->finish();
    });
    int values = 0;
    while (stream->next()) ++values;
    stream.reset();
    // Joined after the reset on purpose: joining first would remove the overlap between
    // destruction and finish().
    producer.join();
    ASSERT_EQ(values, 1);
  }
}

TEST(CoroutinesTest, CancellableTimerReportsElapsedOrCancelled) {
  ManualClock clock;
  LoopThread thread(clock);
  platform::CancellableTimer timer(thread.loop());
  std::vector<bool> outcomes;
  // The captures live in the lambda object, not in the coroutine frame, so waitOnce has to outlive
  // each coroutine it starts.
  auto waitOnce = [&]() -> platform::Awaitable<void> { outcomes.push_back(co_await timer.wait(500ms)); };
  thread.loop().sync([&] { platform::spawn(thread.loop(), waitOnce()); });
  // Lets the coroutine reach its wait before the clock moves; otherwise the 500 ms would be
  // counted from the later time.
  thread.drain();
  clock.advance(500ms);
  thread.drain();
  thread.loop().sync([&] { platform::spawn(thread.loop(), waitOnce()); });
  thread.drain();
  thread.loop().sync([&] {
    EXPECT_TRUE(timer.isWaiting());
    timer.cancel();
  });
  thread.drain();
  EXPECT_EQ(outcomes, std::vector<bool>({true, false}));
  // Well past the cancelled wait's 500 ms: it has already resumed with false and must not resume
  // again.
  clock.advance(1s);
  thread.drain();
  EXPECT_EQ(outcomes.size(), 2u);
}

TEST(CoroutinesTest, RunOnWorkerResumesOnTheLoopWithResultOrError) {
  LoopThread thread;
  platform::ThreadPool pool(2);
  std::promise<std::pair<int, bool>> result;
  std::promise<std::string> error;
  auto work = [&]() -> platform::Awaitable<void> {
    const int value = co_await platform::runOnWorker(pool, thread.loop(), [&] {
      EXPECT_FALSE(thread.loop().isLoopThread());
      return 21 * 2;
    });
    // Code after co_await is back on the loop thread, so the flag is true although the value was
    // computed on a worker.
    result.set_value({value, thread.loop().isLoopThread()});
    try {
      // A worker's exception is rethrown at the co_await, where an ordinary try block catches it.
      co_await platform::runOnWorker(pool, thread.loop(), []() -> void { throw std::runtime_error("worker failed"); });
    } catch (const std::exception& failure) {
      error.set_value(failure.what());
    }
  };
  platform::spawn(thread.loop(), work());
  EXPECT_EQ(result.get_future().get(), std::make_pair(42, true));
  EXPECT_EQ(error.get_future().get(), "worker failed");
}

TEST(SignalSetTest, DeliversSignalsOnTheLoop) {
  LoopThread thread;
  std::promise<std::pair<int, bool>> received;
  std::unique_ptr<platform::SignalSet> signals;
  thread.loop().sync([&] {
    signals = std::make_unique<platform::SignalSet>(thread.loop(), std::initializer_list<int>{SIGUSR1},
                                                    [&](int number) { received.set_value({number, thread.loop().isLoopThread()}); });
  });
  ::raise(SIGUSR1);
  // A promise can be set once, so a second delivery of the signal would throw in the handler.
  EXPECT_EQ(received.get_future().get(), std::make_pair(SIGUSR1, true));
  // Destroyed on the loop thread, where the handler runs, so the two cannot overlap.
  thread.loop().sync([&] { signals.reset(); });
}

TEST(FoldersTest, FollowTheHomeFolder) {
  testing_support::TemporaryHome home;
  EXPECT_EQ(platform::folders::home(), home.path());
  EXPECT_EQ(platform::folders::applicationSupport(), home.path() / "Library" / "Application Support");
  EXPECT_EQ(platform::folders::logs(), home.path() / "Library" / "Logs");
  EXPECT_EQ(platform::folders::caches(), home.path() / ".cache");
}

TEST(FoldersTest, HomeFallsBackToThePasswordDatabase) {
  testing_support::TemporaryHome home;
  unsetenv("HOME");
  const auto fallback = platform::folders::home();
  // The folder depends on the account running the test, so only its presence is checked.
  ASSERT_TRUE(fallback.has_value());
  EXPECT_FALSE(fallback->empty());
}

TEST(FoldersTest, CreatedFoldersAreOwnerOnly) {
  testing_support::TemporaryFolder root;
  const auto folder = root.path() / "a" / "b";
  platform::folders::createDirectories(folder);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // The mask drops bits such as set-group-ID, which a parent folder may pass on; what remains must
  // be exactly 0700.
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

}  // namespace runtime_tests
