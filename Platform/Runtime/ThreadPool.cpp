/*
 * Workers take jobs from one locked queue and run them unlocked. Each entry has a stop source
 * whose state is shared with the submitter's handle and, during the run, with the `running` list.
 * Shutdown can therefore request stop of queued and running jobs alike before it joins the
 * workers.
 */
#include "Platform/Runtime/ThreadPool.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

struct ThreadPool::Core {
  struct Entry {
    Job job;
    std::stop_source source;
  };

  std::string name;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Entry> queue;
  std::list<std::stop_source> running;
  bool closing = false;
  std::vector<std::thread> workers;

  void work() {
    for (;;) {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return closing || !queue.empty(); });
      // Tested before an entry is taken, so jobs still queued at shutdown are dropped.
      if (closing) return;
      Entry entry = std::move(queue.front());
      queue.pop_front();
      // A list keeps this iterator valid while other workers add and remove their own entries.
      auto self = running.insert(running.end(), entry.source);
      lock.unlock();
      // Cancelling a queued job does not remove it: it is still called, with a token that already
      // reports the stop.
      entry.job(entry.source.get_token());
      lock.lock();
      running.erase(self);
    }
  }
};

ThreadPool::ThreadPool(std::size_t threads, std::string name) : core_(std::make_unique<Core>()) {
  core_->name = std::move(name);
  // A request for zero threads still gets one worker; otherwise submitted jobs would never run.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
    core_->workers.emplace_back([core = core_.get()] { core->work(); });
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(core_->mutex);
    core_->closing = true;
    for (auto& source : core_->running) source.request_stop();
    for (auto& entry : core_->queue) entry.source.request_stop();
  }
  core_->wake.notify_all();
  for (auto& worker : core_->workers) worker.join();
}

ThreadPool::Handle ThreadPool::submit(Job job) {
  std::stop_source source;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closing) {
      source.request_stop();
      return Handle(source);
    }
    core_->queue.push_back({std::move(job), source});
  }
  core_->wake.notify_one();
  return Handle(source);
}

void ThreadPool::submit(std::function<void()> job) {
  submit(Job([job = std::move(job)](std::stop_token) { job(); }));
}

// Destroyed at exit like any static: by then every component has cancelled and joined its
// jobs, so the workers are idle.
ThreadPool& ThreadPool::shared() {
  static ThreadPool pool(4, "shared");
  return pool;
}

ThreadPool& ThreadPool::modelWork() {
  static ThreadPool pool(4, "model-work");
  return pool;
}

}  // namespace platform
