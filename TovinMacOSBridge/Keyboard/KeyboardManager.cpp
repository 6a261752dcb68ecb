#include "TovinMacOSBridge/Keyboard/KeyboardManager.hpp"
#include "TovinMacOSBridge/EscapedForLog.hpp"

#include <algorithm>

namespace tovin {

using platform::desktop::KeyEventType;

namespace {

// Command, Shift, Option and Control on both sides, and Fn. Caps Lock (57) is not a modifier
// here: its flags-changed events always pass.
const KeyCodeSet& modifierKeyCodes() {
  static const KeyCodeSet codes = {54, 55, 56, 58, 59, 60, 61, 62, 63};
  return codes;
}

// The bit of the event flags that is set while the modifier key `keyCode` is down.
std::optional<std::uint64_t> modifierFlagForKeyCode(int keyCode) {
  switch (keyCode) {
    case 54: case 55: return 0x100000;  // Command
    case 56: case 60: return 0x20000;   // Shift
    case 58: case 61: return 0x80000;   // Option (Alternate)
    case 59: case 62: return 0x40000;   // Control
    case 63: return 0x800000;           // Fn (secondary Fn)
    default: return std::nullopt;
  }
}

std::size_t countIn(const KeyCodeSet& group, const KeyCodeSet& pressed) {
  return std::ranges::count_if(group, [&](int code) { return pressed.contains(code); });
}

bool matches(const Hotkey& hotkey, const KeyCodeSet& pressed) {
  const auto& groups = hotkey.keyCodeGroups;
  if (hotkey.matchType == HotkeyMatchType::subset) {
    return std::ranges::all_of(groups, [&](const KeyCodeSet& group) { return countIn(group, pressed) > 0; });
  }
  // Exact: Fn may be held on top of an exact shortcut (laptop keyboards report it with others).
  KeyCodeSet withoutFn = pressed;
  withoutFn.erase(63);
  const bool oneEach = std::ranges::all_of(groups, [&](const KeyCodeSet& group) {
    return countIn(group, withoutFn) == 1 || countIn(group, pressed) == 1;
  });
  return oneEach && (groups.size() == withoutFn.size() || groups.size() == pressed.size());
}

}  // namespace

KeyboardManager::KeyboardManager(platform::MainLoop& mainLoop, platform::desktop::KeyboardEventTap& eventTaps,
                                 platform::desktop::Accessibility& accessibility)
    : mainLoop_(mainLoop), eventTaps_(eventTaps), accessibility_(accessibility) {}

KeyboardManager::~KeyboardManager() {
  cancelCooldown();
  cancelScheduledStop();
  removeMonitoring();
}

// ---- configuration ---------------------------------------------------------------------------

void KeyboardManager::setupMonitoring(const BridgeConfig& config) {
  currentlyPressedKeys_.clear();
  activeHotkey_.reset();
  lastActivationKeyPressTime_.reset();
  cancelScheduledStop();

  // The order decides ties between equal priorities: the earlier hotkey wins.
  hotkeys_.clear();
  for (const auto& shortcut : config.shortcuts) addHotkey(shortcut, HotkeyAction::activateWhileHeld, 0, nullptr);
  for (const auto& shortcut : config.lockShortcuts) addHotkey(shortcut, HotkeyAction::lock, 1, nullptr);
  if (!config.cancelShortcut.empty()) {
    addHotkey(config.cancelShortcut, HotkeyAction::cancel, 2, "Failed to create Cancel hotkey from: ");
  }
  if (!config.pasteLastShortcut.empty()) {
    addHotkey(config.pasteLastShortcut, HotkeyAction::pasteLastTranscript, 2, "Failed to create PasteLast hotkey from: ");
  }
  if (config.correctionsEnabled) addHotkey("MetaLeft+Backquote", HotkeyAction::correct, 3, nullptr);

  if (!globalTap_) {
    globalTap_ = std::make_shared<GlobalKeyboardTap>(mainLoop_, eventTaps_, accessibility_);
    globalTap_->delegate = weak_from_this();
    globalTap_->start();
  }
}

void KeyboardManager::addHotkey(const std::string& shortcut, HotkeyAction action, int priority,
                                const char* failurePrefix) {
  auto hotkey = Hotkey::fromString(shortcut, action, HotkeyMatchType::subset, priority, false);
  if (!hotkey) {
    if (failurePrefix) {
      logger_.error(failurePrefix, escapedForLog(shortcut));
    } else {
      logger_.error("Unable to parse shortcut: " + escapedForLog(shortcut));
    }
    return;
  }
  // A push-to-talk press is swallowed even when it triggers nothing, unless it is made of
  // modifiers only: those must keep working as modifiers for the focused application.
  if (action == HotkeyAction::activateWhileHeld) hotkey->alwaysSuppress = !isModifierOnlyHotkey(*hotkey);
  hotkeys_.push_back(std::move(*hotkey));
}

void KeyboardManager::ensureTapEnabled() {
  if (globalTap_) globalTap_->ensureEnabled();
}

void KeyboardManager::removeMonitoring() {
  // The tap's stop() never waits for the tap thread, so stopping it here on the main thread
  // cannot deadlock with a tap thread that waits for this thread.
  if (auto tap = std::move(globalTap_)) tap->stop();
  currentlyPressedKeys_.clear();
  activeHotkey_.reset();
  lastTriggeredKeyCodes_.reset();
  hotkeys_.clear();
}

// ---- routing ---------------------------------------------------------------------------------

bool KeyboardManager::globalKeyboardTap(GlobalKeyboardTap&, KeyEventType type, int keyCode, std::uint64_t flags,
                                        const platform::desktop::KeyEvent&, bool isInjected) {
  if (isInjected || isRecordingShortcut_) return false;
  const auto listener = delegate_.lock();
  if (!listener) return false;
  const PTTState state = listener->currentPttState();

  switch (type) {
    case KeyEventType::keyDown: {
      const bool swallow = processKeyDown(keyCode, state);
      if (keyCode == escapeKeyCode) {
        const double millisecondsSince1970 = mainLoop_.clock().secondsSince1970() * 1000.0;
        tellDelegate([&](KeyboardEventDelegate& d) { d.keyboardManagerDidDetectKeyDown("Escape", millisecondsSince1970); });
      }
      if (longTypingDetector_) longTypingDetector_->recordKeystroke(keyCode);
      return swallow;
    }
    case KeyEventType::keyUp:
      // Key-up events are never swallowed, so no application sees a key stuck down.
      if (currentlyPressedKeys_.contains(keyCode)) processKeyUp(keyCode, state);
      return false;
    case KeyEventType::flagsChanged: {
      const auto flag = modifierFlagForKeyCode(keyCode);
      if (!flag) return false;
      // Flag clear: the key went up. Flag set for a key already held: it went up while the
      // other key of the same modifier is still down.
      if ((flags & *flag) == 0 || currentlyPressedKeys_.contains(keyCode)) {
        processKeyUp(keyCode, state);
        return false;
      }
      return processKeyDown(keyCode, state);
    }
    default:
      return false;
  }
}

std::optional<Hotkey> KeyboardManager::findMatchingHotkey() const {
  const Hotkey* best = nullptr;
  for (const auto& hotkey : hotkeys_) {
    if (matches(hotkey, currentlyPressedKeys_) && (!best || hotkey.priority > best->priority)) best = &hotkey;
  }
  if (!best) return std::nullopt;
  return *best;
}

bool KeyboardManager::processKeyDown(int keyCode, PTTState state) {
  currentlyPressedKeys_.insert(keyCode);
  const auto hotkey = findMatchingHotkey();
  if (!hotkey) return false;
  // Still held: auto-repeat and keys added to a held shortcut act no further.
  if (activeHotkey_ == hotkey) return hotkey->alwaysSuppress;
  if (triggerHotkeyAction(*hotkey, state)) {
    activeHotkey_ = hotkey;
    return true;
  }
  return hotkey->alwaysSuppress;
}

void KeyboardManager::processKeyUp(int keyCode, PTTState state) {
  if (!activeHotkey_) {
    currentlyPressedKeys_.erase(keyCode);
    return;
  }
  const bool partOfActive = activeHotkey_->allKeyCodes().contains(keyCode);
  currentlyPressedKeys_.erase(keyCode);
  if (!partOfActive) return;
  // Another key of the same group (the second Shift key) keeps the shortcut held.
  if (findMatchingHotkey() == activeHotkey_) return;
  const Hotkey released = *activeHotkey_;
  handleHotkeyRelease(released, state);
  activeHotkey_.reset();
}

bool KeyboardManager::triggerHotkeyAction(const Hotkey& hotkey, PTTState state) {
  switch (hotkey.action) {
    case HotkeyAction::activateWhileHeld:
      if (isInCooldown_) return true;  // swallowed and ignored
      lastTriggeredKeyCodes_ = extractPressedKeysFromHotkey(hotkey);
      handleActivationHotkeyPressed(state, hotkey);
      return true;
    case HotkeyAction::lock:
      if (isInCooldown_) return true;
      lastTriggeredKeyCodes_ = extractPressedKeysFromHotkey(hotkey);
      handleLockHotkeyPressed(state, hotkey);
      return true;
    case HotkeyAction::cancel: {
      if (state == PTTState::inactive) return false;
      lastTriggeredKeyCodes_ = extractPressedKeysFromHotkey(hotkey);
      const auto names = keyNames(*lastTriggeredKeyCodes_);
      tellDelegate([&](KeyboardEventDelegate& d) { d.keyboardManagerDidRequestCancel(names); });
      return true;
    }
    case HotkeyAction::correct:
      tellDelegate([](KeyboardEventDelegate& d) { d.keyboardManagerDidRequestCorrection(); });
      return true;
    case HotkeyAction::pasteLastTranscript:
      tellDelegate([](KeyboardEventDelegate& d) { d.keyboardManagerDidRequestPasteLast(); });
      return true;
  }
  return false;
}

void KeyboardManager::handleHotkeyRelease(const Hotkey& hotkey, PTTState state) {
  if (hotkey.action == HotkeyAction::activateWhileHeld) handleActivateHotkeyReleased(state);
}

// ---- gestures --------------------------------------------------------------------------------

void KeyboardManager::handleActivationHotkeyPressed(PTTState state, const std::optional<Hotkey>& triggeringHotkey) {
  const auto now = mainLoop_.clock().now();
  const auto names = keyNames(extractPressedKeysFromHotkey(triggeringHotkey));
  if (state == PTTState::active && lastActivationKeyPressTime_ && now - *lastActivationKeyPressTime_ <= doublePressThreshold) {
    cancelScheduledStop();
    tellDelegate([&](KeyboardEventDelegate& d) { d.keyboardManagerDidRequestLock(names); });
    return;
  }
  if (state == PTTState::locked) return requestStop(false);
  if (state == PTTState::finalizing) return requestStop(true);
  // Inactive, or active outside the double-tap window (a pending scheduled stop stays pending).
  lastActivationKeyPressTime_ = now;
  if (!isInCooldown_) tellDelegate([&](KeyboardEventDelegate& d) { d.keyboardManagerDidRequestStart(names); });
}

void KeyboardManager::handleActivateHotkeyReleased(PTTState state) {
  if (state != PTTState::active) return;
  const auto now = mainLoop_.clock().now();
  if (lastActivationKeyPressTime_ && now - *lastActivationKeyPressTime_ < doublePressThreshold) {
    // A quick tap: a second press within the window locks instead of this stop.
    scheduleStop(doublePressThreshold);
    return;
  }
  requestStop(false);
}

void KeyboardManager::handleLockHotkeyPressed(PTTState state, const std::optional<Hotkey>& triggeringHotkey) {
  if (state == PTTState::finalizing) return requestStop(true);
  if (state == PTTState::locked) return requestStop(false);
  cancelScheduledStop();
  if (isInCooldown_) return;
  const auto names = keyNames(extractPressedKeysFromHotkey(triggeringHotkey));
  tellDelegate([&](KeyboardEventDelegate& d) { d.keyboardManagerDidRequestLock(names); });
}

void KeyboardManager::requestStop(bool hard) {
  KeyCodeSet keys;
  if (lastTriggeredKeyCodes_) {
    keys = *lastTriggeredKeyCodes_;
  } else if (activeHotkey_) {
    keys = extractPressedKeysFromHotkey(activeHotkey_);
  }
  const auto names = keyNames(keys);
  tellDelegate([&](KeyboardEventDelegate& d) { d.keyboardManagerDidRequestStop(hard, names); });
  startCooldown();
}

void KeyboardManager::scheduleStop(platform::Duration after) {
  cancelScheduledStop();
  pttStopWorkItem_ = mainLoop_.after(after, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->pttStopWorkItem_ = {};
      self->requestStop(false);
    }
  });
}

