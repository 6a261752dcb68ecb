/*
 * Drives the audio manager against a simulated output device and compares the device's journal of
 * writes and pauses with an expected sequence. A test prepares the device, calls the fixture's
 * mute() or unmute(), which block until the manager is idle, and then looks at the journal, the
 * captured system log and the state the manager remembers. Time comes from a manual clock, so
 * later() must stand between two operations when the second has to read the device afresh.
 * Expected sequences are put together from fade(), literal lines and joined().
 */
#include "TovinMacOSBridge/SystemAudioManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Desktop/SimulatedOutputAudioDevice.hpp"
#include "tests/support/SystemLogCapture.hpp"

namespace system_audio_manager_tests {

namespace {

using namespace std::chrono_literals;
using platform::desktop::OutputDeviceEvent;
using Event = OutputDeviceEvent;
using Kind = OutputDeviceEvent::Kind;

// The device's journal as readable lines, volumes to three decimals, so that a failure shows the
// whole sequence.
std::vector<std::string> lines(const std::vector<OutputDeviceEvent>& journal) {
  std::vector<std::string> out;
  for (const auto& event : journal) {
    char text[64];
    switch (event.kind) {
      case Kind::setVolume: std::snprintf(text, sizeof text, "volume %.3f", event.volume); break;
      case Kind::setMute: std::snprintf(text, sizeof text, "mute %s", event.muted ? "on" : "off"); break;
      case Kind::pause:
        std::snprintf(text, sizeof text, "pause %lld ms",
                      static_cast<long long>(std::chrono::round<std::chrono::milliseconds>(event.pause).count()));
        break;
    }
    out.emplace_back(text);
  }
  return out;
}

// The writes and pauses of a fade from `from` to `to` with `pauseMs` between steps.
std::vector<std::string> fade(float from, float to, int pauseMs) {
  std::vector<OutputDeviceEvent> journal;
  // From 0.6 to 0 the ten steps write 0.540, 0.480 and so on down to 0.000. Pauses lie between
  // steps, so there are nine and none follows the tenth.
  for (int step = 0; step < 10; ++step) {
    journal.push_back(Event::volumeWrite(from + (to - from) * static_cast<float>(step + 1) / 10.0f));
    if (step < 9) journal.push_back(Event::pauseOf(std::chrono::milliseconds(pauseMs)));
  }
  // The target is written once more after the last step, so a fade to 0 ends in two "volume 0.000"
  // lines and a fade has 20 entries in all.
  journal.push_back(Event::volumeWrite(to));
  return lines(journal);
}

// Flattens the parts in the order given, so that a single line such as "mute on" can stand beside
// a whole fade.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class SystemAudioManagerTest : public ::testing::Test {
 protected:
  void mute() {
    manager->mute();
    // A failed ASSERT leaves just this helper, so after a timeout the test body still runs on.
    ASSERT_TRUE(manager->waitUntilIdle(20s));
  }
  void unmute() {
    manager->unmute();
    ASSERT_TRUE(manager->waitUntilIdle(20s));
  }
  // Past the cached reading's lifetime, so that the next reading asks the device.
  void later() { clock.advance(1s); }

