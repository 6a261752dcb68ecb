/*
 * Waits for signals through Asio and passes each number to the handler. The wait callback holds
 * the state weakly, so a pending wait does not keep it alive once the set is destroyed.
 */
#include "Platform/Runtime/SignalSet.hpp"

#include <asio/signal_set.hpp>

namespace platform {

struct SignalSet::State {
  explicit State(asio::io_context& context) : signals(context) {}
  asio::signal_set signals;
  std::function<void(int)> handler;

  static void listen(const std::shared_ptr<State>& state) {
    std::weak_ptr<State> weak = state;
    state->signals.async_wait([weak](const std::error_code& error, int number) {
      auto alive = weak.lock();
      if (!alive || error) return;
      alive->handler(number);
      // One async_wait reports one signal, so the wait is armed again after the handler returns.
      listen(alive);
    });
  }
};

SignalSet::SignalSet(MainLoop& loop, std::initializer_list<int> signals, std::function<void(int)> handler)
    : state_(std::make_shared<State>(loop.context())) {
  state_->handler = std::move(handler);
  for (int number : signals) state_->signals.add(number);
  State::listen(state_);
}

SignalSet::~SignalSet() {
  std::error_code ignored;
  state_->signals.cancel(ignored);
  state_->signals.clear(ignored);
}

}  // namespace platform
