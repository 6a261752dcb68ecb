#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include "Platform/Runtime/Coroutines.hpp"

namespace platform {

// Mutual exclusion between coroutines on one MainLoop, held across their waits. A coroutine
// that finds the mutex held is suspended (the loop keeps running other work) and resumes, in a
// later turn, once every earlier waiter has had its turn: first come, first served.
//
// Thread rule: loop thread only (lock, unlock, destruction). A std::mutex cannot serve here:
// every holder runs on the same thread, and blocking it would stop the loop that must resume
// the holder.
class AsyncMutex {
 public:
  // Holds the mutex until destroyed (or moved from).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    void release();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  explicit AsyncMutex(MainLoop& loop);
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Awaitable<Guard> lock();
  bool isLocked() const { return locked_; }
  std::size_t waiterCount() const { return waiters_.size(); }

 private:
  struct Waiter;
  void unlock();

  MainLoop& loop_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace platform
