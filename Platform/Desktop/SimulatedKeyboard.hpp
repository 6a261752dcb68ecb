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

// One event a process posted, and where it entered the stream.
struct PostedKeyEvent {
  KeyEvent event;
  EventTapLocation location = EventTapLocation::session;
};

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
  // KeyEventPoster. False once the keyboard is being destroyed. Both locations pass every tap
  // (the simulated session has no taps below the session level).
  using KeyEventPoster::post;
  bool post(const KeyEvent& event, EventTapLocation location) override;

  // --- test side (any thread)
  // A key event typed by the user; the future tells whether it reached the applications.
  std::future<KeyEventFate> inject(const KeyEvent& event);
  // The system switches every tap off (a callback was too slow, or user input disabled it)
  // and sends each the notice of `reason` through its callback; without `sendNotice` the taps
  // just stay off, as when the system disabled them while no event arrived.
  void disableTaps(KeyEventType reason, bool sendNotice = true);
  // The events that reached the applications, in order.
  std::vector<KeyEvent> deliveredEvents() const;
  // Called on the event thread with every event that reached the applications.
  void setReceiver(Receiver receiver);
  // The front application's input, called on the event thread before the receiver; the
  // simulated desktop installs it.
  void setApplicationInput(Receiver input);
  // Every event posted so far, in posting order.
  std::vector<PostedKeyEvent> postedEvents() const;
  // Returns once every event posted or typed before the call has met its fate.
  void waitUntilIdle();
  // Taps created and not yet stopped or destroyed.
  std::size_t liveTapCount() const;
  // Live taps that are switched on, so that the next event goes through them.
  std::size_t enabledTapCount() const;

 private:
  struct Session;
  struct TapCore;
  class Tap;
  std::shared_ptr<Session> session_;
};

}  // namespace platform::desktop
