#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

namespace platform {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The source of time and of timers for everything that waits: main-loop timers, serial-queue
// delays, sleeps in background jobs. Production code uses Clock::system(); tests that exercise
// long waits (gestures, clipboard restore, fades, progress timers) hand in a ManualClock and
// move time forward themselves.
class Clock {
 public:
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;

  virtual SteadyTime now() const = 0;
  virtual WallTime wallNow() const = 0;

  // Calls `fire` once when `deadline` has passed, on a thread of the clock's choosing, unless
  // cancelTimer() came first. `fire` must be short: it normally posts work to a queue.
  virtual TimerId armTimer(SteadyTime deadline, std::function<void()> fire) = 0;

  // True when the timer had not fired yet and now never will. Once this returns, `fire` is
  // not running (unless the caller is `fire` itself).
  virtual bool cancelTimer(TimerId id) = 0;

  // Blocks the calling thread until `deadline`; returns false when `stop` was requested first.
  bool sleepUntil(SteadyTime deadline, std::stop_token stop = {});
  bool sleepFor(Duration duration, std::stop_token stop = {}) { return sleepUntil(now() + duration, std::move(stop)); }

  // Seconds since 1970 of wallNow(), with a fraction.
  double secondsSince1970() const;

  // The real clock, shared by the process.
  static Clock& system();
};

// Real time; timers fire on one background thread that the clock starts on first use.
class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  SteadyTime now() const override;
  WallTime wallNow() const override;
  TimerId armTimer(SteadyTime deadline, std::function<void()> fire) override;
  bool cancelTimer(TimerId id) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Time that moves only when a test calls advance(). Due timers fire in deadline order on the
// thread that calls advance(), each seeing now() equal to its own deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wallStart = WallTime(std::chrono::seconds(1'700'000'000)));
  ~ManualClock() override;

  SteadyTime now() const override;
  WallTime wallNow() const override;
  TimerId armTimer(SteadyTime deadline, std::function<void()> fire) override;
  bool cancelTimer(TimerId id) override;

  void advance(Duration by);
  // Number of timers armed and not yet fired or cancelled.
  std::size_t pendingTimers() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