  // The order of the members matters: the manager is built from device and clock, so both must be
  // declared before it, and they are destroyed after the fixture's pointer to it is released.
  platform::ManualClock clock;
  platform::desktop::SimulatedOutputAudioDevice device;
  testing_support::SystemLogCapture log;
  std::shared_ptr<tovin::SystemAudioManager> manager = tovin::SystemAudioManager::create(device, clock);
};

TEST_F(SystemAudioManagerTest, MuteFadesDownInTenStepsThenMutesAndUnmuteFadesBack) {
  device.setUserVolume(0.6f);
  mute();
  EXPECT_EQ(lines(device.journal()), joined({fade(0.6f, 0, 40), {"mute on"}}));
  EXPECT_TRUE(manager->didMuteAudio());
  EXPECT_EQ(manager->savedVolume(), 0.6f);
  // Without this the second comparison would also see the fade down.
  device.clearJournal();
  later();
  unmute();
  // The mute is lifted while the volume is still 0 and the fade comes after it, so sound returns
  // gradually; its pauses are 20 ms against 40 ms on the way down.
  EXPECT_EQ(lines(device.journal()), joined({{"mute off"}, fade(0, 0.6f, 20)}));
  EXPECT_FALSE(manager->didMuteAudio());
  EXPECT_EQ(manager->savedVolume(), std::nullopt);
  EXPECT_FALSE(device.isMutedNow());
  EXPECT_FLOAT_EQ(device.currentVolume(), 0.6f);
}

TEST_F(SystemAudioManagerTest, OutputTheUserMutedIsLeftAlone) {
  device.setUserMuted(true);
  mute();
  unmute();
  // An empty journal covers both calls: mute() wrote nothing, and unmute() had no mute of the
  // manager's own to undo.
  EXPECT_TRUE(device.journal().empty());
  EXPECT_TRUE(device.isMutedNow());
  EXPECT_FALSE(manager->didMuteAudio());
}

TEST_F(SystemAudioManagerTest, SilentOutputIsMutedWithoutAFadeAndRestoredDirectly) {
  device.setUserVolume(0);
  mute();
  later();
  unmute();
  // With a saved volume of 0 a fade would add 20 equal entries each way; a single volume write
  // takes its place on the way back.
  EXPECT_EQ(lines(device.journal()), (std::vector<std::string>{"mute on", "mute off", "volume 0.000"}));
  EXPECT_FALSE(manager->didMuteAudio());
}

TEST_F(SystemAudioManagerTest, ASecondMuteAndASecondUnmuteDoNothing) {
  mute();
  later();
  mute();
  // Counted after both mutes, so the 21 below also shows that the second one added nothing.
  const auto afterMutes = device.journal().size();
  EXPECT_EQ(afterMutes, 21u);  // one fade (11 writes, 9 pauses) and the mute
  later();
  unmute();
  const auto afterUnmute = device.journal().size();
  later();
  unmute();
  EXPECT_EQ(device.journal().size(), afterUnmute);
}

TEST_F(SystemAudioManagerTest, ADeviceWithoutMuteGetsItsVolumeBackWhenMutingCannotBeVerified) {
  device.setUserVolume(0.6f);
  device.setHasMuteControl(false);
  mute();
  EXPECT_EQ(log.countExactly("Device does not support mute"), 1u);
  EXPECT_EQ(log.countExactly("Mute verification failed"), 1u);
  EXPECT_FALSE(manager->didMuteAudio());
  // The fade down has already run when muting turns out not to work. The volume then comes back in
  // one direct write, not in a fade.
  EXPECT_EQ(lines(device.journal()), joined({fade(0.6f, 0, 40), {"volume 0.600"}}));
  EXPECT_FLOAT_EQ(device.currentVolume(), 0.6f);
}

TEST_F(SystemAudioManagerTest, AFadeThatFailsHalfwayRestoresTheVolumeAndForgetsTheMute) {
  device.setUserVolume(0.6f);
  // One write fails and later ones succeed, which the manager needs in order to bring the volume
  // back to 0.6.
  device.failOneVolumeWriteAfter(3, -50);
  mute();
  EXPECT_EQ(log.countExactly("Failed to set volume: -50"), 1u);
  EXPECT_EQ(log.countExactly("Failed to set volume during fade at step 3"), 1u);
  EXPECT_EQ(log.countExactly("Failed to execute mute"), 1u);
  EXPECT_FALSE(manager->didMuteAudio());
  EXPECT_FALSE(device.isMutedNow());
  EXPECT_FLOAT_EQ(device.currentVolume(), 0.6f);
}

TEST_F(SystemAudioManagerTest, AFailedUnmuteKeepsTheStateSoTheNextUnmuteTriesAgain) {
  device.setUserVolume(0.6f);
  mute();
  later();
  // This status stays in force until the test sets kAudioNoError again, so the first unmute fails
  // and the second can succeed.
  device.setMuteWriteStatus(560947818);
  unmute();
  EXPECT_EQ(log.countExactly("Failed to set mute: 560947818"), 1u);
  EXPECT_EQ(log.countExactly("Failed to execute unmute"), 1u);
  // The kept state is what makes the retry possible: with it cleared, the next unmute would do
  // nothing and the output would stay muted.
  EXPECT_TRUE(manager->didMuteAudio());
  device.setMuteWriteStatus(platform::desktop::kAudioNoError);
  later();
  unmute();
  EXPECT_FALSE(manager->didMuteAudio());
  EXPECT_FALSE(device.isMutedNow());
  EXPECT_FLOAT_EQ(device.currentVolume(), 0.6f);
}

TEST_F(SystemAudioManagerTest, AnUnmuteTheDeviceIgnoresFailsVerificationAndKeepsTheState) {
  device.setUserVolume(0.6f);
  mute();
  later();
  device.setIgnoresMuteWrites(true);
  unmute();
  // The device drops the write, so the manager learns of the failure by reading back: the volume
  // is 0.6 as expected, but the output is still muted.
  EXPECT_EQ(log.countExactly("Unmute verification failed - muted: true, volume: 0.6, expected: 0.6"), 1u);
  EXPECT_TRUE(manager->didMuteAudio());
}

TEST_F(SystemAudioManagerTest, WithoutAnOutputDeviceNothingChanges) {
  device.setPresent(false);
  mute();
  EXPECT_EQ(log.countExactly("No default output device found"), 1u);
  // The missing device is noticed while the current settings are read, before there is anything to
  // save or restore.
  EXPECT_EQ(log.countExactly("Failed to get current volume settings for mute"), 1u);
  EXPECT_FALSE(manager->didMuteAudio());
}

TEST_F(SystemAudioManagerTest, AReadingYoungerThanHalfASecondIsUsedInsteadOfTheDevice) {
  device.setUserVolume(0.6f);
  mute();
  later();
  unmute();  // its verification reads the device: 0.6, not muted
  device.setUserMuted(true);  // the user mutes within half a second
  mute();    // still sees the cached reading, so it fades
  // A fresh reading would have shown the user's mute and left the output alone, giving false here.
  EXPECT_TRUE(manager->didMuteAudio());
}

}  // namespace

}  // namespace system_audio_manager_tests
