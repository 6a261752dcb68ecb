/*
 * Times a stretch of typing purely from clock readings taken at each counted press; no timer runs,
 * so a report can only come during a press.
 */
#include "TovinMacOSBridge/Keyboard/LongTypingDetector.hpp"

namespace tovin {

LongTypingDetector::LongTypingDetector(platform::Clock& clock) : clock_(clock) {}

const std::set<int>& LongTypingDetector::characterKeyCodes() {
  static const std::set<int> codes = {
      // letters A to Z
      0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6,
      // digits 0 to 9
      29, 18, 19, 20, 21, 23, 22, 26, 28, 25,
      // . , ; ' [ ] \ / - = `
      47, 43, 41, 39, 33, 30, 42, 44, 27, 24, 50,
      // space, Return, Tab
      49, 36, 48};
  return codes;
}

void LongTypingDetector::recordKeystroke(int keyCode) {
  if (!characterKeyCodes().contains(keyCode)) return;
  const auto now = clock_.now();
  // Must compare with the previous press before lastKeystrokeTime_ is overwritten below.
  if (lastKeystrokeTime_ && now - *lastKeystrokeTime_ > gapThreshold) {
    sessionStartTime_ = now;
    hasNotifiedForCurrentSession_ = false;
  }
  if (!sessionStartTime_) sessionStartTime_ = now;
  lastKeystrokeTime_ = now;
  // With presses every 2 s from 0 s, the one at 40 s reports and later ones return here.
  if (hasNotifiedForCurrentSession_ || now - *sessionStartTime_ < typingThreshold) return;
  // Set before the call, so a reset() made by the listener is not undone.
  hasNotifiedForCurrentSession_ = true;
  if (auto listener = delegate.lock()) listener->longTypingDetectorDidDetectLongTyping();
}

void LongTypingDetector::reset() {
  sessionStartTime_.reset();
  lastKeystrokeTime_.reset();
  hasNotifiedForCurrentSession_ = false;
}

}  // namespace tovin
