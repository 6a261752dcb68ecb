/*
 * Lets coroutines on the main loop wait, be woken early, or yield a turn. A wait pairs two timers:
 * the loop clock measures the delay, while the coroutine is suspended on an Asio timer used as a
 * gate. Expiry and cancel() both wake it by cancelling that gate, and the fired flag tells wait()
 * which one happened.
 */
#include "Platform/Runtime/Coroutines.hpp"

#include <asio/redirect_error.hpp>

namespace platform {

void spawn(MainLoop& loop, Awaitable<void> coroutine) {
  asio::co_spawn(loop.executor(), std::move(coroutine), [](std::exception_ptr) {});
}

struct CancellableTimer::State {
  explicit State(asio::io_context& context) : gate(context) {}
  // Never expires by itself; the loop clock's timer or cancel() wakes the waiter.
  asio::steady_timer gate;
  TimerHandle pending;
  bool fired = false;
  bool waiting = false;
};

CancellableTimer::CancellableTimer(MainLoop& loop)
    : loop_(loop), state_(std::make_shared<State>(loop.context())) {}

CancellableTimer::~CancellableTimer() { cancel(); }

Awaitable<bool> CancellableTimer::wait(Duration delay) {
  // The coroutine's own reference keeps the state valid if the timer object is destroyed during
  // the wait.
  auto state = state_;
  state->fired = false;
  state->waiting = true;
  state->gate.expires_at(asio::steady_timer::time_point::max());
  std::weak_ptr<State> weak = state;
  state->pending = loop_.after(delay, [weak] {
    if (auto alive = weak.lock()) {
      alive->fired = true;
      alive->gate.cancel();
    }
  });
  std::error_code ignored;
  // Cancelling the gate completes this wait with an error code, which is redirected so that a
  // normal wake-up doesn't throw.
  co_await state->gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  state->waiting = false;
  co_return state->fired;
}

void CancellableTimer::cancel() {
  state_->pending.cancel();
  if (state_->waiting) state_->gate.cancel();
}

bool CancellableTimer::isWaiting() const { return state_->waiting; }

Awaitable<void> sleepFor(MainLoop& loop, Duration delay) {
  CancellableTimer timer(loop);
  co_await timer.wait(delay);
}

Awaitable<void> hopToMainLoop(MainLoop& loop) { co_await asio::post(loop.executor(), asio::use_awaitable); }

}  // namespace platform
