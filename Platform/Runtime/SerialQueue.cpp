/*
 * One thread takes work items from a locked deque and runs them in order. The thread and the queue
 * object share the core, which therefore outlives whichever goes first. Destruction sets `closing`
 * under the mutex; from then on new items are dropped, while those already queued still run.
 */
#include "Platform/Runtime/SerialQueue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {

struct SerialQueue::Core {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> work;
  bool closing = false;
  std::thread::id threadId;
  std::thread thread;

  void run() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return closing || !work.empty(); });
        if (work.empty()) return;
        next = std::move(work.front());
        work.pop_front();
      }
      // Runs with the mutex released, so an item may queue further work without deadlock.
      next();
    }
  }

  void push(std::function<void()> item) {
    {
      std::lock_guard lock(mutex);
      if (closing) return;
      work.push_back(std::move(item));
    }
    wake.notify_one();
  }
};

SerialQueue::SerialQueue(std::string label, Clock& clock)
    : label_(std::move(label)), clock_(clock), core_(std::make_shared<Core>()) {
  core_->thread = std::thread([core = core_] { core->run(); });
  core_->threadId = core_->thread.get_id();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(core_->mutex);
    core_->closing = true;
  }
  core_->wake.notify_all();
  // Joining from the queue's own thread would make it wait for itself.
  if (core_->thread.get_id() == std::this_thread::get_id()) {
    core_->thread.detach();  // destroyed from its own work item: the thread keeps the core alive
  } else {
    core_->thread.join();
  }
}

bool SerialQueue::isCurrent() const { return core_->threadId == std::this_thread::get_id(); }

void SerialQueue::async(std::function<void()> work) { core_->push(std::move(work)); }

void SerialQueue::asyncAfter(Duration delay, std::function<void()> work) {
  // The weak reference keeps a pending timer from extending the core's life; if the core is gone
  // when the timer fires, the work is dropped.
  std::weak_ptr<Core> weakCore = core_;
  clock_.armTimer(clock_.now() + delay, [weakCore, work = std::move(work)]() mutable {
    if (auto core = weakCore.lock()) core->push(std::move(work));
  });
}

}  // namespace platform
