#include "Platform/Runtime/AsyncMutex.hpp"

#include <asio/redirect_error.hpp>

namespace platform {

struct AsyncMutex::Waiter {
  explicit Waiter(asio::io_context& context) : gate(context) {}
  // Never expires by itself; unlock() cancels it to hand the mutex over.
  asio::steady_timer gate;
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->unlock();
}

AsyncMutex::AsyncMutex(MainLoop& loop) : loop_(loop) {}

AsyncMutex::~AsyncMutex() = default;

Awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto waiter = std::make_shared<Waiter>(loop_.context());
  waiter->gate.expires_at(asio::steady_timer::time_point::max());
  waiters_.push_back(waiter);
  std::error_code handedOver;
  co_await waiter->gate.async_wait(asio::redirect_error(asio::use_awaitable, handedOver));
  // unlock() left `locked_` set for us: ownership passed without a gap another caller could use.
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->gate.cancel();
}

}  // namespace platform
