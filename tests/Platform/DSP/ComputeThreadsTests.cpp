// The shared compute threads: a split covers its range exactly once in parts of the asked
// size, each thread taking its own share first, and splits that meet (from other threads, or
// inside a part) run on their callers instead of waiting on each other. Inside a Ready scope
// the workers stay awake between splits (up to the spin limit) and splits behave the same; once
// the last scope closes every worker sleeps again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Platform/DSP/ComputeThreads.hpp"
#include "tests/support/ComputeThreadCount.hpp"
#include "tests/support/Watchdog.hpp"

namespace compute_threads_tests {

using platform::dsp::ComputeThreads;

using ThreadCount = testing_support::ComputeThreadCount;

// Sets the spin limit for one test and puts the earlier one back.
class SpinLimit {
 public:
  explicit SpinLimit(std::chrono::nanoseconds limit) : earlier_(ComputeThreads::spinLimit()) { ComputeThreads::setSpinLimit(limit); }
  ~SpinLimit() { ComputeThreads::setSpinLimit(earlier_); }

 private:
  std::chrono::nanoseconds earlier_;
};

// Long enough that workers inside a scope never give up spinning during a test.
constexpr auto spinForever = std::chrono::hours(1);

// Splits [0, total) over every thread and checks that it was covered once.
void expectCoveredOnce(std::int64_t total) {
  std::vector<std::atomic<int>> visits(static_cast<std::size_t>(total));
  ComputeThreads::split(total, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) ++visits[static_cast<std::size_t>(i)];
  });
  for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << "at " << i << " of " << total;
}

// Waits until `workers` workers sleep (after a split on every thread, the pool has count() - 1).
void waitUntilSleeping(std::size_t workers) {
  testing_support::waitUntil([&] { return ComputeThreads::sleepingWorkers() == workers; },
                             std::to_string(workers) + " compute workers sleep");
}

// A split of count() parts that each wait until all have started: it returns only once every
// worker has run a part of it, so every worker is running and has passed its first look for
// work, and no thread has run two parts. A worker that never comes ends the test through the
// watchdog. Returns the thread that ran each part.
std::vector<std::thread::id> runAPartOnEveryThread() {
  const auto threads = static_cast<std::int64_t>(ComputeThreads::count());
  std::vector<std::thread::id> runners(static_cast<std::size_t>(threads));
  std::atomic<std::int64_t> started{0};
  ComputeThreads::split(threads, 1, [&](std::int64_t begin, std::int64_t end) {
    runners[static_cast<std::size_t>(begin)] = std::this_thread::get_id();
    started += end - begin;
    testing_support::waitUntil([&] { return started.load() == threads; }, "every compute thread runs a part");
  });
  return runners;
}

