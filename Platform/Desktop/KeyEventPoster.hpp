#pragma once

#include "Platform/Desktop/KeyboardEventTap.hpp"

namespace platform::desktop {

// Posting synthetic key events into the session, as if typed. Safe from any thread; events are
// delivered later, never inline, so a poster never waits for a tap's callback.
class KeyEventPoster {
 public:
  virtual ~KeyEventPoster() = default;

  // False when the event could not be posted.
  virtual bool post(const KeyEvent& event) = 0;
};

}  // namespace platform::desktop
