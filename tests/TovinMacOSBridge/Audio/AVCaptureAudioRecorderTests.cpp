/*
 * Drives the recorder through starts, stops, cancels, switches and failures on simulated devices,
 * without sound hardware. Time is a manual clock: a test advances it to produce buffers, settles
 * until they are converted and handed over, then compares the delegate's events with sample counts
 * worked out from the advance. At 16 kHz a full chunk is 1600 samples, or 100 ms, so 150 ms gives
 * one chunk and a remainder of 800. The sources produce known values, which lets a test tell which
 * frame or device a sample came from.
 */
#include "TovinMacOSBridge/Audio/AVCaptureAudioRecorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Platform/Desktop/SimulatedAudioCaptureDevices.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/TovinMacOSBridge/support/RecordingAudioDelegate.hpp"

namespace av_capture_audio_recorder_tests {

namespace {

using namespace std::chrono_literals;
using platform::audio::SampleType;
using platform::desktop::CaptureFormat;
using platform::desktop::CapturePermission;
using platform::desktop::SimulatedCaptureSource;
using testing_support::RecordingAudioDelegate;
using Kind = RecordingAudioDelegate::Kind;

// A device whose channel c of frame f carries (f mod 1000) / 2000 + c / 10 (never clipped): mono output is then
// the channels' mean, and every frame can be told from its neighbours.
SimulatedCaptureSource ramp(CaptureFormat format, std::uint32_t framesPerBuffer) {
  // The channel count is captured by value because the function outlives the format parameter.
  // Values are written frame by frame whatever layout the format names: frame 1600 of channel 1
  // gets 600 / 2000 + 0.1 = 0.4.
  return {format, framesPerBuffer, [channels = format.channels](std::uint64_t first, std::uint32_t frames, float* out) {
            for (std::uint32_t f = 0; f < frames; ++f) {
              for (std::uint32_t c = 0; c < channels; ++c) {
                out[f * channels + c] = static_cast<float>((first + f) % 1000) / 2000.0f + static_cast<float>(c) / 10.0f;
              }
            }
          }};
}

SimulatedCaptureSource constant(float value) {
  // 160 frames at 16 kHz make one buffer every 10 ms.
  return {CaptureFormat{SampleType::float32, 16000, 1, true}, 160,
          [value](std::uint64_t, std::uint32_t frames, float* out) { std::fill(out, out + frames, value); }};
}

// The recorder on simulated devices paced by a manual clock: advance() delivers the buffers
// due on the test's thread, settle() waits until they have become chunks.
class RecorderTest : public ::testing::Test {
 protected:
  // The list is emptied first, so "mic" is the only device and the default one unless a test adds
  // others.
  RecorderTest() {
    devices.setDevices({}, std::nullopt);
    devices.addDevice({"mic", "Built-in Microphone"}, ramp({SampleType::float32, 16000, 1, true}, 160));
    devices.setDefaultDevice("mic");
  }

  void start(const std::optional<std::string>& deviceId) { recorder->startRecording(deviceId, delegate); }
  bool startAndWait(const std::optional<std::string>& deviceId) {
    // The delegate keeps earlier events, so a later start in the same test must wait for one
    // notice more than there already are.
    const auto starts = delegate->eventsOf(Kind::start).size();
    start(deviceId);
    return delegate->waitFor(Kind::start, starts + 1);
  }
  void settle() {
    // The order matters: conversion has to finish before the main loop is drained, or chunks
    // handed to that loop afterwards would be missed.
    recorder->waitUntilProcessed();
    main.drain();
  }
  // Stops and waits until the last chunk has been handed over.
  void stop() {
    std::promise<void> delivered;
    recorder->stopRecording([&] { delivered.set_value(); });
    ASSERT_EQ(delivered.get_future().wait_for(20s), std::future_status::ready);
  }
  std::vector<RecordingAudioDelegate::Event> chunks() const { return delegate->eventsOf(Kind::chunk); }
  std::vector<std::size_t> chunkSizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& chunk : chunks()) sizes.push_back(chunk.samples.size());
    return sizes;
  }
  std::vector<float> allSamples() const {
    std::vector<float> samples;
    for (const auto& chunk : chunks()) samples.insert(samples.end(), chunk.samples.begin(), chunk.samples.end());
    return samples;
  }