void KeyboardManager::cancelScheduledStop() {
  pttStopWorkItem_.cancel();
  pttStopWorkItem_ = {};
}

void KeyboardManager::startCooldown() {
  cancelCooldown();
  isInCooldown_ = true;
  cooldownWorkItem_ = mainLoop_.after(cooldownDuration, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->isInCooldown_ = false;
  });
}

void KeyboardManager::cancelCooldown() {
  cooldownWorkItem_.cancel();
  cooldownWorkItem_ = {};
  isInCooldown_ = false;
}

// ---- key names -------------------------------------------------------------------------------

KeyCodeSet KeyboardManager::extractPressedKeysFromHotkey(const std::optional<Hotkey>& hotkey) const {
  KeyCodeSet keys;
  if (!hotkey) return keys;
  for (const auto& group : hotkey->keyCodeGroups) {
    if (group.empty()) continue;
    const auto held = std::ranges::find_if(group, [&](int code) { return currentlyPressedKeys_.contains(code); });
    keys.insert(held != group.end() ? *held : *group.begin());
  }
  return keys;
}

std::vector<std::string> KeyboardManager::keyNames(const KeyCodeSet& keyCodes) {
  std::vector<std::string> names;
  for (int code : keyCodes) {
    if (auto name = Hotkey::webKeyName(code)) names.push_back(std::move(*name));
  }
  return names;
}

bool KeyboardManager::isModifierOnlyHotkey(const Hotkey& hotkey) {
  const auto all = hotkey.allKeyCodes();
  return !all.empty() && std::ranges::all_of(all, [](int code) { return modifierKeyCodes().contains(code); });
}

}  // namespace tovin
