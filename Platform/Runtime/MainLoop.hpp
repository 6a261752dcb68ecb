#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include "Platform/Runtime/Clock.hpp"
#include "Platform/Runtime/Error.hpp"

namespace platform {

// A timer armed on a MainLoop. Destroying the handle does not cancel the timer; cancel() does.
class TimerHandle {
 public:
  TimerHandle() = default;
  // Safe from any thread. After cancel() on the loop's own thread the callback never runs.
  void cancel();
  bool isArmed() const;

 private:
  friend class MainLoop;
  struct State;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class LoopStopped : public Error {
 public:
  LoopStopped() : Error("the main loop has stopped") {}
};

// The bridge's main run loop: an Asio io_context run by one thread (the main thread in the
// executable, a test's background thread in tests). Main-thread state of the bridge is touched
// only from work posted here.
class MainLoop {
 public:
  explicit MainLoop(Clock& clock = Clock::system());
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs posted work on the calling thread until stop(). That thread is the loop thread.
  void run();
  // Makes run() return once the handler that runs now has finished; later posts are dropped.
  void stop();
  bool isStopped() const;
  bool isLoopThread() const;

  // Queues `work` behind everything already posted. Callable from any thread.
  void post(std::function<void()> work);

  // Runs `work` on the loop and waits for its result; runs it inline when already on the loop
  // thread. Throws LoopStopped when the loop stopped before running it.
  template <typename F>
  auto sync(F&& work) -> std::invoke_result_t<F>;

  // Calls `work` on the loop after `delay` of the loop's clock.
  TimerHandle after(Duration delay, std::function<void()> work);

  Clock& clock() const { return clock_; }
  asio::io_context& context();
  asio::any_io_executor executor();

 private:
  struct Core;
  Clock& clock_;
  std::shared_ptr<Core> core_;
};

template <typename F>
auto MainLoop::sync(F&& work) -> std::invoke_result_t<F> {
  using Result = std::invoke_result_t<F>;
  if (isLoopThread()) return std::forward<F>(work)();
  if (isStopped()) throw LoopStopped();
  auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(work));
  auto result = task->get_future();
  post([task] { (*task)(); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    // The loop was destroyed with the work still queued.
    throw LoopStopped();
  }
}

}  // namespace platform
