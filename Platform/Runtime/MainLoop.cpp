/*
 * Runs posted work on one thread and brings timers back to that thread. A clock callback never
 * runs the timer's work itself but posts it to the same context that post() uses, so both share
 * one queue. SyncGate settles, under its mutex, whether a waiting thread may give up or must stay
 * until the work has ended. The context and flags live in a shared core that timers refer to only
 * weakly.
 */
#include "Platform/Runtime/MainLoop.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <mutex>

namespace platform {

struct MainLoop::Core {
  asio::io_context context{1};
  // Without this guard, run() would return as soon as the queue was empty.
  asio::executor_work_guard<asio::io_context::executor_type> keepAlive{context.get_executor()};
  std::atomic<std::thread::id> loopThread{};
  std::atomic<bool> stopped{false};
};

struct TimerHandle::State {
  Clock* clock = nullptr;
  Clock::TimerId id = 0;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
};

void TimerHandle::cancel() {
  if (!state_) return;
  // The exchange lets only the first cancel() reach the clock, even when several threads call it
  // at once.
  if (!state_->cancelled.exchange(true)) state_->clock->cancelTimer(state_->id);
}

bool TimerHandle::isArmed() const { return state_ && !state_->cancelled && !state_->done; }

namespace detail {

bool SyncGate::begin() {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::abandoned) return false;
  phase_ = Phase::running;
  return true;
}

void SyncGate::end() {
  {
    std::lock_guard lock(mutex_);
    // Work dropped after the waiter gave up also ends here, and the abandoned phase must stay as
    // it is.
    if (phase_ == Phase::abandoned) return;
    phase_ = Phase::ended;
  }
  changed_.notify_all();
}

bool SyncGate::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Wakes when the work has ended or when stop is requested; the phase then decides which answer
  // is given.
  changed_.wait(lock, stop, [&] { return phase_ == Phase::ended; });
  if (phase_ == Phase::ended) return true;
  if (phase_ == Phase::queued) {
    // Set under the same lock that begin() takes, so the work can't start once the waiter has
    // left.
    phase_ = Phase::abandoned;
    return false;
  }
  // Running on the loop now: it may use what the waiter lent it, so it is waited for.
  changed_.wait(lock, [&] { return phase_ == Phase::ended; });
  return true;
}

}  // namespace detail

MainLoop::MainLoop(Clock& clock) : clock_(clock), core_(std::make_shared<Core>()) {}

MainLoop::~MainLoop() { stop(); }

void MainLoop::run() {
  core_->loopThread = std::this_thread::get_id();
  // A stop() that came before run() is honoured here, so the loop never starts.
  if (!core_->stopped) core_->context.run();
  core_->loopThread = std::thread::id{};
}

void MainLoop::stop() {
  core_->stopped = true;
  core_->keepAlive.reset();
  core_->context.stop();
}

bool MainLoop::isStopped() const { return core_->stopped; }

bool MainLoop::isLoopThread() const { return core_->loopThread.load() == std::this_thread::get_id(); }

void MainLoop::post(std::function<void()> work) {
  if (core_->stopped) return;
  asio::post(core_->context, std::move(work));
}

TimerHandle MainLoop::after(Duration delay, std::function<void()> work) {
  auto state = std::make_shared<TimerHandle::State>();
  state->clock = &clock_;
  std::weak_ptr<Core> weakCore = core_;
  // The clock may fire after this loop is gone; the weak reference makes that a no-op.
  state->id = clock_.armTimer(clock_.now() + delay, [weakCore, state, work = std::move(work)]() mutable {
    auto core = weakCore.lock();
    if (!core || core->stopped) return;
    asio::post(core->context, [state, work = std::move(work)] {
      // cancel() may arrive after the clock fired but while this handler is still queued, so the
      // flag is checked again on the loop.
      if (state->cancelled) return;
      state->done = true;
      work();
    });
  });
  return TimerHandle(std::move(state));
}

asio::io_context& MainLoop::context() { return core_->context; }

asio::any_io_executor MainLoop::executor() { return core_->context.get_executor(); }

}  // namespace platform
