#pragma once

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "Platform/Runtime/Clock.hpp"
#include "Platform/Runtime/Coroutines.hpp"
#include "TovinMacOSBridge/Insertion/KeyboardSimulator.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace testing_support {

namespace detail {
template <typename T>
platform::Awaitable<void> settleInto(platform::Awaitable<T> operation, std::shared_ptr<std::promise<T>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(operation));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}
}  // namespace detail

// Drives main-loop coroutines that wait on a ManualClock while the simulated desktop delivers
// posted key events on its own thread: every step lets the loop and the event thread run dry
// before time moves on, so "later" is deterministic.
class ManualTime {
 public:
  ManualTime(platform::ManualClock& clock, LoopThread& loop, platform::desktop::SimulatedDesktop& desktop)
      : clock_(clock), loop_(loop), desktop_(desktop) {}

  // Starts `operation` on the loop; the future holds its outcome.
  template <typename T>
  std::future<T> start(platform::Awaitable<T> operation) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    platform::spawn(loop_.loop(), detail::settleInto<T>(std::move(operation), promise));
    return future;
  }

  // Runs everything due now: loop work, posted key events, and what they start in turn.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      loop_.drain();
      desktop_.simulatedKeyboard().waitUntilIdle();
    }
  }

  // Moves time in `step`s, settling after each, so that a wait armed when an earlier one ended
  // starts from that moment (to within a step), as it would in real time. Jumps once nothing
  // waits on the clock.
  void advance(platform::Duration by, platform::Duration step = std::chrono::milliseconds(1)) {
    settle();
    for (platform::Duration moved{}; moved < by;) {
      const auto next = clock_.pendingTimers() == 0 ? by - moved : std::min(step, by - moved);
      clock_.advance(next);
      moved += next;
      settle();
    }
  }

  // Moves time until the operation has finished; throws after `limit`. Steps of 5 ms: only the
  // outcome counts here, not when each wait began.
  template <typename T>
  T finish(std::future<T>& outcome, platform::Duration limit = std::chrono::seconds(30)) {
    constexpr platform::Duration step = std::chrono::milliseconds(5);
    settle();
    for (platform::Duration spent{}; outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
         spent += step) {
      if (spent > limit) throw std::runtime_error("the operation did not finish in the simulated time allowed");
      advance(step, step);
    }
    return outcome.get();
  }

 private:
  platform::ManualClock& clock_;
  LoopThread& loop_;
  platform::desktop::SimulatedDesktop& desktop_;
};

// The world the insertion tests share: a simulated desktop whose loop runs on a ManualClock,
// a log file of its own and the keyboard simulator. Fixtures add the component under test;
// members are destroyed in reverse order, so those components go before the desktop.
struct SimulatedInsertionDesktop {
  TemporaryFolder folder;
  tovin::TovinLogger logger{folder.path() / "bridge.log"};
  platform::ManualClock clock;
  LoopThread loop{clock};
  platform::desktop::SimulatedDesktop desktop;
  ManualTime time{clock, loop, desktop};
  tovin::KeyboardSimulator keyboard{desktop.accessibility(), desktop.keyEventPoster(), desktop.keyboardLayouts(),
                                    logger};
};

}  // namespace testing_support
