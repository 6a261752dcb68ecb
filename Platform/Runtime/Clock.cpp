/*
 * Blocks threads and fires callbacks at deadlines, in real time or in time moved by hand. Sleeping
 * is built on the virtual arm and cancel calls, so it works the same on either clock. Both clocks
 * index each pending timer twice, by deadline to find the next one due and by id to cancel it, and
 * change the two maps together under one mutex. Callbacks run with that mutex released, so they
 * may arm or cancel timers themselves.
 */
#include "Platform/Runtime/Clock.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

bool Clock::sleepUntil(SteadyTime deadline, std::stop_token stop) {
  struct Waiter {
    std::mutex mutex;
    std::condition_variable_any wake;
    bool fired = false;
  };
  // Shared with the callback, which may still be releasing the mutex when the sleeper wakes and
  // returns.
  auto waiter = std::make_shared<Waiter>();
  const TimerId id = armTimer(deadline, [waiter] {
    std::lock_guard lock(waiter->mutex);
    waiter->fired = true;
    waiter->wake.notify_all();
  });
  std::unique_lock lock(waiter->mutex);
  const bool fired = waiter->wake.wait(lock, stop, [&] { return waiter->fired; });
  if (!fired) {
    // Cancelling can wait for a running callback, and that callback needs this mutex, so holding
    // it here could deadlock.
    lock.unlock();
    cancelTimer(id);
  }
  return fired;
}

double Clock::secondsSince1970() const {
  return std::chrono::duration<double>(wallNow().time_since_epoch()).count();
}

Clock& Clock::system() {
  // Destroyed at exit, which ends its timer thread; timers still armed then never fire.
  static SystemClock clock;
  return clock;
}

// ---- SystemClock ----------------------------------------------------------------------------

struct SystemClock::State {
  std::mutex mutex;
  std::condition_variable changed;
  // A multimap, because several timers may have the same deadline.
  std::multimap<SteadyTime, TimerId> byDeadline;
  std::map<TimerId, std::pair<SteadyTime, std::function<void()>>> timers;
  TimerId nextId = 1;
  TimerId firing = 0;  // the timer whose callback runs right now, 0 when none
  std::thread::id timerThreadId;
  bool stopping = false;
  std::jthread thread;

  void run() {
    std::unique_lock lock(mutex);
    timerThreadId = std::this_thread::get_id();
    while (!stopping) {
      if (byDeadline.empty()) {
        changed.wait(lock);
        continue;
      }
      const auto [deadline, id] = *byDeadline.begin();
      // After any wake the loop looks at the earliest entry afresh, since a sooner timer may have
      // been armed or this one cancelled meanwhile.
      if (std::chrono::steady_clock::now() < deadline) {
        changed.wait_until(lock, deadline);
        continue;
      }
      byDeadline.erase(byDeadline.begin());
      auto node = timers.extract(id);
      // Set before the lock is released: the timer is already gone from both maps, and this is how
      // cancelTimer() learns that its callback is still running.
      firing = id;
      lock.unlock();
      node.mapped().second();
      lock.lock();
      firing = 0;
      // Wakes a cancelTimer() call waiting for this callback to return.
      changed.notify_all();
    }
  }
};

SystemClock::SystemClock() : state_(std::make_shared<State>()) {}