  // Declaration order carries the lifetimes: the devices are built on the clock, and the recorder
  // on the loop and the devices. Being last, the recorder is destroyed first.
  platform::ManualClock clock;
  platform::desktop::SimulatedAudioCaptureDevices devices{clock};
  testing_support::LoopThread main;
  std::shared_ptr<RecordingAudioDelegate> delegate = std::make_shared<RecordingAudioDelegate>();
  // Created before the constructor body fills the device list, which works because the recorder
  // looks devices up when it starts or switches.
  std::shared_ptr<tovin::AVCaptureAudioRecorder> recorder = tovin::AVCaptureAudioRecorder::create(main.loop(), devices);
};

TEST_F(RecorderTest, FortyEightKilohertzStereoBecomesTenChunksOfSixteenKilohertzMonoPerSecond) {
  // A 440 Hz tone in both channels, delivered as interleaved int16 in 10 ms buffers.
  devices.addDevice({"usb", "USB Microphone"},
                    SimulatedCaptureSource::sine({SampleType::int16, 48000, 2, true}, 480, 440, 0.5f));
  ASSERT_TRUE(startAndWait("usb"));
  // One second, and the converter's delay on top.
  clock.advance(1100ms);
  settle();
  const auto delivered = chunks();
  // An assertion, not an expectation, since the loop and the tenth chunk index into the list.
  ASSERT_GE(delivered.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(delivered[i].samples.size(), 1600u) << "chunk " << i;
    EXPECT_DOUBLE_EQ(delivered[i].durationMs, 100.0) << "chunk " << i;
  }
  // Past the converter's start, the tone keeps its level: peak near 0.5 in the tenth chunk.
  const auto& tenth = delivered[9].samples;
  // A period of 440 Hz spans about 36 samples at 16 kHz, so some sample of the chunk falls very
  // close to the crest.
  const float peak = *std::max_element(tenth.begin(), tenth.end());
  EXPECT_NEAR(peak, 0.5f, 0.02f);
}

// One way to end a recording on one device format: flush selects a stop, which delivers the
// remainder, over a cancel, which drops it.
struct EndCase {
  const char* name;
  bool flush;
  CaptureFormat format;
};

