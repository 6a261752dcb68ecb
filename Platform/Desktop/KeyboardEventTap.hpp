#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform::desktop {

// The kinds of event a keyboard tap sees; the numbers are the macOS event types.
enum class KeyEventType : std::uint32_t {
  keyDown = 10,
  keyUp = 11,
  flagsChanged = 12,
  // The system switched the tap off: it took too long to answer, or the user input disabled it.
  tapDisabledByTimeout = 0xFFFFFFFE,
  tapDisabledByUserInput = 0xFFFFFFFF,
};

struct KeyEvent {
  KeyEventType type = KeyEventType::keyDown;
  std::uint16_t keyCode = 0;           // virtual key code of the macOS keyboard
  std::uint64_t flags = 0;             // modifier flag bits of the macOS event flags
  std::int64_t sourceUserData = 0;     // set by whoever posted the event; the bridge marks its own
  bool isAutorepeat = false;
};

// A created tap. Its events are handled on the thread that calls run(), the tap's own thread
// (as a macOS tap is served by the run loop its source is added to). Destroying it removes the
// tap.
class EventTapHandle {
 public:
  virtual ~EventTapHandle() = default;
  virtual void setEnabled(bool enabled) = 0;
  virtual bool isEnabled() const = 0;
  // Runs the tap's loop on the calling thread: the callback is called there, one event at a
  // time, in order, until stop(). Returns at once when the tap was already stopped.
  virtual void run() = 0;
  // Removes the tap (it sees no further events) and makes run() return after the callback in
  // progress. Any thread, including the tap's own; never waits for the tap's thread.
  virtual void stop() = 0;
};

// A session-wide keyboard event tap. The callback runs on the tap's own thread for every key
// down, key up and flags-changed event (and for disable notices); returning true swallows the
// event so that no application receives it. While the callback runs, the session's keyboard
// input waits for it.
class KeyboardEventTap {
 public:
  using Callback = std::function<bool(const KeyEvent&)>;

  virtual ~KeyboardEventTap() = default;

  // Null when the tap cannot be created (for instance without Accessibility access).
  virtual std::unique_ptr<EventTapHandle> createTap(Callback callback) = 0;
};

}  // namespace platform::desktop
