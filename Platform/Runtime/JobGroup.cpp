#include "Platform/Runtime/JobGroup.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform {

struct JobGroup::State {
  struct Entry {
    Job job;
    std::stop_source stop;
    std::optional<std::thread::id> runner;  // set while the job runs
    bool dropped = false;                   // cancelled before it started: never runs
  };
  using Entries = std::list<Entry>;

  std::mutex mutex;
  std::condition_variable changed;
  Entries entries;  // queued, running and dropped-but-still-queued jobs
  bool closed = false;

  // Runs on the executor. The executor's stop token (its shut-down) reaches the job's too.
  void run(Entries::iterator entry, std::stop_token executorStop) {
    Job job;
    std::stop_source stop;
    {
      std::lock_guard lock(mutex);
      if (entry->dropped) {
        entries.erase(entry);
        return;
      }
      entry->runner = std::this_thread::get_id();
      job = std::move(entry->job);
      stop = entry->stop;
    }
    {
      std::stop_callback forward(executorStop, [stop]() mutable { stop.request_stop(); });
      try {
        job(stop.get_token());
      } catch (...) {
        // A job reports its own failures; one that escapes has nowhere to go.
      }
      job = nullptr;  // its captures go before the owner may go on
    }
    {
      std::lock_guard lock(mutex);
      entries.erase(entry);
    }
    changed.notify_all();
  }

  // Whether a job other than one running on the calling thread is queued or running.
  bool busy(bool countQueued) const {
    const auto self = std::this_thread::get_id();
    for (const auto& entry : entries) {
      if (entry.dropped) continue;
      if (entry.runner ? *entry.runner != self : countQueued) return true;
    }
    return false;
  }
};

JobGroup::JobGroup(ThreadPool& executor) : executor_(executor), state_(std::make_shared<State>()) {}

JobGroup::~JobGroup() { cancelAndWait(); }

bool JobGroup::submit(Job job) {
  State::Entries::iterator entry;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    entry = state_->entries.insert(state_->entries.end(), State::Entry{std::move(job), {}, std::nullopt});
  }
  // The entry stays in the list until its run (or cancelAndWait) removes it.
  executor_.submit([state = state_, entry](std::stop_token executorStop) { state->run(entry, executorStop); });
  return true;
}

void JobGroup::cancelAndWait() {
  std::vector<Job> dropped;
  {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    for (auto& entry : state_->entries) {
      entry.stop.request_stop();
      if (entry.runner || entry.dropped) continue;
      // Not started: it never will. The executor's wrapper still holds the entry and removes it.
      entry.dropped = true;
      dropped.push_back(std::move(entry.job));
    }
    state_->changed.wait(lock, [&] { return !state_->busy(false); });
  }
  dropped.clear();
}

void JobGroup::waitUntilIdle() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->busy(true); });
}

std::size_t JobGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return std::count_if(state_->entries.begin(), state_->entries.end(), [](const auto& entry) { return !entry.dropped; });
}

}  // namespace platform