class RecorderEndTest : public RecorderTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RecorderEndTest, TwoPointZeroFiveSecondsGiveTwentyChunksAndTheStopAFlushedHalfChunk) {
  const auto& param = GetParam();
  // Reuses the fixture's id, so the default device now has the format of this case.
  devices.addDevice({"mic", "Built-in Microphone"}, ramp(param.format, 160));
  ASSERT_TRUE(startAndWait(std::nullopt));
  clock.advance(2050ms);  // 32800 samples
  settle();
  if (param.flush) {
    stop();
  } else {
    recorder->cancelRecording();
  }
  settle();
  // Parentheses are needed: twenty entries of 1600, where braces would make a list of two numbers.
  // The 32800 samples are 20 * 1600 + 800.
  std::vector<std::size_t> expected(20, 1600);
  if (param.flush) expected.push_back(800);
  EXPECT_EQ(chunkSizes(), expected);
  if (param.flush && !chunks().empty()) {
    EXPECT_DOUBLE_EQ(chunks().back().durationMs, 50.0);
  }
  // Mono is the mean of the device's channels, frame by frame, in capture order.
  const auto samples = allSamples();
  // The channels of the ramp are offset by 0 and 0.1, so the stereo mean lies 0.05 above the mono
  // ramp.
  const float channelMean = param.format.channels == 2 ? 0.05f : 0.0f;
  // The first frame, the ramp's top before it wraps, the first frame of the second chunk and the
  // last one of the flushed half. A cancel leaves 32000 samples, so frame 32799 is skipped there.
  for (std::size_t f : {0u, 999u, 1600u, 32799u}) {
    if (f >= samples.size()) continue;
    EXPECT_NEAR(samples[f], static_cast<float>(f % 1000) / 2000.0f + channelMean, 1e-4f) << "frame " << f;
  }
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_EQ(devices.openStreamCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RecorderEndTest,
    ::testing::Values(EndCase{"StopFloatMono", true, {SampleType::float32, 16000, 1, true}},
                      EndCase{"CancelFloatMono", false, {SampleType::float32, 16000, 1, true}},
                      EndCase{"StopInt32PlanarStereo", true, {SampleType::int32, 16000, 2, false}},
                      EndCase{"CancelFloat64PlanarStereo", false, {SampleType::float64, 16000, 2, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first id carries the default prefix followed by a device that does not exist here. The
// prefix alone decides: "mic" is recorded and no missing device is reported.
TEST_F(RecorderTest, TheDefaultEntryAnEmptyIdAndNoIdRecordTheDefaultInput) {
  for (const std::optional<std::string>& id : {std::optional<std::string>("TN_DEFAULT_usb"), std::optional<std::string>(""),
                                               std::optional<std::string>()}) {
    // Each round looks at the first start notice, so the earlier ones must go. The stop at the end
    // is needed too, as a start during a recording sends no notice.
    delegate->clear();
    ASSERT_TRUE(startAndWait(id));
    EXPECT_EQ(delegate->eventsOf(Kind::start).at(0).deviceId, "mic") << id.value_or("(none)");
    EXPECT_TRUE(delegate->eventsOf(Kind::error).empty());
    stop();
  }
}

TEST_F(RecorderTest, AMissingDeviceFallsBackToTheDefaultWithANonFatalErrorBeforeTheStartNotice) {
  ASSERT_TRUE(startAndWait("usb-gone"));
  const auto events = delegate->events();
  // Exactly two events, compared by position, because the order of error and start notice is what
  // is tested.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::error);
  EXPECT_EQ(events[0].text, "Requested audio device (usb-gone) not found. Recording continued using device (mic).");
  EXPECT_FALSE(events[0].fatal);
  EXPECT_EQ(events[1].kind, Kind::start);
  EXPECT_EQ(events[1].deviceId, "mic");
  EXPECT_TRUE(recorder->isRecording());
}

TEST_F(RecorderTest, NoInputDeviceAtAllReportsItAndStaysIdle) {
  testing_support::SystemLogCapture log;
  devices.setDevices({}, std::nullopt);
  start("usb");
  ASSERT_TRUE(delegate->waitFor(Kind::error));
  // Gives any further event the chance to arrive before the count is checked.
  settle();
  EXPECT_EQ(delegate->events().size(), 1u);
  EXPECT_EQ(delegate->events()[0].text, "No suitable audio input device could be found.");
  EXPECT_TRUE(delegate->events()[0].fatal);
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_EQ(log.countExactly("AVCaptureAudioRecorder failed to start: noAudioDevice"), 1u);
}

// The answer matters only while the permission is undetermined. The other cases carry the opposite
// answer, which would change their result if the recorder asked anyway.
struct PermissionCase {
  const char* name;
  CapturePermission permission;
  bool answer;
  bool records;
};

class RecorderPermissionTest : public RecorderTest, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(RecorderPermissionTest, OnlyAGrantedPermissionRecords) {
  devices.setPermission(GetParam().permission);
  devices.setAnswerToPermissionRequest(GetParam().answer);
  start(std::nullopt);
  // Waits for the outcome this case expects, so a wrong outcome shows as a timeout.
  ASSERT_TRUE(delegate->waitFor(GetParam().records ? Kind::start : Kind::error));
  settle();
  EXPECT_EQ(recorder->isRecording(), GetParam().records);
  if (!GetParam().records) {
    EXPECT_EQ(delegate->events().at(0).text,
              "Microphone access has not been granted. Please enable it in System Settings.");
  }
}

INSTANTIATE_TEST_SUITE_P(Permissions, RecorderPermissionTest,
                         ::testing::Values(PermissionCase{"Granted", CapturePermission::authorized, false, true},
                                           PermissionCase{"AskedYes", CapturePermission::notDetermined, true, true},
                                           PermissionCase{"AskedNo", CapturePermission::notDetermined, false, false},
                                           PermissionCase{"Denied", CapturePermission::denied, true, false},
                                           PermissionCase{"Restricted", CapturePermission::restricted, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, AStopOrCancelWhileThePermissionQuestionIsOpenWins) {
  for (bool cancel : {false, true}) {
    // Set again in each round, so that the cancel round also begins with an open question.
    devices.setPermission(CapturePermission::notDetermined);
    devices.holdPermissionAnswer();
    start(std::nullopt);
    if (cancel) {
      recorder->cancelRecording();
    } else {
      // The stop's callback must come although no recording has begun yet.
      stop();
    }
    devices.releasePermissionAnswer();  // the user says yes
    // Lets the late answer take its turn on the main loop before settle() waits for any audio work
    // it might have caused.
    main.drain();
    settle();
    EXPECT_FALSE(recorder->isRecording()) << (cancel ? "cancel" : "stop");
    EXPECT_EQ(devices.openStreamCount(), 0u);
    EXPECT_TRUE(delegate->eventsOf(Kind::start).empty());
  }
  // A start after that records.
  EXPECT_TRUE(startAndWait(std::nullopt));
}

TEST_F(RecorderTest, AStartWhileRecordingChangesNothingButTheDelegate) {
  ASSERT_TRUE(startAndWait(std::nullopt));
  // 800 samples, too few for a chunk, so they are still held inside the recorder when the second
  // start comes.
  clock.advance(50ms);
  settle();
  auto second = std::make_shared<RecordingAudioDelegate>();
  recorder->startRecording("mic", second);
  clock.advance(100ms);
  settle();
  stop();
  // The 800 samples from before the second start were kept: 2400 in all, now to the new delegate.
  EXPECT_EQ(second->eventsOf(Kind::start).size(), 0u);
  std::size_t total = 0;
  for (const auto& chunk : second->eventsOf(Kind::chunk)) total += chunk.samples.size();
  EXPECT_EQ(total, 2400u);
}

TEST_F(RecorderTest, ASwitchWhileRecordingFlushesTheOldDeviceThenRecordsTheNewOne) {
  // The ramp is never negative, so the sign tells the two devices apart.
  devices.addDevice({"usb", "USB Microphone"}, constant(-0.5f));
  ASSERT_TRUE(startAndWait("mic"));
  clock.advance(150ms);  // 2400 samples: one chunk and a half
  settle();
  recorder->switchDevice("usb");
  ASSERT_TRUE(delegate->waitFor(Kind::deviceChange));
  settle();
  clock.advance(100ms);
  settle();
  // The 800 samples left from the old device go out as a short chunk of their own: no chunk mixes
  // two devices.
  EXPECT_EQ(chunkSizes(), (std::vector<std::size_t>{1600, 800, 1600}));
  const auto delivered = chunks();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_FLOAT_EQ(delivered[1].samples.front(), 0.3f);   // frame 1600 of the ramp
  EXPECT_FLOAT_EQ(delivered[2].samples.front(), -0.5f);  // the new device
  EXPECT_EQ(delegate->eventsOf(Kind::deviceChange).at(0).deviceId, "usb");
  EXPECT_EQ(recorder->currentDeviceId(), "usb");
  EXPECT_TRUE(recorder->isRecording());
}

TEST_F(RecorderTest, AFailedSwitchStopsRecordingAndStillSendsTheNoticeWithTheRequestedId) {
  testing_support::SystemLogCapture log;
  ASSERT_TRUE(startAndWait("mic"));
  // With the list emptied there is neither the requested device nor a default to fall back to.
  devices.setDevices({}, std::nullopt);
  recorder->switchDevice("usb");
  ASSERT_TRUE(delegate->waitFor(Kind::deviceChange));
  EXPECT_EQ(delegate->eventsOf(Kind::deviceChange).at(0).deviceId, "usb");
  // Read without another wait, so the error has to reach the delegate before the change notice
  // does.
  EXPECT_EQ(delegate->eventsOf(Kind::error).at(0).text, "No suitable audio input device could be found.");
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_EQ(log.countExactly("AVCaptureAudioRecorder failed to restart after device switch: noAudioDevice"), 1u);
}

TEST_F(RecorderTest, ASwitchWhileIdleOnlyChoosesTheDeviceForTheNextStart) {
  devices.addDevice({"usb", "USB Microphone"}, constant(-0.5f));
  ASSERT_TRUE(startAndWait("mic"));
  stop();
  recorder->switchDevice("usb");
  ASSERT_TRUE(delegate->waitFor(Kind::deviceChange));
  // The choice is remembered and announced, but no stream is opened for it.
  EXPECT_EQ(devices.openStreamCount(), 0u);
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_EQ(recorder->currentDeviceId(), "usb");
}

TEST_F(RecorderTest, ADeviceThatVanishesMidRecordingIsReportedAndTheStopStillDeliversWhatCame) {
  ASSERT_TRUE(startAndWait("mic"));
  clock.advance(150ms);
  settle();
  devices.removeDevice("mic");
  // Time passes without the device, so nothing may be added to the 2400 samples captured before.
  clock.advance(100ms);
  ASSERT_TRUE(delegate->waitFor(Kind::error));
  const auto error = delegate->eventsOf(Kind::error).at(0);
  EXPECT_EQ(error.text, "The audio input device (mic) was disconnected.");
  EXPECT_TRUE(error.fatal);
  stop();
  // The half chunk outlives the fatal error and is delivered by the stop, so a caller must still
  // stop after such an error.
  EXPECT_EQ(chunkSizes(), (std::vector<std::size_t>{1600, 800}));
  EXPECT_EQ(devices.openStreamCount(), 0u);
}

TEST_F(RecorderTest, NoChunkFollowsTheStopEvenWhenAudioWasStillBeingConverted) {
  // One five-second buffer: its conversion takes a while.
  devices.addDevice({"usb", "USB Microphone"}, ramp({SampleType::float32, 48000, 2, false}, 240000));
  ASSERT_TRUE(startAndWait("usb"));
  clock.advance(5s);
  // Give the conversion time to begin, so that the stop comes while it runs (the rule holds
  // whenever the stop comes).
  std::this_thread::sleep_for(2ms);
  std::promise<void> delivered;
  recorder->stopRecording([&] { delivered.set_value(); });
  ASSERT_EQ(delivered.get_future().wait_for(20s), std::future_status::ready);
  // Counted once the stop's callback has come. How many chunks made it is left open, only that
  // settling afterwards adds none.
  const auto atStop = chunks().size();
  settle();
  EXPECT_EQ(chunks().size(), atStop);
}

TEST_F(RecorderTest, AnUnusableDeviceFormatIsReportedForEveryBufferWhileRecordingGoesOn) {
  // The format has a sample rate of zero, from which no conversion can be set up.
  devices.addDevice({"odd", "Odd Device"}, SimulatedCaptureSource::silence({SampleType::float32, 0, 1, true}, 160));
  ASSERT_TRUE(startAndWait("odd"));
  clock.advance(30ms);  // three buffers
  settle();
  const auto errors = delegate->eventsOf(Kind::error);
  // One error for each buffer, not one for the recording, and none of them ends it.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].text, "Unable to determine a valid output format for recording.");
  EXPECT_TRUE(recorder->isRecording());
}

TEST_F(RecorderTest, AStoppedRecorderStopsAndCancelsQuietly) {
  // The helper also asserts that the callback comes on a recorder that was never started.
  stop();
  recorder->cancelRecording();
  settle();
  EXPECT_TRUE(delegate->events().empty());
}

}  // namespace

}  // namespace av_capture_audio_recorder_tests
