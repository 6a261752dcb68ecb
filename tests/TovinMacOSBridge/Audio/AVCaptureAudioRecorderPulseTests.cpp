/*
 * Records from a real sound server through the recorder and checks what reaches the delegate. The
 * fixture starts the server, connects the device list to it and builds the recorder on a loop
 * thread. A test then starts a recording, waits for events at the delegate, and calls stop()
 * before it reads the complete set of chunks. Server loss, a missing device and the device list
 * are covered as well.
 */
#include "TovinMacOSBridge/Audio/AVCaptureAudioRecorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "Platform/Desktop/PulseAudioCaptureDevices.hpp"
#include "TovinMacOSBridge/Audio/InputDeviceDiscovery.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/PulseServer.hpp"
#include "tests/TovinMacOSBridge/support/RecordingAudioDelegate.hpp"

namespace av_capture_audio_recorder_pulse_tests {

namespace {

using namespace std::chrono_literals;
using testing_support::PulseServer;
using testing_support::RecordingAudioDelegate;
using Kind = RecordingAudioDelegate::Kind;

// The recorder on the input devices of a private sound server, whose microphone hears what its
// null sink plays.
class PulseRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves server, devices and recorder empty. The test body does not run then,
    // but TearDown still does, and resetting an empty pointer is harmless.
    if (auto missing = PulseServer::missingPrograms()) GTEST_SKIP() << *missing;
    server.emplace();
    devices.emplace(platform::desktop::PulseConnection::connect(server->serverString(), 10s));
    recorder = tovin::AVCaptureAudioRecorder::create(main.loop(), *devices);
  }
  // Lets go of the recorder while the loop, the devices and the server it works with still exist.
  void TearDown() override { recorder.reset(); }

  void stop() {
    std::promise<void> delivered;
    // The end of a stop is announced by a callback, so the helper blocks on a promise. Chunks read
    // after it include the flushed remainder.
    recorder->stopRecording([&] { delivered.set_value(); });
    ASSERT_EQ(delivered.get_future().wait_for(30s), std::future_status::ready);
  }
  std::vector<float> allSamples() const {
    std::vector<float> samples;
    for (const auto& chunk : delegate->eventsOf(Kind::chunk)) {
      samples.insert(samples.end(), chunk.samples.begin(), chunk.samples.end());
    }
    return samples;
  }

  testing_support::TemporaryFolder folder;
  testing_support::LoopThread main;
  // Optional because the server may only be started once SetUp has found its programs. The devices
  // are declared after it, so their connection is destroyed before the server.
  std::optional<PulseServer> server;
  std::optional<platform::desktop::PulseAudioCaptureDevices> devices;
  std::shared_ptr<RecordingAudioDelegate> delegate = std::make_shared<RecordingAudioDelegate>();
  std::shared_ptr<tovin::AVCaptureAudioRecorder> recorder;
};