// Checks for `stretch` that no worker sleeps. The stretch is thousands of times what a worker
// takes from the end of its part to its next choice between spinning and sleeping, so that a
// worker that goes to sleep is seen; it only bounds how long the check looks.
void expectNoneSleepsFor(std::chrono::milliseconds stretch) {
  const auto end = std::chrono::steady_clock::now() + stretch;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(ComputeThreads::sleepingWorkers(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Pieces per thread of 1 is a plain split: parts of at least the grain, one per thread at most.
// More pieces cut each thread's share further, down to parts of one.
TEST(ComputeThreadsConcurrencyTest, SplitsCoverTheRangeOnceInPartsOfAtLeastTheGrain) {
  struct Case {
    std::size_t threads;
    std::int64_t total, grain, pieces, parts;
  };
  for (const Case entry : {Case{4, 1000, 10, 1, 4}, Case{4, 25, 10, 1, 2}, Case{4, 19, 10, 1, 1}, Case{1, 1000, 10, 1, 1},
                           Case{3, 0, 1, 1, 1}, Case{2, 7, 0, 1, 2}, Case{4, 1000, 10, 4, 16}, Case{4, 25, 10, 4, 8},
                           Case{4, 19, 10, 4, 1}, Case{1, 1000, 10, 4, 1}, Case{4, 6, 1, 4, 6}, Case{3, 7, 0, 0, 3}}) {
    SCOPED_TRACE(testing::Message() << entry.threads << " threads, " << entry.total << " by " << entry.grain << ", "
                                    << entry.pieces << " pieces a thread");
    ThreadCount count(entry.threads);
    std::vector<std::atomic<int>> visits(static_cast<std::size_t>(entry.total));
    std::atomic<std::int64_t> parts{0};
    std::atomic<std::int64_t> shortest{entry.total};
    ComputeThreads::splitInPieces(entry.total, entry.grain, entry.pieces, [&](std::int64_t begin, std::int64_t end) {
      ++parts;
      std::int64_t seen = shortest.load();
      while (end - begin < seen && !shortest.compare_exchange_weak(seen, end - begin)) {
      }
      for (std::int64_t i = begin; i < end; ++i) ++visits[static_cast<std::size_t>(i)];
    });
    EXPECT_EQ(parts.load(), entry.parts);
    if (entry.parts > 1) {
      EXPECT_GE(shortest.load(), entry.pieces > 1 ? entry.total / entry.parts : entry.grain);
    }
    for (std::size_t i = 0; i < visits.size(); ++i) EXPECT_EQ(visits[i].load(), 1) << "at " << i;
  }
}

// A thread takes its own share of a split before anyone else's. With every part waiting
// until all have started, no thread runs two: part i goes to the thread whose share it is, on
// every split, whether the workers spin between splits or sleep and are woken: the caller runs
// the first, and each worker the same part every time.
TEST(ComputeThreadsConcurrencyTest, EachThreadRunsItsOwnShareOnEverySplit) {
  ThreadCount count(4);
  for (const std::chrono::nanoseconds limit : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(spinForever)}) {
    SCOPED_TRACE(testing::Message() << "spin limit " << limit.count() << " ns");
    SpinLimit spin(limit);
    const ComputeThreads::Ready ready;
    std::vector<std::thread::id> firstRunners;
    for (int round = 0; round < 20; ++round) {
      const auto runners = runAPartOnEveryThread();
      ASSERT_EQ(runners[0], std::this_thread::get_id()) << "round " << round;
      if (round == 0) firstRunners = runners;
      ASSERT_EQ(runners, firstRunners) << "round " << round;
    }
  }
}

TEST(ComputeThreadsConcurrencyTest, SplitsFromManyThreadsAndInsidePartsAllComplete) {
  ThreadCount count(3);
  constexpr std::int64_t total = 64;
  std::atomic<std::int64_t> covered{0};
  auto nested = [&] {
    ComputeThreads::split(total, 8, [&](std::int64_t begin, std::int64_t end) {
      // A split inside a part runs on the part's thread.
      ComputeThreads::split(end - begin, 1, [&](std::int64_t from, std::int64_t to) { covered += to - from; });
    });
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] {
    for (int round = 0; round < 20; ++round) nested();
  });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(covered.load(), 4 * 20 * total);
}

TEST(ComputeThreadsConcurrencyTest, SplitsInsideAReadyScopeCoverTheRangeOnceWhateverTheSpinLimit) {
  for (const std::chrono::nanoseconds limit : {std::chrono::nanoseconds(0), ComputeThreads::spinLimit(),
                                               std::chrono::nanoseconds(spinForever)}) {
    for (const std::size_t threads : {2u, 3u, 8u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, spin limit " << limit.count() << " ns");
      ThreadCount count(threads);
      SpinLimit spin(limit);
      const ComputeThreads::Ready ready;
      for (std::int64_t total = 1; total < 200; total += 7) expectCoveredOnce(total);
    }
  }
}

TEST(ComputeThreadsConcurrencyTest, WorkersStayAwakeWhileAnyScopeIsOpenAndSleepOnceTheLastCloses) {
  ThreadCount count(4);
  SpinLimit spin(spinForever);
  expectCoveredOnce(64);  // starts the workers
  waitUntilSleeping(3);   // outside every scope, workers sleep between splits
  {
    const ComputeThreads::Ready outer;
    waitUntilSleeping(0);  // opening wakes them before any split
    {
      const ComputeThreads::Ready inner;
      expectCoveredOnce(64);
    }
    // The outer scope still holds them: none sleeps however long the wait.
    for (int i = 0; i < 20; ++i) expectCoveredOnce(64);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ComputeThreads::sleepingWorkers(), 0u);
  }
  waitUntilSleeping(3);
}

TEST(ComputeThreadsConcurrencyTest, WorkersSleepInsideAScopeOnceTheSpinLimitPassesAndWakeForTheNextSplit) {
  ThreadCount count(4);
  SpinLimit spin(std::chrono::nanoseconds(0));
  const ComputeThreads::Ready ready;
  expectCoveredOnce(64);
  waitUntilSleeping(3);
  expectCoveredOnce(64);
  waitUntilSleeping(3);
}

// The workers a count change starts inside an open scope spin like the ones before them: each
// has run a part and gone on to look for more before the check starts, so one that went to
// sleep instead is seen. Then, with no spin at all, the same workers are seen going to sleep
// inside the scope, which shows that the check watches them.
TEST(ComputeThreadsConcurrencyTest, CountChangesWhileAScopeIsOpen) {
  ThreadCount count(4);
  SpinLimit spin(spinForever);
  {
    const ComputeThreads::Ready ready;
    expectCoveredOnce(64);
    for (const std::size_t threads : {2u, 6u, 1u, 3u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      ComputeThreads::setSpinLimit(spinForever);
      ComputeThreads::setCount(threads);
      expectCoveredOnce(64);
      runAPartOnEveryThread();
      expectNoneSleepsFor(std::chrono::milliseconds(100));
      ComputeThreads::setSpinLimit(std::chrono::nanoseconds(0));
      runAPartOnEveryThread();
      waitUntilSleeping(threads - 1);
    }
    // Woken by a split, they spin until the scope closes.
    ComputeThreads::setSpinLimit(spinForever);
    runAPartOnEveryThread();
    expectNoneSleepsFor(std::chrono::milliseconds(20));
  }
  waitUntilSleeping(2);
}

TEST(ComputeThreadsConcurrencyTest, ScopesOpenAndCloseConcurrentlyWithSplitsAndCountChanges) {
  ThreadCount count(4);
  SpinLimit spin(ComputeThreads::spinLimit());  // put back after the changes below
  constexpr std::int64_t total = 96;
  constexpr int callers = 4, rounds = 30;
  std::atomic<std::int64_t> covered{0};
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) threads.emplace_back([&] {
    for (int round = 0; round < rounds; ++round) {
      const ComputeThreads::Ready ready;
      const ComputeThreads::Ready nested;
      ComputeThreads::split(total, 4, [&](std::int64_t begin, std::int64_t end) {
        ComputeThreads::split(end - begin, 1, [&](std::int64_t from, std::int64_t to) { covered += to - from; });
      });
      if (round % 3 == 0) std::this_thread::yield();  // lets the scopes' count fall to zero now and then
    }
  });
  std::thread recount([&] {
    for (std::size_t threads = 2; running.load(); threads = threads % 5 + 1) {
      ComputeThreads::setCount(threads);
      ComputeThreads::setSpinLimit(threads % 2 == 0 ? std::chrono::nanoseconds(0) : std::chrono::microseconds(500));
      std::this_thread::yield();
    }
  });
  for (auto& thread : threads) thread.join();
  running = false;
  recount.join();
  EXPECT_EQ(covered.load(), callers * rounds * total);
  ComputeThreads::setCount(4);
  expectCoveredOnce(64);
  waitUntilSleeping(3);
}

}  // namespace compute_threads_tests
