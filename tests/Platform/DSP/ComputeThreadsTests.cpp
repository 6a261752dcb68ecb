// The shared compute threads: a split covers its range exactly once in parts of the asked
// size, whichever threads run them, and splits that meet (from other threads, or inside a part)
// run on their callers instead of waiting on each other.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/DSP/ComputeThreads.hpp"

namespace compute_threads_tests {

using platform::dsp::ComputeThreads;

// Sets the thread count for one test and puts the earlier one back.
class ThreadCount {
 public:
  explicit ThreadCount(std::size_t threads) : earlier_(ComputeThreads::count()) { ComputeThreads::setCount(threads); }
  ~ThreadCount() { ComputeThreads::setCount(earlier_); }

 private:
  std::size_t earlier_;
};

TEST(ComputeThreadsConcurrencyTest, SplitsCoverTheRangeOnceInPartsOfAtLeastTheGrain) {
  struct Case {
    std::size_t threads;
    std::int64_t total, grain, parts;
  };
  for (const Case entry : {Case{4, 1000, 10, 4}, Case{4, 25, 10, 2}, Case{4, 19, 10, 1}, Case{1, 1000, 10, 1},
                           Case{3, 0, 1, 1}, Case{2, 7, 0, 2}}) {
    SCOPED_TRACE(testing::Message() << entry.threads << " threads, " << entry.total << " by " << entry.grain);
    ThreadCount count(entry.threads);
    std::vector<std::atomic<int>> visits(static_cast<std::size_t>(entry.total));
    std::atomic<std::int64_t> parts{0};
    std::atomic<std::int64_t> shortest{entry.total};
    ComputeThreads::split(entry.total, entry.grain, [&](std::int64_t begin, std::int64_t end) {
      ++parts;
      std::int64_t seen = shortest.load();
      while (end - begin < seen && !shortest.compare_exchange_weak(seen, end - begin)) {
      }
      for (std::int64_t i = begin; i < end; ++i) ++visits[static_cast<std::size_t>(i)];
    });
    EXPECT_EQ(parts.load(), entry.parts);
    if (entry.parts > 1) {
      EXPECT_GE(shortest.load(), entry.grain);
    }
    for (std::size_t i = 0; i < visits.size(); ++i) EXPECT_EQ(visits[i].load(), 1) << "at " << i;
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

}  // namespace compute_threads_tests
