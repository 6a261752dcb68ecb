#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Runtime/SystemLog.hpp"
#include "Tessaro/Shared/AudioConverter.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace audio_converter_tests {

namespace {

using namespace platform::audio;
using tessaro::AudioConverter;
using tessaro::AudioConverterError;
using tessaro::AudioConverterErrorCase;
using testing_support::TemporaryFolder;

AudioFormat floatFormat(double rate, std::uint32_t channels, bool interleaved = false) {
  return *AudioFormat::make(SampleType::float32, rate, channels, interleaved);
}

// A non-interleaved float buffer whose channel c holds channels[c].
AudioPCMBuffer planarBuffer(double rate, const std::vector<std::vector<float>>& channels) {
  const auto frames = static_cast<std::uint32_t>(channels[0].size());
  auto buffer = *AudioPCMBuffer::make(floatFormat(rate, static_cast<std::uint32_t>(channels.size())), frames);
  for (std::uint32_t c = 0; c < channels.size(); ++c) {
    std::copy(channels[c].begin(), channels[c].end(), buffer.floatChannelData(c));
  }
  buffer.setFrameLength(frames);
  return buffer;
}

// The entries of one logger category that a capture received.
std::vector<platform::SystemLogEntry> entriesOf(const testing_support::SystemLogCapture& capture) {
  std::vector<platform::SystemLogEntry> found;
  for (const auto& entry : capture.entries()) {
    if (entry.category == "AudioConverter") found.push_back(entry);
  }
  return found;
}

// Every output sample of a resampled in-band sine, away from the filter's edges, is within
// `tolerance` of the ideal sine at the output rate.
void expectSine(const std::vector<float>& output, double frequency, double rate, float amplitude, double tolerance) {
  const auto expected = testing_support::sineWave(frequency, rate, output.size(), amplitude);
  for (std::size_t i = 100; i + 100 < output.size(); ++i) {
    ASSERT_NEAR(output[i], expected[i], tolerance) << "sample " << i;
  }
}

TEST(AudioConverterTest, TargetFormatBuffersComeBackSampleForSample) {
  const AudioConverter converter;
  EXPECT_EQ(converter.targetFormat(), floatFormat(16000, 1));
  const std::vector<float> samples = {0.5f, -0.25f, 3.0f, 0.0f};
  EXPECT_EQ(converter.resampleBuffer(planarBuffer(16000, {samples})), samples);
  EXPECT_TRUE(converter.resampleBuffer(planarBuffer(16000, {{}})).empty());

  TemporaryFolder folder;
  EXPECT_EQ(converter.resampleAudioFile(testing_support::writeMono16kFloat(folder.path(), samples)), samples);
}

TEST(AudioConverterTest, ChannelZeroOfInterleavedTargetsIsTakenWithItsStride) {
  // A stereo interleaved target: the buffer comes back as channel 0 only, every second sample,
  // not the first frameLength samples of the interleaved block.
  const AudioConverter converter(floatFormat(16000, 2, true));
  auto buffer = *AudioPCMBuffer::make(floatFormat(16000, 2, true), 3);
  const float frames[] = {1, -1, 2, -2, 3, -3};
  std::copy(std::begin(frames), std::end(frames), buffer.floatChannelData(0));
  buffer.setFrameLength(3);
  EXPECT_EQ(converter.resampleBuffer(buffer), std::vector<float>({1, 2, 3}));
}

TEST(AudioConverterTest, UnusableSourceRatesAreRefused) {
  const AudioConverter converter;
  for (double rate : {0.0, -16000.0, std::nan("")}) {
    try {
      converter.resample(std::vector<float>{0.1f}, rate);
      ADD_FAILURE() << "accepted " << rate << " Hz";
    } catch (const AudioConverterError& error) {
      EXPECT_EQ(error.kind(), AudioConverterErrorCase::failedToCreateSourceFormat) << rate;
    }
  }
}

TEST(AudioConverterTest, ResampleShortcutsAndConverts) {
  const AudioConverter converter;
  EXPECT_TRUE(converter.resample({}, 48000).empty());
  const std::vector<float> samples = {0.1f, 0.2f};
  EXPECT_EQ(converter.resample(samples, 16000), samples);

  const auto sine = testing_support::sineWave(440.0, 48000.0, 48000);
  const auto output = converter.resample(sine, 48000);
  EXPECT_NEAR(static_cast<double>(output.size()), 16000.0, 1.0);
  expectSine(output, 440.0, 16000.0, 0.5f, 1e-3);
}

TEST(AudioConverterTest, ConvertsTheFileFixturesToTheTargetRate) {
  TemporaryFolder folder;
  const AudioConverter converter;
  // 48 kHz stereo with the same sine in both channels: the average is that sine.
  const auto stereo = converter.resampleAudioFile(testing_support::writeStereoSine48k(folder.path(), 24000));
  EXPECT_NEAR(static_cast<double>(stereo.size()), 8000.0, 1.0);
  expectSine(stereo, 440.0, 16000.0, 0.5f, 1e-3);

  // 44.1 kHz 16-bit: quantisation adds about 1.5e-5 of noise on top of the resampler's error.
  const auto mono = converter.resampleAudioFile(testing_support::writeMono44k16Bit(folder.path(), 44100));
  EXPECT_NEAR(static_cast<double>(mono.size()), 16000.0, 1.0);
  expectSine(mono, 440.0, 16000.0, 0.5f, 1e-3);
}

TEST(AudioConverterTest, StereoChannelsAreAveragedNotDropped) {
  const AudioConverter converter;
  const auto left = testing_support::sineWave(440.0, 32000.0, 16000);
  const auto output = converter.resampleBuffer(planarBuffer(32000, {left, std::vector<float>(left.size(), 0.0f)}));
  EXPECT_NEAR(static_cast<double>(output.size()), 8000.0, 1.0);
  expectSine(output, 440.0, 16000.0, 0.25f, 1e-3);
}

TEST(AudioConverterTest, OtherTargetRatesAndNonFloatTargets) {
  const auto sine = testing_support::sineWave(440.0, 48000.0, 4800);
  const AudioConverter tts(floatFormat(24000, 1));
  const auto output = tts.resample(sine, 48000);
  EXPECT_NEAR(static_cast<double>(output.size()), 2400.0, 1.0);
  expectSine(output, 440.0, 24000.0, 0.5f, 1e-3);

  // Only float targets have samples to return; `resample` always converts to float at the
  // target's rate, whatever its sample type.
  const AudioConverter int16Target(*AudioFormat::make(SampleType::int16, 16000, 1, false));
  EXPECT_TRUE(int16Target.resampleBuffer(planarBuffer(48000, {sine})).empty());
  EXPECT_EQ(int16Target.resample(sine, 48000).size(), output.size() * 2 / 3);
}

TEST(AudioConverterTest, ManyChannelsAreAveragedAndInterpolatedLinearly) {
  const AudioConverter converter;
  TemporaryFolder folder;
  // Channel means 0.25 at 48 kHz: 3000 frames give 3000 ÷ 3 = 1000 samples of 0.25.
  const auto four = converter.resampleAudioFile(testing_support::writeFourChannels(folder.path(), 3000, 48000));
  ASSERT_EQ(four.size(), 1000u);
  for (float sample : four) ASSERT_FLOAT_EQ(sample, 0.25f);

  // Three channels already at the target rate: the plain average, one sample per frame.
  EXPECT_EQ(converter.resampleBuffer(planarBuffer(16000, {{0.0f, 3.0f}, {1.5f, 0.0f}, {3.0f, 3.0f}})),
            std::vector<float>({1.5f, 2.0f}));

  // 3 Hz → 4 Hz (step 0.75) over the means 0, 1, 2, 3: trunc(4 ÷ 0.75) = 5 outputs at positions
  // 0, 0.75, 1.5, 2.25 and 3; the last reaches the final frame and copies it.
  const AudioConverter fourHertz(floatFormat(4, 1));
  const auto ramp = planarBuffer(3, {{0, 2, 4, 6}, {0, 0, 0, 0}, {0, 1, 2, 3}, {0, 1, 2, 3}});
  EXPECT_EQ(fourHertz.resampleBuffer(ramp), std::vector<float>({0.0f, 0.75f, 1.5f, 2.25f, 3.0f}));
}

TEST(AudioConverterTest, SampleBuffersAreCopiedThenConverted) {
  const AudioConverter converter;
  const StreamDescription stereo{48000, SampleType::float32, 2, true};
  const auto block = SampleBuffer::fromInterleavedFloats(stereo, testing_support::sineWave(440.0, 48000.0, 4800, 0.5f, 2));
  const auto output = converter.resampleSampleBuffer(block);
  EXPECT_NEAR(static_cast<double>(output.size()), 1600.0, 1.0);
  expectSine(output, 440.0, 16000.0, 0.5f, 1e-3);

  // No target-format shortcut, and an empty block gives an empty buffer without a copy.
  const SampleBuffer empty(StreamDescription{16000, SampleType::float32, 1, false}, 0, {});
  EXPECT_EQ(converter.extractAVAudioPCMBuffer(empty).frameLength(), 0u);
  EXPECT_TRUE(converter.resampleSampleBuffer(empty).empty());
}

TEST(AudioConverterTest, FailuresCarryTheirCaseAndText) {
  const AudioConverter converter;
  struct Case {
    SampleBuffer block;
    AudioConverterErrorCase kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {SampleBuffer(std::nullopt, 4, std::vector<std::byte>(16)), AudioConverterErrorCase::sampleBufferFormatMissing,
       "Sample buffer is missing a valid audio format description."},
      {SampleBuffer(StreamDescription{48000, SampleType::float32, 0, true}, 4, std::vector<std::byte>(16)),
       AudioConverterErrorCase::failedToCreateSourceFormat,
       "Failed to create a source audio format description for CMSampleBuffer."},
      {SampleBuffer(StreamDescription{48000, SampleType::float32, 1, true}, 4, std::vector<std::byte>(8)),
       AudioConverterErrorCase::sampleBufferCopyFailed,
       "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(SampleBuffer::kErrorDataTooShort) + ")"},
  };
  for (const auto& c : cases) {
    try {
      converter.resampleSampleBuffer(c.block);
      ADD_FAILURE() << "no failure for " << c.text;
    } catch (const AudioConverterError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
  EXPECT_STREQ(AudioConverterError::conversionFailed(std::nullopt).what(), "Audio conversion failed: Unknown error");
  EXPECT_STREQ(AudioConverterError::conversionFailed("disk on fire").what(), "Audio conversion failed: disk on fire");
  EXPECT_STREQ(AudioConverterError(AudioConverterErrorCase::failedToCreateConverter).what(),
               "Failed to create audio converter");
  EXPECT_STREQ(AudioConverterError(AudioConverterErrorCase::failedToCreateBuffer).what(),
               "Failed to create conversion buffer");
}

TEST(AudioConverterTest, FileErrorsPassThroughUnchanged) {
  const AudioConverter converter;
  TemporaryFolder folder;
  for (const auto& path : {testing_support::writeNotAudio(folder.path()), testing_support::writeEmptyFile(folder.path())}) {
    EXPECT_THROW(converter.resampleAudioFile(path), AudioFileError) << path;
  }
}

TEST(AudioConverterTest, DebugConvertersLogOneEntryPerConversion) {
  testing_support::SystemLogCapture log;
  const AudioConverter quiet;
  quiet.resample(std::vector<float>(480, 0.1f), 48000);
  EXPECT_TRUE(entriesOf(log).empty());

  const AudioConverter loud(std::nullopt, true);
  const auto output = loud.resample(std::vector<float>(480, 0.1f), 48000);
  loud.resampleBuffer(planarBuffer(48000, std::vector<std::vector<float>>(4, std::vector<float>(30, 0.0f))));
  const auto entries = entriesOf(log);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, platform::LogLevel::debug);
  EXPECT_EQ(entries[0].message, "Audio conversion: 480 samples → " + std::to_string(output.size()) +
                                    " samples, ratio: " + tessaro::describeDouble(output.size() / 480.0));
  EXPECT_EQ(entries[1].message, "Manual resampling: 4 channels → mono, 48000.0Hz → 16000.0Hz");
}

TEST(NumberFormattingTest, PrintsShortestRoundTripWithAFractionDigit) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{48000.0, "48000.0"},
                                          {0.0, "0.0"},
                                          {-2.5, "-2.5"},
                                          {1.0 / 3.0, "0.3333333333333333"},
                                          {0.1, "0.1"},
                                          {1e16, "1e+16"},
                                          {1e-5, "1e-05"},
                                          {std::nan(""), "nan"},
                                          {-INFINITY, "-inf"}}) {
    EXPECT_EQ(tessaro::describeDouble(c.value), c.text);
  }
}

}  // namespace

}  // namespace audio_converter_tests
