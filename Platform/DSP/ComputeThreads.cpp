#include "Platform/DSP/ComputeThreads.hpp"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::dsp {

namespace {

// The row-loop workers. One loop at a time: a split that finds the pool busy runs on its
// caller, which also keeps a split inside a part from waiting on itself.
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
      stopping_ = false;
    }
    openblas_set_num_threads(1);
    busy_.store(false, std::memory_order_release);
  }

  void run(std::int64_t total, std::int64_t grain, void* context, ComputeThreads::Part part) {
    const std::size_t threads = count();
    const std::int64_t parts = std::min<std::int64_t>(static_cast<std::int64_t>(threads), total / std::max<std::int64_t>(grain, 1));
    if (parts < 2 || busy_.exchange(true, std::memory_order_acquire)) {
      part(context, 0, total);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      startWorkers(threads);
      job_ = Job{context, part, total, parts, 0, 0};
      ++generation_;
    }
    wake_.notify_all();
    // The caller works too, then waits for the parts others took.
    std::unique_lock lock(mutex_);
    while (job_.next < job_.parts) doPart(lock);
    done_.wait(lock, [this] { return job_.finished == job_.parts; });
    job_ = Job{};
    lock.unlock();
    busy_.store(false, std::memory_order_release);
  }

 private:
  struct Job {
    void* context = nullptr;
    ComputeThreads::Part part = nullptr;
    std::int64_t total = 0;
    std::int64_t parts = 0;
    std::int64_t next = 0;      // parts handed out
    std::int64_t finished = 0;  // parts done
  };

  // Takes the next part, runs it unlocked and counts it done. Called with `lock` held.
  void doPart(std::unique_lock<std::mutex>& lock) {
    const std::int64_t index = job_.next++;
    const Job job = job_;
    lock.unlock();
    const std::int64_t begin = job.total * index / job.parts;
    const std::int64_t end = job.total * (index + 1) / job.parts;
    job.part(job.context, begin, end);
    lock.lock();
    if (++job_.finished == job_.parts) done_.notify_all();
  }

  void startWorkers(std::size_t threads) {
    // A new worker counts the job about to be posted as unseen, so it takes part at once.
    while (workers_.size() + 1 < threads) workers_.emplace_back([this, seen = generation_] { work(seen); });
  }

  void work(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      while (job_.next < job_.parts) doPart(lock);
    }
  }

  void stop() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& worker : workers) worker.join();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  Job job_;
  std::uint64_t generation_ = 0;
  std::atomic<std::size_t> count_{0};  // 0 until first read
  bool stopping_ = false;
  std::atomic<bool> busy_{false};
};

ComputeThreadPool& computeThreadPool() {
  static ComputeThreadPool pool;
  return pool;
}

}  // namespace

std::size_t ComputeThreads::count() { return computeThreadPool().count(); }

void ComputeThreads::setCount(std::size_t threads) { computeThreadPool().setCount(threads); }

void ComputeThreads::splitErased(std::int64_t total, std::int64_t grain, void* context, Part part) {
  computeThreadPool().run(total, grain, context, part);
}

}  // namespace platform::dsp
