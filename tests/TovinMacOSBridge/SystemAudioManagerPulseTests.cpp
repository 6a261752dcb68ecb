/*
 * Runs the system audio manager against a real sound server and compares the whole course of a
 * fade with an exact list. A journal stands between the manager and the server's output device: it
 * forwards reads and writes, notes what the server holds after each write, and notes pauses
 * without sleeping. A test starts an operation, waits until the manager is idle and then takes the
 * lines, which empties the journal for the next operation.
 */
#include "TovinMacOSBridge/SystemAudioManager.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "Platform/Desktop/PulseOutputAudioDevice.hpp"
#include "tests/support/PulseServer.hpp"

namespace system_audio_manager_pulse_tests {

namespace {

using namespace std::chrono_literals;
using namespace platform::desktop;
using testing_support::PulseServer;

// The real output device of a sound server, with a journal of what the server holds after each
// write the manager makes (read back from the server) and of the pauses between them. Pauses
// are only recorded, so that the test does not wait for fades.
class ServerJournal final : public OutputAudioDevice {
 public:
  // Keeps a reference and no copy, so the device has to outlive the journal.
  explicit ServerJournal(OutputAudioDevice& device) : device_(device) {}

  AudioStatus defaultOutputDevice(AudioDeviceID& device) const override { return device_.defaultOutputDevice(device); }
  AudioStatus volume(AudioDeviceID device, float& volume) const override { return device_.volume(device, volume); }
  AudioStatus setVolume(AudioDeviceID device, float volume) override {
    const AudioStatus status = device_.setVolume(device, volume);
    float held = -1;
    // Notes the value read back and not the one passed in, so a write the server did not take over
    // shows up as a wrong line. A failed write or read leaves no line. Three decimals hide the
    // rounding to the server's own volume steps.
    if (status == kAudioNoError && device_.volume(device, held) == kAudioNoError) note("volume %.3f", held);
    return status;
  }
  bool hasMute(AudioDeviceID device) const override { return device_.hasMute(device); }
  AudioStatus isMuteSettable(AudioDeviceID device, bool& settable) const override {
    return device_.isMuteSettable(device, settable);
  }
  AudioStatus mute(AudioDeviceID device, std::uint32_t& muted) const override { return device_.mute(device, muted); }
  AudioStatus setMute(AudioDeviceID device, std::uint32_t muted) override {
    const AudioStatus status = device_.setMute(device, muted);
    // Starts as neither 0 nor 1, so it cannot be mistaken for a state the server reported.
    std::uint32_t held = 2;
    if (status == kAudioNoError && device_.mute(device, held) == kAudioNoError) note(held ? "mute on" : "mute off");
    return status;
  }
  void pause(platform::Duration duration) override {
    note("pause %lld ms", static_cast<long long>(std::chrono::round<std::chrono::milliseconds>(duration).count()));
  }

  std::vector<std::string> lines() {
    // Takes the lines and leaves an empty list in one step under the lock, since the manager may
    // write from another thread.
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  template <typename... Values>
  void note(const char* format, Values... values) {
    // Longer text would be cut off by snprintf, not written past the end; the lines used here are
    // far shorter.
    char text[64];
    std::snprintf(text, sizeof text, format, values...);
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }

  OutputAudioDevice& device_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What the server holds after each step of a fade from `from` to `to`, with the pauses.
std::vector<std::string> fade(float from, float to, int pauseMs) {
  std::vector<std::string> lines;
  char text[64];
  // Ten equal steps with a pause between them but none after the last. From 0.6 to 0 this gives
  // 0.540, 0.480 and so on down to 0.000, with nine pauses.
  for (int step = 0; step < 10; ++step) {
    std::snprintf(text, sizeof text, "volume %.3f", from + (to - from) * static_cast<float>(step + 1) / 10.0f);
    lines.emplace_back(text);
    if (step < 9) lines.push_back("pause " + std::to_string(pauseMs) + " ms");
  }
  // The target is written once more after the steps, so a fade ends with the same volume twice and
  // has 20 lines in all.
  std::snprintf(text, sizeof text, "volume %.3f", to);
  lines.emplace_back(text);
  return lines;
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

class PulseSystemAudioManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp with the members below still empty. The test body does not run
    // then, but TearDown does.
    if (auto missing = PulseServer::missingPrograms()) GTEST_SKIP() << *missing;
    server.emplace();
    output.emplace(PulseConnection::connect(server->serverString(), 10s));
    journal.emplace(*output);
    manager = tovin::SystemAudioManager::create(*journal);
  }
  // Lets go of the manager while the journal, the output and the server it works on still exist.
  // After a skip the pointer is null and this does nothing.
  void TearDown() override { manager.reset(); }

  std::string sinkVolume() const { return server->pactl({"get-sink-volume", PulseServer::kSink}); }
  std::string sinkMute() const { return server->pactl({"get-sink-mute", PulseServer::kSink}); }

  // Each member is built on the one before it, and destruction runs in reverse, so the declaration
  // order has to stay as it is.
  std::optional<PulseServer> server;
  std::optional<PulseOutputAudioDevice> output;
  std::optional<ServerJournal> journal;
  std::shared_ptr<tovin::SystemAudioManager> manager;
};

TEST_F(PulseSystemAudioManagerTest, MuteFadesTheSinkDownAndMutesItAndUnmuteBringsItBack) {
  server->pactl({"set-sink-volume", PulseServer::kSink, "60%"});
  manager->mute();
  ASSERT_TRUE(manager->waitUntilIdle(30s));
  // The sink is muted after the fade has reached zero, so the sound does not break off abruptly.
  EXPECT_EQ(journal->lines(), joined(fade(0.6f, 0, 40), {"mute on"}));
  EXPECT_TRUE(manager->didMuteAudio());
  EXPECT_NE(sinkMute().find("yes"), std::string::npos);

  manager->unmute();
  ASSERT_TRUE(manager->waitUntilIdle(30s));
  // The reverse order: the mute is lifted while the volume is still 0, then the volume rises to
  // the level from before, with pauses half as long.
  EXPECT_EQ(journal->lines(), joined({"mute off"}, fade(0, 0.6f, 20)));
  EXPECT_FALSE(manager->didMuteAudio());
  EXPECT_NE(sinkMute().find("no"), std::string::npos);
  EXPECT_NE(sinkVolume().find("60%"), std::string::npos) << sinkVolume();
}

TEST_F(PulseSystemAudioManagerTest, OutputTheUserMutedIsLeftAlone) {
  // The mute is set on the server directly, so the manager finds it already there and must not
  // claim it as its own.
  server->pactl({"set-sink-mute", PulseServer::kSink, "1"});
  manager->mute();
  manager->unmute();
  ASSERT_TRUE(manager->waitUntilIdle(30s));
  // Not even a pause was noted, so neither call began a fade, and the unmute left the user's mute
  // in place.
  EXPECT_TRUE(journal->lines().empty());
  EXPECT_NE(sinkMute().find("yes"), std::string::npos);
}

}  // namespace

}  // namespace system_audio_manager_pulse_tests
