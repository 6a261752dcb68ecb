#include "Platform/DSP/ComputeThreads.hpp"

#include "Platform/DSP/SplitClaims.hpp"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::dsp {

namespace {

using Clock = std::chrono::steady_clock;

// Long enough to bridge the gaps between a prediction's splits (a few microseconds to a few
// hundred on the models here), short enough that a prediction's single-threaded stretch or an
// oversubscribed machine wastes little. bench/encoder_layer.cpp's paused cases measure what a
// pause before a prediction costs.
constexpr std::chrono::nanoseconds defaultSpinLimit = std::chrono::microseconds(1500);
// A longer limit counts as "until the scope closes" (and keeps deadlines from overflowing).
constexpr std::chrono::nanoseconds longestSpin = std::chrono::hours(24);

// Tells the processor this is a wait loop: it saves power and the sibling hyperthread's
// issue slots, and leaves the loop without a mis-speculated memory order.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A bounded spin-wait. Most steps only relax; every few it gives the processor to any other
// thread ready to run (a machine with more compute threads than processors must still run the
// thread that posts the next split) and reads the clock.
class Spin {
 public:
  explicit Spin(std::chrono::nanoseconds limit) : deadline_(Clock::now() + std::min(limit, longestSpin)) {}

  // One step; false once the limit has passed.
  bool step() {
    if (++steps_ % yieldEvery != 0) {
      relax();
      return true;
    }
    std::this_thread::yield();
    return Clock::now() < deadline_;
  }

 private:
  static constexpr unsigned yieldEvery = 16;
  Clock::time_point deadline_;
  unsigned steps_ = 0;
};

// The row-loop workers. One split at a time: a split that finds the pool busy runs on its
// caller, which also keeps a split inside a part from waiting on itself.
//
// A split is posted as SplitClaims, which the caller (seat 0) and the workers (seats 1 on)
// claim parts from: a claim is only ever made on the split in force, so the split's fields,
// written before it is posted, stay put until its claimed parts are counted done. Sleepers
// block on `wake_` under `mutex_`; whoever posts a split or opens a scope notifies them only
// when some are asleep (`sleepers_`, read after the post, against the sleeper's own count
// before its last look: one of the two sees the other).
class ComputeThreadPool {
 public:
  ~ComputeThreadPool() { stop(); }

  // Read without the lock once set: every split and product asks.
  std::size_t count() {
    if (const std::size_t known = count_.load(std::memory_order_acquire)) return known;
    std::lock_guard lock(mutex_);
    if (count_.load(std::memory_order_relaxed) == 0) {
      const auto threads = static_cast<std::size_t>(std::max(1, openblas_get_num_threads()));
      openblas_set_num_threads(1);
      count_.store(threads, std::memory_order_release);
    }
    return count_.load(std::memory_order_relaxed);
  }