SystemClock::~SystemClock() {
  {
    // Setting the flag under the mutex keeps the timer thread from missing the wake between
    // testing it and starting to wait.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

SteadyTime SystemClock::now() const { return std::chrono::steady_clock::now(); }
WallTime SystemClock::wallNow() const { return std::chrono::system_clock::now(); }

Clock::TimerId SystemClock::armTimer(SteadyTime deadline, std::function<void()> fire) {
  std::lock_guard lock(state_->mutex);
  // The first timer starts the thread, which then blocks on the mutex until this call returns. Its
  // raw state pointer stays valid because the destructor joins the thread.
  if (!state_->thread.joinable()) {
    state_->thread = std::jthread([state = state_.get()] { state->run(); });
  }
  const TimerId id = state_->nextId++;
  state_->timers.emplace(id, std::make_pair(deadline, std::move(fire)));
  state_->byDeadline.emplace(deadline, id);
  // The new timer may be due before the one the thread is waiting for.
  state_->changed.notify_all();
  return id;
}

bool SystemClock::cancelTimer(TimerId id) {
  std::unique_lock lock(state_->mutex);
  auto it = state_->timers.find(id);
  if (it == state_->timers.end()) {
    // Already fired or firing: wait until the callback has returned, unless we are inside it.
    if (std::this_thread::get_id() != state_->timerThreadId) {
      // For a timer that finished earlier the ids differ, so this returns at once.
      state_->changed.wait(lock, [&] { return state_->firing != id; });
    }
    return false;
  }
  auto [begin, end] = state_->byDeadline.equal_range(it->second.first);
  // Timers sharing the deadline are told apart by id, so only this one is removed.
  for (auto entry = begin; entry != end; ++entry) {
    if (entry->second == id) {
      state_->byDeadline.erase(entry);
      break;
    }
  }
  state_->timers.erase(it);
  return true;
}

// ---- ManualClock ----------------------------------------------------------------------------

struct ManualClock::State {
  mutable std::recursive_mutex mutex;
  // Equal to steadyStart, so wallNow() begins exactly at wallStart and then moves by the same
  // amount as now().
  SteadyTime now{std::chrono::hours(1)};
  WallTime wallStart;
  SteadyTime steadyStart{std::chrono::hours(1)};
  std::multimap<SteadyTime, TimerId> byDeadline;
  std::map<TimerId, std::pair<SteadyTime, std::function<void()>>> timers;
  TimerId nextId = 1;
};

ManualClock::ManualClock(WallTime wallStart) : state_(std::make_unique<State>()) { state_->wallStart = wallStart; }
ManualClock::~ManualClock() = default;

SteadyTime ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

WallTime ManualClock::wallNow() const {
  std::lock_guard lock(state_->mutex);
  return state_->wallStart + std::chrono::duration_cast<WallTime::duration>(state_->now - state_->steadyStart);
}

Clock::TimerId ManualClock::armTimer(SteadyTime deadline, std::function<void()> fire) {
  std::lock_guard lock(state_->mutex);
  const TimerId id = state_->nextId++;
  state_->timers.emplace(id, std::make_pair(deadline, std::move(fire)));
  state_->byDeadline.emplace(deadline, id);
  return id;
}

bool ManualClock::cancelTimer(TimerId id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->timers.find(id);
  if (it == state_->timers.end()) return false;
  auto [begin, end] = state_->byDeadline.equal_range(it->second.first);
  for (auto entry = begin; entry != end; ++entry) {
    if (entry->second == id) {
      state_->byDeadline.erase(entry);
      break;
    }
  }
  state_->timers.erase(it);
  return true;
}

// With timers 2 s and 5 s ahead, advance(3 s) fires the first with now() at +2 s, ends at +3 s and
// leaves the second pending. The earliest entry is looked up again each round, so a timer armed by
// a callback also fires in this call if it is due by the target.
void ManualClock::advance(Duration by) {
  std::unique_lock lock(state_->mutex);
  const SteadyTime target = state_->now + by;
  while (!state_->byDeadline.empty() && state_->byDeadline.begin()->first <= target) {
    const auto [deadline, id] = *state_->byDeadline.begin();
    state_->byDeadline.erase(state_->byDeadline.begin());
    auto node = state_->timers.extract(id);
    // A timer armed with a deadline already past fires without moving time backwards.
    if (deadline > state_->now) state_->now = deadline;
    lock.unlock();
    node.mapped().second();
    lock.lock();
  }
  state_->now = target;
}

std::size_t ManualClock::pendingTimers() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

}  // namespace platform
