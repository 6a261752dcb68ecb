#include <gtest/gtest.h>

#include <memory>

#include "Platform/Runtime/Clock.hpp"
#include "TovinMacOSBridge/Keyboard/LongTypingDetector.hpp"

namespace long_typing_detector_tests {

using namespace std::chrono_literals;

namespace {

constexpr int keyA = 0;
constexpr int arrowUp = 126;
constexpr int shiftLeft = 56;

struct CountingDelegate : tovin::LongTypingDetectorDelegate {
  int reports = 0;
  void longTypingDetectorDidDetectLongTyping() override { ++reports; }
};

class LongTypingDetectorTest : public testing::Test {
 protected:
  LongTypingDetectorTest() : detector(clock) { detector.delegate = delegate; }

  // Presses `key` every `step` for `count` presses (the first at the current instant).
  void type(int count, platform::Duration step, int key = keyA) {
    for (int i = 0; i < count; ++i) {
      if (i > 0) clock.advance(step);
      detector.recordKeystroke(key);
    }
  }

  platform::ManualClock clock;
  std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
  tovin::LongTypingDetector detector;
};

}  // namespace

TEST_F(LongTypingDetectorTest, ReportsOnceAtTheFirstPressAfterFortySeconds) {
  type(11, 3900ms);  // the 11th press is at 39 s
  EXPECT_EQ(delegate->reports, 0);
  type(2, 3900ms);  // 42.9 s: the first press at or after 40 s
  EXPECT_EQ(delegate->reports, 1);
  type(20, 1s);
  EXPECT_EQ(delegate->reports, 1);
}

TEST_F(LongTypingDetectorTest, ReportsAtExactlyTheThreshold) {
  type(11, 4s);  // presses at 0 .. 40 s, each gap exactly 4 s
  EXPECT_EQ(delegate->reports, 1);
}

TEST_F(LongTypingDetectorTest, APauseLongerThanTheGapStartsANewStretch) {
  type(11, 3900ms);
  clock.advance(4010ms);  // the pause ends the stretch: counting restarts
  type(11, 3900ms);
  EXPECT_EQ(delegate->reports, 0);
  type(2, 3900ms);
  EXPECT_EQ(delegate->reports, 1);

  clock.advance(5s);  // a reported stretch may be followed by another report
  type(11, 3900ms);
  EXPECT_EQ(delegate->reports, 1);
  clock.advance(3900ms);
  detector.recordKeystroke(keyA);
  EXPECT_EQ(delegate->reports, 2);
}

TEST_F(LongTypingDetectorTest, KeysThatAreNotTypingNeitherCountNorRefreshThePause) {
  detector.recordKeystroke(keyA);
  for (int i = 0; i < 120; ++i) {
    clock.advance(1s);
    detector.recordKeystroke(i % 2 ? arrowUp : shiftLeft);
  }
  EXPECT_EQ(delegate->reports, 0);
  // The arrows did not keep the stretch alive: this press starts a new one.
  type(11, 3900ms);
  EXPECT_EQ(delegate->reports, 0);
}

TEST_F(LongTypingDetectorTest, ResetInTheMiddleOfAStretchNeedsAnotherFullStretch) {
  type(8, 3s);  // 21 s
  detector.reset();
  type(14, 3s);  // 39 s after the reset
  EXPECT_EQ(delegate->reports, 0);
  type(2, 1s);
  EXPECT_EQ(delegate->reports, 1);
}

TEST_F(LongTypingDetectorTest, CountsExactlyTheFiftyTypingKeys) {
  const auto& codes = tovin::LongTypingDetector::characterKeyCodes();
  EXPECT_EQ(codes.size(), 50u);
  for (int notTyping : {53, 51, 117, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 122, 123, 124, 125, 126, 82, 76, 65}) {
    EXPECT_FALSE(codes.contains(notTyping)) << notTyping;
  }
  for (int typing : {36, 48, 49, 50, 29, 6}) EXPECT_TRUE(codes.contains(typing)) << typing;
}

}  // namespace long_typing_detector_tests
