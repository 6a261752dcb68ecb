#pragma once

#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/KeyEventPoster.hpp"
#include "Platform/Desktop/KeyboardEventTap.hpp"

namespace platform::desktop {

// What became of one key event in the session.
enum class KeyEventFate { delivered, swallowed };

// The session's keyboard in memory. Every key event, typed (inject) or posted, travels on the
// session's own event thread: through each enabled tap, newest first, whose callback runs on
// the thread that runs that tap (the event thread waits for its answer, as the window server
// does), then to the applications unless a tap swallowed it. Posted events are queued and
// delivered later, never inline. Creating a tap fails without Accessibility trust.
class SimulatedKeyboard final : public KeyboardEventTap, public KeyEventPoster {
 public:
  using Receiver = std::function<void(const KeyEvent&)>;

  explicit SimulatedKeyboard(const Accessibility& accessibility);
  // Ends every tap (their loops return) and settles every waiting event as delivered.
  ~SimulatedKeyboard() override;
  SimulatedKeyboard(const SimulatedKeyboard&) = delete;
  SimulatedKeyboard& operator=(const SimulatedKeyboard&) = delete;

  // KeyboardEventTap. The new tap starts disabled.
  std::unique_ptr<EventTapHandle> createTap(Callback callback) override;
  // KeyEventPoster. False once the keyboard is being destroyed.
  bool post(const KeyEvent& event) override;

  // --- test side (any thread)
  // A key event typed by the user; the future tells whether it reached the applications.
  std::future<KeyEventFate> inject(const KeyEvent& event);
  // The system switches every tap off (a callback was too slow, or user input disabled it)
  // and sends each the notice of `reason` through its callback.
  void disableTaps(KeyEventType reason);
  // The events that reached the applications, in order.
  std::vector<KeyEvent> deliveredEvents() const;
  // Called on the event thread with every event that reached the applications.
  void setReceiver(Receiver receiver);
  // Taps created and not yet stopped or destroyed.
  std::size_t liveTapCount() const;

 private:
  struct Session;
  struct TapCore;
  class Tap;
  std::shared_ptr<Session> session_;
};

}  // namespace platform::desktop