  void setCount(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    while (busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    stop();
    {
      std::lock_guard lock(mutex_);
      count_.store(threads, std::memory_order_release);
      stopping_.store(false, std::memory_order_relaxed);
    }
    openblas_set_num_threads(1);
    busy_.store(false, std::memory_order_release);
  }

  void run(std::int64_t total, std::int64_t grain, std::int64_t piecesPerThread, void* context, ComputeThreads::Part part) {
    const std::size_t threads = count();
    const std::int64_t shares = std::min<std::int64_t>(static_cast<std::int64_t>(threads), total / std::max<std::int64_t>(grain, 1));
    if (shares < 2 || busy_.exchange(true, std::memory_order_acquire)) {
      part(context, 0, total);
      return;
    }
    const std::int64_t parts = std::min({total, shares * std::max<std::int64_t>(piecesPerThread, 1), SplitClaims::mostParts});
    {
      std::lock_guard lock(mutex_);
      startWorkers(threads);
    }
    job_ = Job{context, part, total, parts};
    finished_.store(0, std::memory_order_relaxed);
    claims_.post(parts, shares);
    wakeSleepers();
    // The caller works too, then waits for the parts others took.
    takeParts(callerSeat);
    waitUntilFinished(parts);
    busy_.store(false, std::memory_order_release);
  }

  void openScope() {
    scopes_.fetch_add(1, std::memory_order_seq_cst);
    scopeOpenings_.fetch_add(1, std::memory_order_seq_cst);
    wakeSleepers();
  }

  void closeScope() { scopes_.fetch_sub(1, std::memory_order_release); }

  std::chrono::nanoseconds spinLimit() const { return std::chrono::nanoseconds(spinLimit_.load(std::memory_order_relaxed)); }
  void setSpinLimit(std::chrono::nanoseconds limit) { spinLimit_.store(limit.count(), std::memory_order_relaxed); }
  std::size_t sleepingWorkers() const { return sleepers_.load(std::memory_order_acquire); }

 private:
  struct Job {
    void* context = nullptr;
    ComputeThreads::Part part = nullptr;
    std::int64_t total = 0;
    std::int64_t parts = 0;
  };

  static constexpr std::size_t callerSeat = 0;

  // Runs parts of the split in force, its own share's first, while any are unclaimed; true if
  // it ran one.
  bool takeParts(std::size_t seat) {
    bool ran = false;
    while (const auto index = claims_.claim(seat)) {
      runPart(*index);
      ran = true;
    }
    return ran;
  }

  void runPart(std::int64_t index) {
    const Job job = job_;
    job.part(job.context, job.total * index / job.parts, job.total * (index + 1) / job.parts);
    // The caller may return and post the next split as soon as the count is full.
    if (finished_.fetch_add(1, std::memory_order_seq_cst) + 1 == job.parts && callerAsleep_.load(std::memory_order_seq_cst)) {
      std::lock_guard lock(mutex_);
      done_.notify_all();
    }
  }

  // The parts still running elsewhere are short, so the caller spins for them first.
  void waitUntilFinished(std::int64_t parts) {
    Spin spin(spinLimit());
    while (finished_.load(std::memory_order_acquire) != parts) {
      if (spin.step()) continue;
      std::unique_lock lock(mutex_);
      callerAsleep_.store(true, std::memory_order_seq_cst);
      done_.wait(lock, [&] { return finished_.load(std::memory_order_seq_cst) == parts; });
      callerAsleep_.store(false, std::memory_order_relaxed);
      return;
    }
  }

  void wakeSleepers() {
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  }

  // Under `mutex_`. The seats are laid out afresh only while no worker runs (the count
  // changes by stopping them all).
  void startWorkers(std::size_t threads) {
    if (workers_.empty() && claims_.seats() != threads) claims_ = SplitClaims(threads);
    while (workers_.size() + 1 < threads) workers_.emplace_back([this, seat = workers_.size() + 1] { work(seat); });
  }

  void work(std::size_t seat) {
    Spin spin(spinLimit());
    for (;;) {
      const std::uint64_t openings = scopeOpenings_.load(std::memory_order_seq_cst);
      if (stopping_.load(std::memory_order_acquire)) return;
      if (takeParts(seat)) {
        spin = Spin(spinLimit());
      } else if (scopes_.load(std::memory_order_acquire) == 0 || !spin.step()) {
        sleep(openings);
        spin = Spin(spinLimit());
      }
    }
  }

  // Blocks until a split is posted, a scope opens after `openings` were seen, or the pool stops.
  void sleep(std::uint64_t openings) {
    std::unique_lock lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    wake_.wait(lock, [&] {
      return stopping_.load(std::memory_order_relaxed) || claims_.anyLeft() ||
             scopeOpenings_.load(std::memory_order_seq_cst) != openings;
    });
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }

  void stop() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      stopping_.store(true, std::memory_order_release);
      workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& worker : workers) worker.join();
  }

  // Written by each split, read by the spinning workers: apart from the rest.
  alignas(64) SplitClaims claims_{1};  // laid out for the workers' seats under `mutex_`
  alignas(64) std::atomic<std::int64_t> finished_{0};  // parts of the split in force done
  alignas(64) Job job_;  // the split in force; written only while no part of it is claimed
  std::atomic<std::size_t> scopes_{0};           // Ready scopes open
  std::atomic<std::uint64_t> scopeOpenings_{0};  // Ready scopes ever opened
  std::atomic<std::size_t> sleepers_{0};         // workers blocked on wake_
  std::atomic<bool> callerAsleep_{false};        // the split's caller blocked on done_
  std::atomic<bool> stopping_{false};
  std::atomic<bool> busy_{false};                // a split is running
  std::atomic<std::size_t> count_{0};            // 0 until first read
  std::atomic<std::int64_t> spinLimit_{defaultSpinLimit.count()};

  std::mutex mutex_;  // guards workers_ and the sleeps on wake_ and done_
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
};

ComputeThreadPool& computeThreadPool() {
  static ComputeThreadPool pool;
  return pool;
}

}  // namespace

std::size_t ComputeThreads::count() { return computeThreadPool().count(); }

void ComputeThreads::setCount(std::size_t threads) { computeThreadPool().setCount(threads); }

void ComputeThreads::splitErased(std::int64_t total, std::int64_t grain, std::int64_t piecesPerThread, void* context, Part part) {
  computeThreadPool().run(total, grain, piecesPerThread, context, part);
}

ComputeThreads::Ready::Ready() : counted_(count() > 1) {
  if (counted_) computeThreadPool().openScope();
}

ComputeThreads::Ready::~Ready() {
  if (counted_) computeThreadPool().closeScope();
}

std::chrono::nanoseconds ComputeThreads::spinLimit() { return computeThreadPool().spinLimit(); }

void ComputeThreads::setSpinLimit(std::chrono::nanoseconds limit) { computeThreadPool().setSpinLimit(limit); }

std::size_t ComputeThreads::sleepingWorkers() { return computeThreadPool().sleepingWorkers(); }

}  // namespace platform::dsp
