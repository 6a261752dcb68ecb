#pragma once

#include <memory>
#include <optional>
#include <set>

#include "Platform/Runtime/Clock.hpp"

namespace tovin {

// Told once per long stretch of hand typing; the application delegate answers by sending
// `long_typing_detected`.
class LongTypingDetectorDelegate {
 public:
  virtual ~LongTypingDetectorDelegate() = default;
  virtual void longTypingDetectorDidDetectLongTyping() = 0;
};

// Notices a stretch of typing without a real pause and reports it once. Main thread only: the
// keyboard manager feeds it every routed key press and push-to-talk start resets it.
class LongTypingDetector {
 public:
  explicit LongTypingDetector(platform::Clock& clock = platform::Clock::system());

  std::weak_ptr<LongTypingDetectorDelegate> delegate;

  // A stretch is reported once it has lasted this long.
  const platform::Duration typingThreshold = std::chrono::seconds(40);
  // A pause longer than this ends the stretch; exactly this long does not.
  const platform::Duration gapThreshold = std::chrono::seconds(4);

  // One key press; keys that are not typing (modifiers, arrows, function keys, Escape, Delete,
  // the keypad) are ignored and do not even count for the pause.
  void recordKeystroke(int keyCode);
  // Forgets the current stretch; the next counted press starts a new one.
  void reset();

  // The 50 key codes that count as typing: letters, digits, punctuation, space, Return, Tab.
  static const std::set<int>& characterKeyCodes();

 private:
  platform::Clock& clock_;
  std::optional<platform::SteadyTime> sessionStartTime_;
  std::optional<platform::SteadyTime> lastKeystrokeTime_;
  bool hasNotifiedForCurrentSession_ = false;
};

}  // namespace tovin
