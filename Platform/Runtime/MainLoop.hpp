#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include "Platform/Runtime/CancellationError.hpp"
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

namespace detail {
// What a waiter of MainLoop::sync(stop, work) and the posted work agree on: whether the work
// may still start, has started, or has ended (run, or dropped with the loop).
class SyncGate {
 public:
  // The posted work: false when the waiter gave up, so the work must not run.
  bool begin();
  void end();
  // True once the work has ended; false when `stop` came before it began (it never will).
  bool wait(std::stop_token stop);

 private:
  enum class Phase { queued, running, ended, abandoned };
  std::mutex mutex_;
  std::condition_variable_any changed_;
  Phase phase_ = Phase::queued;
};
}  // namespace detail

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
  // The same for background jobs, which must not wait on the loop beyond their stop request
  // (their owner may be cancelling them from the loop thread): once `stop` is requested before
  // `work` has started, `work` never runs and CancellationError is thrown. Work that has
  // started is waited for.
  template <typename F>
  auto sync(std::stop_token stop, F&& work) -> std::invoke_result_t<F>;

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

template <typename F>
auto MainLoop::sync(std::stop_token stop, F&& work) -> std::invoke_result_t<F> {
  using Result = std::invoke_result_t<F>;
  if (isLoopThread()) return std::forward<F>(work)();
  if (stop.stop_requested()) throw CancellationError();
  if (isStopped()) throw LoopStopped();
  auto gate = std::make_shared<detail::SyncGate>();
  auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(work));
  auto result = task->get_future();
  // Ends the gate when the last copy of the posted work goes: after it ran, or when the loop
  // drops it unrun.
  auto ender = std::shared_ptr<detail::SyncGate>(gate.get(), [gate](detail::SyncGate*) { gate->end(); });
  post([task, ender] {
    if (ender->begin()) (*task)();
  });
  ender.reset();
  if (!gate->wait(stop)) throw CancellationError();
  try {
    return result.get();
  } catch (const std::future_error&) {
    throw LoopStopped();
  }
}

}  // namespace platform
