#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/KeyboardEventTap.hpp"
#include "Platform/Runtime/MainLoop.hpp"

namespace tovin {

class GlobalKeyboardTap;

class GlobalKeyboardTapDelegate {
 public:
  virtual ~GlobalKeyboardTapDelegate() = default;
  // Main thread, once per key down, key up and flags-changed event of the session; the tap
  // thread (and with it the whole session's keyboard input) waits for the answer. True
  // swallows the event: no application receives it.
  virtual bool globalKeyboardTap(GlobalKeyboardTap& tap, platform::desktop::KeyEventType type, int keyCode,
                                 std::uint64_t flags, const platform::desktop::KeyEvent& event, bool isInjected) = 0;
};

// Watches every key event of the session through a desktop event tap whose loop runs on a
// dedicated serial queue ("com.tovin.keyboardtap"); each event is handed synchronously to the
// main loop, where the delegate decides whether it is swallowed. Revives the tap when the system
// disables it and tears it down when Accessibility access is gone.
//
// Create with std::make_shared: start() holds the tap only weakly. The main loop and the desktop
// services must outlive the tap's loop, which stop() (or destruction) ends.
class GlobalKeyboardTap : public std::enable_shared_from_this<GlobalKeyboardTap> {
 public:
  // Written into the source-user-data field of every key event the bridge posts; the tap lets
  // such events through (the delegate sees `isInjected` true). ASCII "TVNB".
  static constexpr std::int64_t injectionMarker = 0x54564E42;

  GlobalKeyboardTap(platform::MainLoop& mainLoop, platform::desktop::KeyboardEventTap& eventTaps,
                    platform::desktop::Accessibility& accessibility);
  // Stops the tap without waiting for the tap thread, which keeps what it uses alive until its
  // loop has ended.
  ~GlobalKeyboardTap();
  GlobalKeyboardTap(const GlobalKeyboardTap&) = delete;
  GlobalKeyboardTap& operator=(const GlobalKeyboardTap&) = delete;

  // Read and written on the main thread only.
  std::weak_ptr<GlobalKeyboardTapDelegate> delegate;

  // Queues the installation on the tap queue and returns at once. Nothing happens when a tap
  // already runs, or when the object is gone (or stopped) before the installation runs.
  void start();
  // Tears the tap down. Any thread, including the main thread while the tap thread waits for
  // it; never waits for the tap thread. A hand-off the tap thread is waiting on is abandoned
  // and its event passes.
  void stop();
  // Heartbeat check, main thread: re-enables a tap the system disabled, or tears it down when
  // the process is no longer trusted for Accessibility.
  void ensureEnabled();

  bool isRunning() const;
  // True while the tap thread waits for the main loop's answer to an event.
  bool isWaitingForMainLoop() const;
  // Whether the caller runs on the tap queue's thread.
  bool isOnTapQueue() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tovin
