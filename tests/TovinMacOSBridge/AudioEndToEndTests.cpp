/*
 * Drives the bridge through its Unix socket with JSON frames and checks the audio side of its
 * answers: streamed chunks, a whole offline transcript, the device list, and the muting and
 * restoring of the output. Each test launches the bridge on simulated devices, sends requests and
 * reads the replies by message type. Captured sound depends on the manual clock, so sample and
 * byte counts are exact. Effects that happen on other threads are polled with a bounded wait
 * before they are asserted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Desktop/SimulatedAudioCaptureDevices.hpp"
#include "Platform/Desktop/SimulatedOutputAudioDevice.hpp"
#include "TovinMacOSBridge/Messages/Base64.hpp"
#include "tests/support/SocketBridgeTest.hpp"

namespace audio_end_to_end_tests {

namespace {

using namespace std::chrono_literals;
using namespace tovin;
using platform::audio::SampleType;
using platform::desktop::SimulatedCaptureSource;
using testing::HasSubstr;

// The bridge with its standard recorder and audio manager, talked to over its real Unix socket.
// The microphone is paced by the desktop's manual clock: it hears a 16 kHz ramp in 10 ms
// buffers only as the test advances time.
class AudioEndToEndTest : public testing_support::SocketBridgeTest {
 protected:
  // Prepares the microphone and the offline engine before the bridge starts, then sends the
  // bootstrap frame that carries the two settings. A test must call this before it uses the
  // client.
  void launch(bool muteBackgroundAudio, bool offlineMode) {
    // The ramp follows the absolute sample index, so it runs on across buffers: sample 99 is 0.99
    // and sample 100 is 0 again.
    desktop.simulatedAudioCaptureDevices().setSource(
        "BuiltInMicrophoneDevice",
        {{SampleType::float32, 16000, 1, true}, 160, [](std::uint64_t first, std::uint32_t frames, float* out) {
           for (std::uint32_t f = 0; f < frames; ++f) out[f] = static_cast<float>((first + f) % 100) / 100.0f;
         }});
    offline->setReady(true);
    SocketBridgeTest::launch();
    bootstrap(bootstrapFrame(false, muteBackgroundAudio, offlineMode));
  }

  // The samples of an audio_chunk frame.
  static std::size_t chunkBytes(const std::string& frame) {
    // Gives the decoded byte count, not a sample count. A frame with another payload or with
    // invalid base64 counts as 0, so the caller's size check fails instead of dereferencing null.
    const auto message = decodeMessage(frame);
    const auto* payload = message.payloadAs<AudioChunkPayload>();
    if (!payload) return 0;
    const auto bytes = base64Decode(payload->audioDataBase64);
    return bytes ? bytes->size() : 0;
  }
  void record() {
    client->sendFrame(R"({"type":"start_audio_recording","payload":{}})");
    // The confirmation is awaited before the clock moves, so that recording has begun when the
    // first buffer falls due.
    const auto confirmed = next(MessageType::audioDeviceConfirmed);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(*confirmed,
              R"({"type":"audio_device_confirmed","payload":{"deviceId":"BuiltInMicrophoneDevice","name":"Built-in Microphone"}})");
    // 2050 ms at 16 kHz is 32800 samples: twenty chunks of 1600 and a rest of 800, which stays
    // behind until the stop.
    desktopClock.advance(2050ms);
  }
  platform::desktop::SimulatedOutputAudioDevice& output_device() { return desktop.simulatedOutputAudioDevice(); }
};

TEST_F(AudioEndToEndTest, ARecordingIsConfirmedThenStreamsChunksAndItsStopFlushesTheRest) {
  launch(false, false);
  record();
  for (int i = 0; i < 20; ++i) {
    const auto chunk = next(MessageType::audioChunk);
    ASSERT_TRUE(chunk) << "chunk " << i;
    // 100 ms is 1600 samples of 4 bytes each, hence 6400.
    EXPECT_EQ(chunkBytes(*chunk), 6400u);
    EXPECT_THAT(*chunk, HasSubstr(R"("sampleRate":16000,"channels":1,"chunkDurationMs":100)"));
  }
  client->sendFrame(R"({"type":"stop_audio_recording"})");
  const auto last = next(MessageType::audioChunk);
  ASSERT_TRUE(last);
  // The 800 samples left over make 3200 bytes, and the duration shrinks to 50 ms to match.
  EXPECT_EQ(chunkBytes(*last), 3200u);
  EXPECT_THAT(*last, HasSubstr(R"("chunkDurationMs":50)"));
}

TEST_F(AudioEndToEndTest, InOfflineModeTheStoppedDictationIsTranscribedWhole) {
  launch(false, true);
  record();
  // Waits for the twenty full chunks, 32000 samples, to reach the engine. The last 800 come with
  // the stop, so the transcript reports 32800.
  ASSERT_TRUE(testing_support::eventually([&] { return offline->bufferedSamples() == 32000; }));
  client->sendFrame(R"({"type":"stop_audio_recording"})");
  const auto transcript = next(MessageType::offlineTranscript);
  ASSERT_TRUE(transcript);
  EXPECT_THAT(*transcript, HasSubstr(R"("text":"32800 samples")"));
  // The transcription job lets go of the bridge once it has reported.
  EXPECT_TRUE(testing_support::eventually([&] { return delegate.use_count() == 1; }));
}

TEST_F(AudioEndToEndTest, TheDeviceListStartsWithTheDefaultEntry) {
  launch(false, false);
  // Added after the launch, so the answer has to reflect the devices present when the request
  // arrives. The built-in microphone remains the default and is listed twice, first under the
  // prefixed uid.
  desktop.simulatedAudioCaptureDevices().addDevice({"usb", "USB Microphone"},
                                                   SimulatedCaptureSource::silence({SampleType::int16, 44100, 2, true}, 441));
  client->sendFrame(R"({"type":"get_native_audio_devices","id":"q1"})");
  EXPECT_EQ(next(MessageType::nativeAudioDevices),
            R"({"type":"native_audio_devices","id":"q1","payload":{"devices":[)"
            R"({"uid":"TN_DEFAULT_BuiltInMicrophoneDevice","name":"Built-in Microphone","isDefault":true,"transportType":"unknown"},)"
            R"({"uid":"BuiltInMicrophoneDevice","name":"Built-in Microphone","isDefault":true,"transportType":"unknown"},)"
            R"({"uid":"usb","name":"USB Microphone","isDefault":false,"transportType":"unknown"}]}})");
}

TEST_F(AudioEndToEndTest, WithoutAnInputDeviceTheListHoldsOnlyTheDefaultEntry) {
  launch(false, false);
  // With no devices and no default, nothing follows the prefix in the uid and a generic name takes
  // the place of the device's.
  desktop.simulatedAudioCaptureDevices().setDevices({}, std::nullopt);
  client->sendFrame(R"({"type":"get_native_audio_devices","id":"q2"})");
  EXPECT_EQ(next(MessageType::nativeAudioDevices),
            R"({"type":"native_audio_devices","id":"q2","payload":{"devices":[)"
            R"({"uid":"TN_DEFAULT_","name":"Default Microphone","isDefault":true,"transportType":"unknown"}]}})");
}

TEST_F(AudioEndToEndTest, MutingFadesTheOutputAndUnmutingAndTerminationRestoreIt) {
  launch(true, false);
  output_device().setUserVolume(0.8f);
  client->sendFrame(R"({"type":"push_to_talk_start_request"})");
  client->sendFrame(R"({"type":"mute_background_audio"})");
  ASSERT_TRUE(testing_support::eventually([&] { return output_device().isMutedNow(); }));
  EXPECT_EQ(output_device().currentVolume(), 0.0f);
  client->sendFrame(R"({"type":"unmute_background_audio"})");
  ASSERT_TRUE(testing_support::eventually([&] { return !output_device().isMutedNow(); }));
  // The volume is awaited separately from the mute flag, since the flag can clear before the
  // volume is back at 0.8.
  ASSERT_TRUE(testing_support::eventually([&] { return output_device().currentVolume() == 0.8f; }));
  // Muted again, then the bridge ends: the output comes back before termination returns.
  client->sendFrame(R"({"type":"mute_background_audio"})");
  ASSERT_TRUE(testing_support::eventually([&] { return output_device().isMutedNow(); }));
  // Runs termination on the main loop and blocks until it returns, so the checks below need no
  // polling.
  main.loop().sync([&] { delegate->applicationWillTerminate(); });
  EXPECT_FALSE(output_device().isMutedNow());
  EXPECT_EQ(output_device().currentVolume(), 0.8f);
}

}  // namespace

}  // namespace audio_end_to_end_tests
