/*
 * Runs the simulated capture devices and the simulated output device, and compares what they
 * deliver with values worked out by hand. The capture fixture shares one manual clock between the
 * device set and a recorder: opening a stream passes the recorder's callbacks in, and advancing
 * the clock brings the buffers that have fallen due. A device must be added before its stream is
 * opened, except the built-in microphone, which is present from the start. The output device test
 * uses no clock and works through status codes and a journal of writes and pauses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "Platform/Desktop/SimulatedAudioCaptureDevices.hpp"
#include "Platform/Desktop/SimulatedOutputAudioDevice.hpp"
#include "Platform/Runtime/Error.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace simulated_audio_devices_tests {

namespace {

using namespace std::chrono_literals;
using namespace platform::desktop;
using platform::audio::SampleType;

// What a stream delivered, copied out of the callbacks.
struct Captured {
  std::mutex mutex;
  std::vector<CaptureFormat> formats;
  std::vector<std::vector<std::byte>> buffers;
  std::vector<std::uint32_t> frames;
  std::vector<std::string> failures;

  // The callbacks capture this object by pointer, so it must outlive a stream opened with them.
  // Bytes are copied into owned vectors, so the record does not depend on how long the delivered
  // buffer's storage lives.
  CaptureCallbacks callbacks() {
    return {[this](const CaptureBuffer& buffer) {
              std::lock_guard lock(mutex);
              formats.push_back(buffer.format);
              frames.push_back(buffer.frames);
              buffers.emplace_back(buffer.data.begin(), buffer.data.end());
            },
            [this](const std::string& reason) {
              std::lock_guard lock(mutex);
              failures.push_back(reason);
            }};
  }
  template <typename T>
  std::vector<T> samples(std::size_t index) {
    // T must match the stream's sample type, because the bytes are only copied, not converted:
    // four int16 frames in two channels are 16 bytes and give 8 samples. An index that was not
    // delivered makes at() throw.
    std::lock_guard lock(mutex);
    std::vector<T> out(buffers.at(index).size() / sizeof(T));
    std::memcpy(out.data(), buffers.at(index).data(), out.size() * sizeof(T));
    return out;
  }
};

// Frame f of channel c: f / 100 + c.
SimulatedCaptureSource counting(CaptureFormat format, std::uint32_t framesPerBuffer) {
  // The index f * channels + c writes interleaved samples even when the format asks for separate
  // channels, so rearranging them is left to the delivery. With first = 10, frame 0 of channel 1
  // goes to out[1] as 10 / 100 + 1 = 1.10.
  return {format, framesPerBuffer, [channels = format.channels](std::uint64_t first, std::uint32_t frames, float* out) {
            for (std::uint32_t f = 0; f < frames; ++f) {
              for (std::uint32_t c = 0; c < channels; ++c) out[f * channels + c] = static_cast<float>(first + f) / 100.0f + c;
            }
          }};
}

// The clock is declared first because the devices are built from it. Streams are locals of the
// test bodies, so they end before the recorder is destroyed.
class SimulatedCaptureTest : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  SimulatedAudioCaptureDevices devices{clock};
  Captured captured;
};

TEST_F(SimulatedCaptureTest, BuffersComeAsTheClockAdvancesInTheDevicesOwnLayout) {
  devices.addDevice({"usb", "USB"}, counting({SampleType::float32, 1000, 2, false}, 10));
  auto stream = devices.openCaptureStream("usb", captured.callbacks());
  // Ten frames at 1000 Hz last 10 ms, so 9 ms is just short of the first buffer.
  clock.advance(9ms);
  EXPECT_TRUE(captured.buffers.empty());
  clock.advance(21ms);  // 30 ms: three buffers of 10 frames at 1 kHz
  ASSERT_EQ(captured.buffers.size(), 3u);
  EXPECT_EQ(captured.frames, (std::vector<std::uint32_t>{10, 10, 10}));
  EXPECT_EQ(captured.formats[0], (CaptureFormat{SampleType::float32, 1000, 2, false}));
  // Non-interleaved: channel 0's ten samples, then channel 1's; the second buffer goes on.
  const auto second = captured.samples<float>(1);
  ASSERT_EQ(second.size(), 20u);
  // The second buffer starts at frame 10, so channel 0 runs from 0.10 to 0.19 and index 10 opens
  // channel 1 at 1.10.
  EXPECT_FLOAT_EQ(second[0], 0.10f);
  EXPECT_FLOAT_EQ(second[9], 0.19f);
  EXPECT_FLOAT_EQ(second[10], 1.10f);
  // Dropping the stream closes it; otherwise the next 100 ms would bring ten more buffers.
  stream.reset();
  clock.advance(100ms);
  EXPECT_EQ(captured.buffers.size(), 3u);
  EXPECT_EQ(devices.openStreamCount(), 0u);
}

TEST_F(SimulatedCaptureTest, IntegerDevicesDeliverScaledInterleavedSamples) {
  devices.addDevice({"usb", "USB"}, SimulatedCaptureSource::sine({SampleType::int16, 4000, 2, true}, 4, 1000, 0.5f));
  auto stream = devices.openCaptureStream("usb", captured.callbacks());
  // Four frames at 4000 Hz take 1 ms, exactly one buffer. Each frame moves the sine a quarter
  // turn, and an amplitude of 0.5 of the int16 range gives 16384.
  clock.advance(1ms);
  // 1 kHz at 4 kHz: 0, peak, 0, -peak in both channels.
  EXPECT_EQ(captured.samples<std::int16_t>(0), (std::vector<std::int16_t>{0, 0, 16384, 16384, 0, 0, -16384, -16384}));
}

TEST_F(SimulatedCaptureTest, AWavFileIsPlayedThenSilence) {
  testing_support::TemporaryFolder folder;
  const auto file = folder.path() / "speech.wav";
  // Six samples in two channels make three frames, one short of the four-frame buffer, so the
  // first buffer is padded with one silent frame.
  testing_support::writeWav(file, {0.25f, -0.25f, 0.5f, -0.5f, 0.75f, -0.75f}, 8000, 2,
                            testing_support::AudioEncoding::float32);
  devices.addDevice({"wav", "WAV"}, SimulatedCaptureSource::wavFile(file, SampleType::float32, true, 4));
  auto stream = devices.openCaptureStream("wav", captured.callbacks());
  clock.advance(1ms);  // two buffers of 4 frames at 8 kHz
  ASSERT_EQ(captured.buffers.size(), 2u);
  EXPECT_EQ(captured.samples<float>(0), (std::vector<float>{0.25f, -0.25f, 0.5f, -0.5f, 0.75f, -0.75f, 0, 0}));
  EXPECT_EQ(captured.samples<float>(1), std::vector<float>(8, 0.0f));
}

TEST_F(SimulatedCaptureTest, ARemovedDeviceEndsItsStreamOnceAndCannotBeOpened) {
  auto stream = devices.openCaptureStream(SimulatedAudioCaptureDevices::kBuiltInMicrophone, captured.callbacks());
  clock.advance(20ms);
  // The stream is still held here, so its end comes from the device and not from closing it. The
  // two buffers date from the first 20 ms, and the later 100 ms add neither a buffer nor a second
  // failure.
  devices.removeDevice(SimulatedAudioCaptureDevices::kBuiltInMicrophone);
  clock.advance(100ms);
  EXPECT_EQ(captured.buffers.size(), 2u);
  EXPECT_EQ(captured.failures, (std::vector<std::string>{"The audio input device (BuiltInMicrophoneDevice) was disconnected."}));
  EXPECT_THROW(devices.openCaptureStream(SimulatedAudioCaptureDevices::kBuiltInMicrophone, captured.callbacks()),
               platform::Error);
  EXPECT_EQ(devices.defaultInputDevice(), std::nullopt);
}

TEST_F(SimulatedCaptureTest, AHeldPermissionQuestionIsAnsweredOnRelease) {
  devices.setPermission(CapturePermission::notDetermined);
  // The hold has to come before the request, and the answer then arrives within the release call.
  // An empty optional tells a pending answer from a refusal.
  devices.holdPermissionAnswer();
  std::optional<bool> answer;
  devices.requestPermission([&](bool granted) { answer = granted; });
  EXPECT_EQ(answer, std::nullopt);
  devices.releasePermissionAnswer();
  EXPECT_EQ(answer, true);
  EXPECT_EQ(devices.permission(), CapturePermission::authorized);
}

TEST(SimulatedOutputAudioDeviceTest, CallsAnswerStatusesAndWritesAndPausesAreJournaled) {
  SimulatedOutputAudioDevice device;
  AudioDeviceID id = 0;
  ASSERT_EQ(device.defaultOutputDevice(id), kAudioNoError);
  // A volume above the range is accepted but limited: 1.5 is journaled as 1.0.
  EXPECT_EQ(device.setVolume(id, 1.5f), kAudioNoError);
  device.pause(40ms);
  EXPECT_EQ(device.setMute(id, 1), kAudioNoError);
  EXPECT_EQ(device.journal(), (std::vector<OutputDeviceEvent>{OutputDeviceEvent::volumeWrite(1.0f),
                                                              OutputDeviceEvent::pauseOf(40ms),
                                                              OutputDeviceEvent::muteWrite(true)}));
  float volume = 0;
  // The status depends on the id, so one that is not the device's own is refused, and the journal
  // was compared before this call.
  EXPECT_EQ(device.setVolume(id + 1, 0.5f), kAudioBadDeviceError);
  device.setHasMuteControl(false);
  std::uint32_t muted = 0;
  EXPECT_FALSE(device.hasMute(id));
  EXPECT_EQ(device.mute(id, muted), kAudioUnknownPropertyError);
  device.setVolumeReadStatus(-1);
  EXPECT_EQ(device.volume(id, volume), -1);
  device.setPresent(false);
  // With no device present the query still succeeds and gives id 0, so the status alone does not
  // show that a device exists.
  ASSERT_EQ(device.defaultOutputDevice(id), kAudioNoError);
  EXPECT_EQ(id, 0u);
}

}  // namespace

}  // namespace simulated_audio_devices_tests
