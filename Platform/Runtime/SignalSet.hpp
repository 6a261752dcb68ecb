#pragma once

#include <functional>
#include <initializer_list>
#include <memory>

#include "Platform/Runtime/MainLoop.hpp"

namespace platform {

// Delivers the given POSIX signals to `handler` on the main loop instead of their default
// action, for as long as the set exists.
class SignalSet {
 public:
  SignalSet(MainLoop& loop, std::initializer_list<int> signals, std::function<void(int)> handler);
  ~SignalSet();
  SignalSet(const SignalSet&) = delete;
  SignalSet& operator=(const SignalSet&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
