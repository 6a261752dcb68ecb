#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/KeyboardEventTap.hpp"
#include "Platform/Runtime/MainLoop.hpp"
#include "TovinMacOSBridge/Keyboard/GlobalKeyboardTap.hpp"
#include "TovinMacOSBridge/Keyboard/Hotkey.hpp"
#include "TovinMacOSBridge/Keyboard/IKeyboardManager.hpp"
#include "TovinMacOSBridge/Keyboard/LongTypingDetector.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

// The bridge's shortcut engine: builds hotkeys from the configuration, tracks the keys held
// (as the tap reports them), matches them, decides which events are swallowed and turns presses
// and releases into push-to-talk gestures: hold, double-tap lock, lock, cancel, correct,
// paste-last, with a scheduled stop after a quick tap and a cool-down after every stop.
//
// Main thread only (the main loop's thread): the tap's router, configuration and heartbeat
// calls, the scheduled stop and the end of the cool-down all run there. The push-to-talk state
// belongs to the delegate and is read afresh for every event. Create with std::make_shared:
// the tap and the timers hold the manager weakly.
class KeyboardManager final : public IKeyboardManager,
                              public GlobalKeyboardTapDelegate,
                              public std::enable_shared_from_this<KeyboardManager> {
 public:
  // The double-tap window and the quick-release limit.
  static constexpr platform::Duration doublePressThreshold = std::chrono::milliseconds(400);
  // After every stop request, presses of the push-to-talk and lock shortcuts start nothing.
  static constexpr platform::Duration cooldownDuration = std::chrono::milliseconds(200);

  static constexpr int escapeKeyCode = 53;

  // Timers and instants come from the loop's clock.
  KeyboardManager(platform::MainLoop& mainLoop, platform::desktop::KeyboardEventTap& eventTaps,
                  platform::desktop::Accessibility& accessibility);
  // Ends the cool-down and removes monitoring.
  ~KeyboardManager() override;
  KeyboardManager(const KeyboardManager&) = delete;
  KeyboardManager& operator=(const KeyboardManager&) = delete;

  // IKeyboardManager
  std::weak_ptr<KeyboardEventDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::weak_ptr<KeyboardEventDelegate> delegate) override { delegate_ = std::move(delegate); }
  void setupMonitoring(const BridgeConfig& config) override;
  void ensureTapEnabled() override;
  void setIsRecordingShortcut(bool isRecording) override { isRecordingShortcut_ = isRecording; }
  void removeMonitoring() override;
  void cancelScheduledStop() override;
  void setLongTypingDetector(LongTypingDetector* detector) override { longTypingDetector_ = detector; }

  // The router: the tap's call for every key event.
  bool globalKeyboardTap(GlobalKeyboardTap& tap, platform::desktop::KeyEventType type, int keyCode,
                         std::uint64_t flags, const platform::desktop::KeyEvent& event, bool isInjected) override;

  // Gesture steps.
  void handleActivationHotkeyPressed(PTTState state, const std::optional<Hotkey>& triggeringHotkey);
  void handleActivateHotkeyReleased(PTTState state);
  void handleLockHotkeyPressed(PTTState state, const std::optional<Hotkey>& triggeringHotkey);
  void scheduleStop(platform::Duration after);

  // The reported names of the codes, in the set's order; codes without a name are left out.
  static std::vector<std::string> keyNames(const KeyCodeSet& keyCodes);

  // True when every key of the hotkey is a modifier (Command, Shift, Option, Control, Fn).
  static bool isModifierOnlyHotkey(const Hotkey& hotkey);

  const std::vector<Hotkey>& hotkeys() const { return hotkeys_; }
  const std::shared_ptr<GlobalKeyboardTap>& globalTap() const { return globalTap_; }
  bool isInCooldown() const { return isInCooldown_; }

 private:
  std::optional<Hotkey> findMatchingHotkey() const;
  bool processKeyDown(int keyCode, PTTState state);
  void processKeyUp(int keyCode, PTTState state);
  bool triggerHotkeyAction(const Hotkey& hotkey, PTTState state);
  void handleHotkeyRelease(const Hotkey& hotkey, PTTState state);
  void requestStop(bool hard);
  void startCooldown();
  void cancelCooldown();
  KeyCodeSet extractPressedKeysFromHotkey(const std::optional<Hotkey>& hotkey) const;
  void addHotkey(const std::string& shortcut, HotkeyAction action, int priority, const char* failurePrefix);

  // Calls `request` on the delegate, when there is one.
  template <typename Request>
  void tellDelegate(Request&& request) {
    if (auto listener = delegate_.lock()) request(*listener);
  }

  platform::MainLoop& mainLoop_;
  platform::desktop::KeyboardEventTap& eventTaps_;
  platform::desktop::Accessibility& accessibility_;
  TovinLogger& logger_ = TovinLogger::shared();

  std::optional<platform::SteadyTime> lastActivationKeyPressTime_;
  platform::TimerHandle pttStopWorkItem_;
  std::weak_ptr<KeyboardEventDelegate> delegate_;
  std::vector<Hotkey> hotkeys_;
  KeyCodeSet currentlyPressedKeys_;
  std::optional<Hotkey> activeHotkey_;
  std::optional<KeyCodeSet> lastTriggeredKeyCodes_;
  bool isInCooldown_ = false;
  platform::TimerHandle cooldownWorkItem_;
  bool isRecordingShortcut_ = false;
  std::shared_ptr<GlobalKeyboardTap> globalTap_;
  LongTypingDetector* longTypingDetector_ = nullptr;
};

}  // namespace tovin
