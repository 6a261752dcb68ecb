#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "Platform/Runtime/Clock.hpp"

namespace platform {

// A serial dispatch queue: work runs one item at a time, in submission order, on the queue's
// own thread. Destroying the queue runs what is already queued, then joins the thread.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label, Clock& clock = Clock::system());
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  bool isCurrent() const;

  void async(std::function<void()> work);
  void asyncAfter(Duration delay, std::function<void()> work);

  // Runs `work` on the queue and waits for it; inline when called from the queue itself.
  template <typename F>
  auto sync(F&& work) -> std::invoke_result_t<F>;

 private:
  struct Core;
  std::string label_;
  Clock& clock_;
  std::shared_ptr<Core> core_;
};

template <typename F>
auto SerialQueue::sync(F&& work) -> std::invoke_result_t<F> {
  using Result = std::invoke_result_t<F>;
  if (isCurrent()) return std::forward<F>(work)();
  auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(work));
  auto result = task->get_future();
  async([task] { (*task)(); });
  return result.get();
}

}  // namespace platform
