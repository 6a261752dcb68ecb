#pragma once

#include "Platform/Desktop/KeyboardEventTap.hpp"

namespace platform::desktop {

// Where a posted event enters the event stream: at the hardware level (before every session
// tap, as if it came from the keyboard) or at the login session's level.
enum class EventTapLocation { hid, session };

// Posting synthetic key events into the session, as if typed. Safe from any thread; events are
// delivered later, never inline, so a poster never waits for a tap's callback.
class KeyEventPoster {
 public:
  virtual ~KeyEventPoster() = default;

  // False when the event could not be posted.
  virtual bool post(const KeyEvent& event, EventTapLocation location) = 0;
  bool post(const KeyEvent& event) { return post(event, EventTapLocation::session); }
};

}  // namespace platform::desktop
