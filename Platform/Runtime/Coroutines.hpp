#pragma once

// Coroutine helpers for the bridge's sequences with waits (paste pauses, clipboard restore,
// scheduled stop, cool-down). Every coroutine here runs on the MainLoop, so the main thread
// never blocks while it waits.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "Platform/Runtime/MainLoop.hpp"
#include "Platform/Runtime/ThreadPool.hpp"

namespace platform {

template <typename T = void>
using Awaitable = asio::awaitable<T>;

// Starts `coroutine` on the loop; exceptions that escape it are swallowed (the coroutine is
// expected to handle its own failures).
void spawn(MainLoop& loop, Awaitable<void> coroutine);

// A timer a coroutine can wait on and another party (on the loop thread) can cut short.
// Uses the loop's clock, so tests with a ManualClock drive it.
class CancellableTimer {
 public:
  explicit CancellableTimer(MainLoop& loop);
  ~CancellableTimer();
  CancellableTimer(const CancellableTimer&) = delete;
  CancellableTimer& operator=(const CancellableTimer&) = delete;

  // True when `delay` elapsed, false when cancel() ended the wait first. One wait at a time.
  Awaitable<bool> wait(Duration delay);
  // Ends the pending wait, if any. Loop thread only.
  void cancel();
  bool isWaiting() const;

 private:
  struct State;
  MainLoop& loop_;
  std::shared_ptr<State> state_;
};

// Waits `delay` of the loop's clock.
Awaitable<void> sleepFor(MainLoop& loop, Duration delay);

// Resumes the calling coroutine in a later turn of the loop.
Awaitable<void> hopToMainLoop(MainLoop& loop);

namespace detail {
template <typename R>
struct Outcome {
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
};
}  // namespace detail

namespace detail {
// Not a coroutine itself (GCC 12 mishandles lambda captures inside co_await expressions):
// returns the awaitable that completes on the loop once `work` has run on the pool.
template <typename R, typename F>
Awaitable<void> runAndResume(ThreadPool& pool, MainLoop& loop, std::shared_ptr<Outcome<R>> outcome, F work) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool, &loop, outcome, work = std::move(work)](auto handler) mutable {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        pool.submit([&loop, outcome, resume, work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              work();
            } else {
              outcome->value.emplace(work());
            }
          } catch (...) {
            outcome->error = std::current_exception();
          }
          asio::post(loop.executor(), [resume] { std::move (*resume)(); });
        });
      },
      asio::use_awaitable);
}
}  // namespace detail

// Runs `work` on a worker of `pool` and resumes on the loop with its result (or exception).
template <typename F>
auto runOnWorker(ThreadPool& pool, MainLoop& loop, F work) -> Awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto outcome = std::make_shared<detail::Outcome<R>>();
  co_await detail::runAndResume<R>(pool, loop, outcome, std::move(work));
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace platform