TEST_F(PulseRecorderTest, AToneThatTheSinkPlaysArrivesAsSixteenKilohertzMonoChunksAtItsFrequency) {
  // 1.5 s of 440 Hz in 48 kHz 16-bit stereo: the microphone's own format, converted by the recorder.
  const auto tone = folder.path() / "tone.wav";
  testing_support::writeWav(tone, testing_support::sineWave(440, 48000, 72000, 0.5f, 2), 48000, 2,
                            testing_support::AudioEncoding::pcm16);
  recorder->startRecording(std::nullopt, delegate);
  ASSERT_TRUE(delegate->waitFor(Kind::start));
  EXPECT_EQ(delegate->eventsOf(Kind::start).front().deviceId, PulseServer::kMicrophone);
  server->play(tone);
  // The tone has been played once paplay ends; a second of chunks more is plenty of room.
  const auto chunksSoFar = delegate->eventsOf(Kind::chunk).size();
  ASSERT_TRUE(delegate->waitFor(Kind::chunk, chunksSoFar + 10, 30s));
  stop();
  // The streamed text is evaluated only when the assertion fails, so front() is not called on an
  // empty list.
  ASSERT_TRUE(delegate->eventsOf(Kind::error).empty()) << delegate->eventsOf(Kind::error).front().text;

  const auto chunks = delegate->eventsOf(Kind::chunk);
  // The last chunk is left out because the stop may flush it short. Writing i + 1 < size instead
  // of i < size - 1 also keeps an empty list from wrapping around.
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    ASSERT_EQ(chunks[i].samples.size(), 1600u) << "chunk " << i;
    ASSERT_DOUBLE_EQ(chunks[i].durationMs, 100.0) << "chunk " << i;
  }
  // The loudest second holds the tone.
  const auto samples = allSamples();
  ASSERT_GE(samples.size(), 16000u);
  std::size_t loudest = 0;
  // Below any possible energy, so that even a silent first window is taken.
  double best = -1;
  // One-second windows, moved on by a tenth of a second. The 1.5 s tone is longer than a window by
  // more than one step, so at least one window lies wholly inside it.
  for (std::size_t at = 0; at + 16000 <= samples.size(); at += 1600) {
    double energy = 0;
    for (std::size_t i = at; i < at + 16000; ++i) energy += samples[i] * samples[i];
    if (energy > best) best = energy, loudest = at;
  }
  const std::vector<float> second(samples.begin() + loudest, samples.begin() + loudest + 16000);
  // 0.5 in both channels is a mono level of 0.5: RMS 0.35 when the tone fills the second.
  EXPECT_GT(std::sqrt(best / 16000), 0.2);
  EXPECT_NEAR(testing_support::dominantFrequency(second, 16000), 440.0, 5.0);
}

TEST_F(PulseRecorderTest, AServerThatGoesAwayConcurrentlyWithARecordingIsAFatalErrorAndStopStillEnds) {
  recorder->startRecording(std::nullopt, delegate);
  ASSERT_TRUE(delegate->waitFor(Kind::start));
  // Two chunks show that audio is flowing before the server is killed.
  ASSERT_TRUE(delegate->waitFor(Kind::chunk, 2));
  server->kill();
  ASSERT_TRUE(delegate->waitFor(Kind::error));
  const auto error = delegate->eventsOf(Kind::error).front();
  EXPECT_EQ(error.text,
            "The connection to the sound server was lost while recording from the audio input device (tovin_test_mic).");
  EXPECT_TRUE(error.fatal);
  stop();
  // A new start finds no device at all.
  recorder->startRecording(std::nullopt, delegate);
  // The delegate still holds the error from the lost connection, so the second one is awaited.
  ASSERT_TRUE(delegate->waitFor(Kind::error, 2));
  EXPECT_EQ(delegate->eventsOf(Kind::error).back().text, "No suitable audio input device could be found.");
}

TEST_F(PulseRecorderTest, ADeviceThatIsGoneFallsBackToTheServersDefaultMicrophone) {
  recorder->startRecording("usb_mic_unplugged", delegate);
  ASSERT_TRUE(delegate->waitFor(Kind::start));
  // Checked right after the start notice: the fallback error has to be there by then.
  ASSERT_EQ(delegate->eventsOf(Kind::error).size(), 1u);
  const auto error = delegate->eventsOf(Kind::error).front();
  EXPECT_EQ(error.text, "Requested audio device (usb_mic_unplugged) not found. Recording continued using device "
                        "(tovin_test_mic).");
  EXPECT_FALSE(error.fatal);
  EXPECT_EQ(delegate->eventsOf(Kind::start).front().deviceId, PulseServer::kMicrophone);
  stop();
}

TEST_F(PulseRecorderTest, TheDeviceListNamesTheServersMicrophoneAndItsDefault) {
  // The default entry comes first, and its id is the prefix followed by the id of the default
  // device.
  const std::vector<tovin::AudioDeviceInfo> expected{
      {"TN_DEFAULT_tovin_test_mic", PulseServer::kMicrophoneDescription, true, "unknown"},
      {PulseServer::kMicrophone, PulseServer::kMicrophoneDescription, true, "unknown"}};
  EXPECT_EQ(tovin::audioDeviceInfos(*devices), expected);
  EXPECT_EQ(tovin::resolveDeviceName(*devices, "TN_DEFAULT_"), PulseServer::kMicrophoneDescription);
}

}  // namespace

}  // namespace av_capture_audio_recorder_pulse_tests
