/*
 * Exercises the audio layer from format descriptions and sample buffers up to file decoding,
 * channel mixing, rate and type conversion, and copies out of sample blocks. File tests write a
 * fixture into a temporary folder, decode it through AudioFile into an AudioPCMBuffer and compare
 * the result with known samples. Conversions pull their input through a callback that sets a
 * status and returns a buffer or null. A buffer's capacity is fixed when it is made, while its
 * frame length tells how many frames currently count, so results are read up to the frame length.
 * Each test builds its own objects and shares no state with the others.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Audio/ChannelMixing.hpp"
#include "Platform/Audio/FormatConverter.hpp"
#include "Platform/Audio/SampleBuffer.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace audio_tests {

namespace {

using namespace platform::audio;
using testing_support::TemporaryFolder;

// Dereferences the result of make() unchecked, so callers must pass a rate and channel count that
// make() accepts. Tests of refused values call make() directly. The default layout is planar, with
// one run of samples per channel.
AudioFormat format(SampleType type, double rate, std::uint32_t channels, bool interleaved = false) {
  return *AudioFormat::make(type, rate, channels, interleaved);
}

// Capacity and frame length both end up equal to the number of samples. The length has to be set
// explicitly, because copying through the channel pointer does not tell the buffer how many frames
// are valid.
AudioPCMBuffer monoBuffer(double rate, const std::vector<float>& samples) {
  auto buffer = *AudioPCMBuffer::make(format(SampleType::float32, rate, 1), static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
  buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
  return buffer;
}

// Pulls everything out of a converter fed `input` once, in output blocks of `blockFrames`.
std::vector<float> convertAll(FormatConverter& converter, const AudioPCMBuffer& input, std::uint32_t blockFrames) {
  // Lives outside the provider so that it survives across convert() calls: the input is handed
  // over once, and later requests get endOfStream and null. The provider returns the address of
  // `input`, so that buffer must outlive the loop below.
  bool delivered = false;
  auto provider = [&](std::uint32_t, ConverterInputStatus& status) -> const AudioPCMBuffer* {
    status = delivered ? ConverterInputStatus::endOfStream : ConverterInputStatus::haveData;
    if (delivered) return nullptr;
    delivered = true;
    return &input;
  };
  std::vector<float> result;
  // One output buffer is reused for every block. Its samples are read below as a single run from
  // channel 0, so the converter's output must be float32 and either mono or interleaved; separate
  // planes would not be gathered correctly.
  auto output = *AudioPCMBuffer::make(converter.outputFormat(), blockFrames);
  for (;;) {
    std::exception_ptr error;
    const auto status = converter.convert(output, error, provider);
    EXPECT_NE(status, ConverterOutputStatus::error);
    // The block is appended before the status is looked at, because the call that reports
    // endOfStream can carry the last frames. Three frames in blocks of two, for instance, leave
    // one frame for a later call. An error status also leaves the loop, after the failed
    // expectation is recorded.
    const std::size_t samples = std::size_t{output.frameLength()} * converter.outputFormat().channelCount();
    result.insert(result.end(), output.floatChannelData(0), output.floatChannelData(0) + samples);
    if (status != ConverterOutputStatus::haveData) break;
  }
  return result;
}

TEST(AudioFormatTest, RefusesUnusableDescriptions) {
  struct Case {
    double rate;
    std::uint32_t channels;
    bool valid;
  };
  // NaN needs its own row because it compares false with everything, so a plain "rate <= 0" check
  // would let it through. The last two rows pin the channel limit as inclusive.
  for (const Case& c : std::vector<Case>{{16000, 1, true},
                                          {0, 1, false},
                                          {-8000, 1, false},
                                          {std::numeric_limits<double>::quiet_NaN(), 1, false},
                                          {std::numeric_limits<double>::infinity(), 1, false},
                                          {48000, 0, false},
                                          {48000, AudioFormat::kMaxChannels, true},
                                          {48000, AudioFormat::kMaxChannels + 1, false}}) {
    EXPECT_EQ(AudioFormat::make(SampleType::float32, c.rate, c.channels, false).has_value(), c.valid)
        << c.rate << " Hz, " << c.channels << " ch";
  }
  EXPECT_EQ(format(SampleType::float32, 48000, 2).description(), "<2 ch, 48000.0 Hz, float32, non-interleaved>");
}

TEST(AudioPCMBufferTest, ChannelPointersFollowTypeAndLayout) {
  auto planar = *AudioPCMBuffer::make(format(SampleType::int16, 8000, 2), 10);
  // Asking for the wrong sample type yields null instead of reinterpreting the storage, and so
  // does a channel index past the last one.
  EXPECT_EQ(planar.floatChannelData(0), nullptr);
  ASSERT_NE(planar.channelData<std::int16_t>(1), nullptr);
  // Planes lie one capacity apart, not one frame length apart: the frame length has not been set
  // yet, and channel 1 still starts 10 samples after channel 0.
  EXPECT_EQ(planar.channelData<std::int16_t>(1) - planar.channelData<std::int16_t>(0), 10);
  EXPECT_EQ(planar.channelData<std::int16_t>(2), nullptr);
  EXPECT_EQ(planar.stride(), 1u);

  auto interleaved = *AudioPCMBuffer::make(format(SampleType::float32, 8000, 3, true), 10);
  // With three interleaved channels, frame f of channel c is at f * 3 + c from the start. Channel
  // pointers therefore differ by the channel number, and stepping to the next frame takes the
  // stride.
  EXPECT_EQ(interleaved.stride(), 3u);
  EXPECT_EQ(interleaved.floatChannelData(2) - interleaved.floatChannelData(0), 2);

  // The capacity itself is the largest length allowed: 11 of 10 throws, 10 of 10 is accepted.
  EXPECT_THROW(planar.setFrameLength(11), std::out_of_range);
  planar.setFrameLength(10);
  EXPECT_EQ(planar.frameLength(), 10u);
}

TEST(AudioPCMBufferTest, RefusesStorageBeyondTheLimit) {
  // 64 channels of 8 bytes over 4294967295 frames come to almost 2 TiB. The refusal must arrive as
  // an empty result, not as an exception. Zero capacity is the other extreme and is a valid
  // buffer.
  EXPECT_FALSE(AudioPCMBuffer::make(format(SampleType::float64, 8000, 64), 0xFFFFFFFFu).has_value());
  auto empty = AudioPCMBuffer::make(format(SampleType::float32, 8000, 1), 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->frameCapacity(), 0u);
}

TEST(AudioFileTest, ReadsSixteenBitMonoAsScaledFloatsInBlocks) {
  TemporaryFolder folder;
  const auto path = testing_support::writeMono44k16Bit(folder.path(), 1000);
  AudioFile file(path);
  EXPECT_EQ(file.length(), 1000);
  EXPECT_EQ(file.fileFormat().sampleType(), SampleType::int16);
  // The file stores 16-bit integers, but reads deliver float32 at the file's own rate, so callers
  // size and type their buffers from processingFormat().
  EXPECT_EQ(file.processingFormat(), format(SampleType::float32, 44100, 1));

  const auto expected = testing_support::sineWave(440.0, 44100.0, 1000);
  auto buffer = *AudioPCMBuffer::make(file.processingFormat(), 600);
  std::vector<float> read;
  // 1000 frames through a 600-frame buffer arrive as 600, 400 and 0. The third read checks the end
  // of the file: it must set the frame length to 0, since a stale 400 would append old samples and
  // make the size check fail.
  for (int block = 0; block < 3; ++block) {
    file.read(buffer);
    read.insert(read.end(), buffer.floatChannelData(0), buffer.floatChannelData(0) + buffer.frameLength());
  }
  EXPECT_EQ(file.framePosition(), 1000);
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    ASSERT_NEAR(read[i], expected[i], 1.0 / 32768) << "sample " << i;  // one 16-bit step
  }
}

TEST(AudioFileTest, EveryEncodingReadsBackWithinOneStep) {
  using testing_support::AudioEncoding;
  struct Case {
    AudioEncoding encoding;
    SampleType fileType;
    double step;  // one quantisation step of the encoding
  };
  TemporaryFolder folder;
  // The file type can be wider than the encoding: 8-bit files report int16 and 24-bit files report
  // int32. A step of 0.0 makes the float32 row demand exact equality.
  for (const Case& c : std::vector<Case>{{AudioEncoding::pcm8, SampleType::int16, 1.0 / 128},
                                          {AudioEncoding::pcm16, SampleType::int16, 1.0 / 32768},
                                          {AudioEncoding::pcm24, SampleType::int32, 1.0 / 8388608},
                                          {AudioEncoding::float32, SampleType::float32, 0.0}}) {
    // Mono, stereo and three channels take different splitting loops.
    for (int channels = 1; channels <= 3; ++channels) {
      const auto expected = testing_support::sineWave(440.0, 8000.0, 300, 0.5f, channels);
      const auto path = folder.path() / "encoded.wav";
      testing_support::writeWav(path, expected, 8000, channels, c.encoding);
      // Declared inside the loop so that the file object is gone before the next pass writes the
      // same path again.
      AudioFile file(path);
      EXPECT_EQ(file.fileFormat().sampleType(), c.fileType);
      auto buffer = *AudioPCMBuffer::make(file.processingFormat(), 300);
      file.read(buffer);
      ASSERT_EQ(buffer.frameLength(), 300u);
      for (std::uint32_t ch = 0; ch < static_cast<std::uint32_t>(channels); ++ch) {
        for (std::uint32_t i = 0; i < 300; ++i) {
          // The expected samples are interleaved while the buffer is planar. With three channels,
          // frame 2 of channel 1 is compared with expected[2 * 3 + 1], which is element 7.
          ASSERT_NEAR(buffer.floatChannelData(ch)[i], expected[i * channels + ch], c.step)
              << channels << " channels, channel " << ch << " frame " << i;
        }
      }
    }
  }
}

TEST(AudioFileTest, SplitsInterleavedChannelsIntoPlanes) {
  TemporaryFolder folder;
  // More frames than one decoding block, so the split runs across blocks.
  AudioFile file(testing_support::writeFourChannels(folder.path(), 5000, 48000));
  auto buffer = *AudioPCMBuffer::make(file.processingFormat(), 5000);
  file.read(buffer);
  ASSERT_EQ(buffer.frameLength(), 5000u);
  const float values[] = {0.1f, 0.2f, 0.3f, 0.4f};
  for (std::uint32_t c = 0; c < 4; ++c) {
    // Each channel holds one constant, so a swapped or shifted channel shows at once. Steps of 997
    // check six frames, from 0 to 4985, spread over the whole read.
    for (std::uint32_t i = 0; i < 5000; i += 997) EXPECT_EQ(buffer.floatChannelData(c)[i], values[c]);
  }
}

TEST(AudioFileTest, RefusesFilesThatAreNotAudioWithTheirPath) {
  TemporaryFolder folder;
  // Four ways to fail: content that is not audio, a file with no bytes, a path that does not
  // exist, and a folder. Each must give the same error kind, with the path in the message.
  for (const auto& path : {testing_support::writeNotAudio(folder.path()), testing_support::writeEmptyFile(folder.path()),
                           folder.path() / "missing.wav", folder.path()}) {
    // A try block is used because the caught error's kind and text are examined. ADD_FAILURE
    // records a failure without throwing, so it cannot land in the handler, and an exception of
    // another type would escape and fail the test.
    try {
      AudioFile file(path);
      ADD_FAILURE() << "opened " << path;
    } catch (const AudioFileError& error) {
      EXPECT_EQ(error.kind(), AudioFileErrorCase::openFailed);
      EXPECT_THAT(error.what(), testing::HasSubstr(path.string()));
    }
  }
}

TEST(AudioFileTest, RefusesBuffersOfAnotherFormat) {
  TemporaryFolder folder;
  AudioFile file(testing_support::writeMono44k16Bit(folder.path(), 100));
  auto wrongRate = *AudioPCMBuffer::make(format(SampleType::float32, 16000, 1), 100);
  EXPECT_THROW(file.read(wrongRate), AudioFileError);
  auto small = *AudioPCMBuffer::make(file.processingFormat(), 10);
  // The format is right here; what is refused is asking for 11 frames when the buffer holds 10.
  EXPECT_THROW(file.read(small, 11), AudioFileError);
  // Mixed reads take float frames at the file's rate, interleaved unless mono.
  for (const AudioFormat& refused : {format(SampleType::float32, 16000, 1), format(SampleType::int16, 44100, 1),
                                     format(SampleType::float32, 44100, 2, false)}) {
    auto buffer = *AudioPCMBuffer::make(refused, 100);
    EXPECT_THROW(file.readMixed(buffer, 100), AudioFileError) << refused.description();
  }
  // A planar mono buffer has the same sample order as an interleaved one, so readMixed accepts
  // this format and the count of 11 is the sole reason to throw.
  auto mono = *AudioPCMBuffer::make(file.processingFormat(), 10);
  EXPECT_THROW(file.readMixed(mono, 11), AudioFileError);
  // Refused reads must leave the position alone, so that a caller can retry with a proper buffer
  // and lose no frames.
  EXPECT_EQ(file.framePosition(), 0);
}

TEST(AudioFileTest, MixedReadsEqualPlanarReadsMixedAfterwards) {
  using testing_support::AudioEncoding;
  TemporaryFolder folder;
  // More samples than one decoding block, read in pieces that do not line up with the blocks.
  constexpr std::uint32_t kFrames = 70000;
  // 70000 frames in pieces of 30001 arrive as 30001, 30001, 9998 and finally 0, which ends the
  // loop.
  constexpr std::uint32_t kPiece = 30001;
  for (const AudioEncoding encoding : {AudioEncoding::pcm16, AudioEncoding::pcm24, AudioEncoding::float32}) {
    for (int channels = 1; channels <= 3; ++channels) {
      // Each channel its own tone and level, so a wrong channel or weight shows.
      std::vector<float> interleaved(std::size_t{kFrames} * channels);
      for (std::size_t i = 0; i < kFrames; ++i) {
        for (int c = 0; c < channels; ++c) {
          // Levels are 0.1, 0.2 and 0.3 for channels 0, 1 and 2, and the angle per frame grows in
          // the same way: 0.01, 0.02 and 0.03 radians.
          interleaved[i * channels + c] = 0.3f * static_cast<float>(c + 1) / 3.0f *
                                          static_cast<float>(std::sin(0.01 * static_cast<double>((c + 1) * i)));
        }
      }
      const auto path = folder.path() / "mixed.wav";
      testing_support::writeWav(path, interleaved, 16000, channels, encoding);
      for (std::uint32_t outputChannels : {1u, 2u}) {
        // Two separate file objects read the same path, so each starts at frame 0 with its own
        // position. This one supplies the reference: one whole planar read, mixed in a single
        // call.
        AudioFile planarFile(path);
        auto planar = *AudioPCMBuffer::make(planarFile.processingFormat(), kFrames);
        planarFile.read(planar);
        std::vector<float> expected(std::size_t{kFrames} * outputChannels);
        mixToInterleavedFloat(planar, 0, kFrames, outputChannels, expected.data());

        AudioFile file(path);
        auto piece = *AudioPCMBuffer::make(format(SampleType::float32, 16000, outputChannels, true), kPiece);
        std::vector<float> mixed;
        do {
          file.readMixed(piece, kPiece);
          const float* samples = piece.floatChannelData(0);
          mixed.insert(mixed.end(), samples, samples + std::size_t{piece.frameLength()} * outputChannels);
        } while (piece.frameLength() > 0);
        EXPECT_EQ(file.framePosition(), kFrames);
        // The comparison is exact, not within a tolerance. Both routes must scale, weight and add
        // in ways that round alike, so changing the order of additions in just one of them can
        // fail this test.
        EXPECT_EQ(mixed, expected) << channels << " channels to " << outputChannels;
      }
    }
  }
}

TEST(FormatConverterTest, SameRateMapsLayoutAndAveragesChannelsExactly) {
  auto stereo = *AudioPCMBuffer::make(format(SampleType::int16, 16000, 2, true), 3);
  // Three stereo frames. Divided by 32768 they are (0.5, -0.5), (0.25, 0.25) and (-1, 0), whose
  // averages are 0, 0.25 and -0.5. These are exact in binary, so the results can be compared with
  // ==.
  const std::int16_t frames[] = {16384, -16384, 8192, 8192, -32768, 0};
  std::copy(std::begin(frames), std::end(frames), stereo.channelData<std::int16_t>(0));
  stereo.setFrameLength(3);

  auto toMono = FormatConverter::make(stereo.format(), format(SampleType::float32, 16000, 1));
  EXPECT_EQ(convertAll(*toMono, stereo, 2), std::vector<float>({0.0f, 0.25f, -0.5f}));

  auto toPlanar = FormatConverter::make(stereo.format(), format(SampleType::float32, 16000, 2));
  // Planar stereo output has to be read plane by plane, so convert() is called directly here. Room
  // for 8 frames against 3 of input makes one call drain the input, meet the end of the stream and
  // still return the 3 frames.
  auto output = *AudioPCMBuffer::make(toPlanar->outputFormat(), 8);
  bool delivered = false;
  std::exception_ptr error;
  const auto status = toPlanar->convert(output, error, [&](std::uint32_t, ConverterInputStatus& s) -> const AudioPCMBuffer* {
    // The status is chosen from the old value of `delivered` before the flag is set; in the other
    // order the buffer would never be handed over.
    s = delivered ? ConverterInputStatus::endOfStream : ConverterInputStatus::haveData;
    delivered = true;
    return s == ConverterInputStatus::haveData ? &stereo : nullptr;
  });
  EXPECT_EQ(status, ConverterOutputStatus::endOfStream);
  ASSERT_EQ(output.frameLength(), 3u);
  EXPECT_EQ(std::vector<float>(output.floatChannelData(0), output.floatChannelData(0) + 3),
            std::vector<float>({0.5f, 0.25f, -1.0f}));
  EXPECT_EQ(std::vector<float>(output.floatChannelData(1), output.floatChannelData(1) + 3),
            std::vector<float>({-0.5f, 0.25f, 0.0f}));
}

TEST(FormatConverterTest, ResamplesASineKeepingLengthPitchAndLevel) {
  const std::size_t frames = 48000;
  const auto input = monoBuffer(48000, testing_support::sineWave(440.0, 48000.0, frames));
  auto converter = FormatConverter::make(input.format(), format(SampleType::float32, 16000, 1));
  ASSERT_NE(converter, nullptr);
  const auto output = convertAll(*converter, input, 4096);
  EXPECT_NEAR(static_cast<double>(output.size()), 16000.0, 2.0);
  // The reference starts at phase zero, so the converter may not add delay: one sample of shift
  // would move a full-scale 440 Hz sine by up to about 0.17 at 16000 Hz. The loop bound is written
  // as i + 200 because size() - 200 would wrap around for a short output.
  const auto expected = testing_support::sineWave(440.0, 16000.0, output.size());
  // Away from the edges a high-quality resampler reproduces an in-band sine to well within
  // 1e-3 of full scale.
  for (std::size_t i = 200; i + 200 < output.size(); ++i) ASSERT_NEAR(output[i], expected[i], 1e-3) << "sample " << i;
}

TEST(FormatConverterTest, OutputDoesNotDependOnOutputBlockSize) {
  const auto input = monoBuffer(44100, testing_support::sineWave(1000.0, 44100.0, 20000));
  auto whole = FormatConverter::make(input.format(), format(SampleType::float32, 16000, 1));
  auto pieces = FormatConverter::make(input.format(), format(SampleType::float32, 16000, 1));
  // 20000 frames become about 7256, so the first run needs one block and the second about 22.
  // Equality requires the resampler's position and history to carry over between calls. Each run
  // has its own converter because a run takes it to the end of its stream.
  EXPECT_EQ(convertAll(*whole, input, 100000), convertAll(*pieces, input, 333));
}

TEST(FormatConverterTest, StoresIntegerOutputClampedToFullScale) {
  const auto input = monoBuffer(8000, {2.0f, -2.0f, 0.5f});
  auto converter = FormatConverter::make(input.format(), format(SampleType::int16, 8000, 1));
  auto output = *AudioPCMBuffer::make(converter->outputFormat(), 3);
  bool delivered = false;
  std::exception_ptr error;
  converter->convert(output, error, [&](std::uint32_t, ConverterInputStatus& s) -> const AudioPCMBuffer* {
    s = delivered ? ConverterInputStatus::endOfStream : ConverterInputStatus::haveData;
    delivered = true;
    return s == ConverterInputStatus::haveData ? &input : nullptr;
  });
  ASSERT_EQ(output.frameLength(), 3u);
  const std::int16_t* samples = output.channelData<std::int16_t>(0);
  // Full scale is 32767 in both directions: 2.0 clamps to 1.0 and -2.0 to -1.0, giving -32767 and
  // not -32768. 0.5 becomes 16383.5 and rounds to 16384. Reading int16 divides by 32768 instead,
  // so the two directions are not exact inverses.
  EXPECT_EQ(std::vector<std::int16_t>(samples, samples + 3), std::vector<std::int16_t>({32767, -32767, 16384}));
}

TEST(FormatConverterTest, ReportsDryInputAndWrongBuffersWithoutThrowing) {
  const auto input = monoBuffer(16000, {0.1f, 0.2f});
  auto converter = FormatConverter::make(input.format(), format(SampleType::float32, 8000, 1));
  auto output = *AudioPCMBuffer::make(converter->outputFormat(), 16);
  std::exception_ptr error;
  // noDataNow means the input has paused, not ended, and is reported as inputRanDry. The same
  // converter is then used again below.
  EXPECT_EQ(converter->convert(output, error,
                               [](std::uint32_t, ConverterInputStatus& s) -> const AudioPCMBuffer* {
                                 s = ConverterInputStatus::noDataNow;
                                 return nullptr;
                               }),
            ConverterOutputStatus::inputRanDry);

  // Its rate is 44100 where the converter was made for 16000. The mismatch shows up only when the
  // provider returns the buffer, and must come back through the status and `error`.
  const auto wrong = monoBuffer(44100, {0.1f});
  EXPECT_EQ(converter->convert(output, error,
                               [&](std::uint32_t, ConverterInputStatus& s) -> const AudioPCMBuffer* {
                                 s = ConverterInputStatus::haveData;
                                 return &wrong;
                               }),
            ConverterOutputStatus::error);
  // Rethrowing a null exception_ptr is undefined, so this check has to stop the test if no error
  // was stored.
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::invalid_argument);

  auto wrongOutput = *AudioPCMBuffer::make(format(SampleType::float32, 16000, 1), 16);
  // Cleared so that the last check cannot pass on the error left by the previous call. The output
  // buffer now has the input's rate, 16000, instead of 8000, and even with a null provider the
  // call must report this without throwing.
  error = nullptr;
  EXPECT_EQ(converter->convert(wrongOutput, error, nullptr), ConverterOutputStatus::error);
  EXPECT_TRUE(error);
}

TEST(SampleBufferTest, CopiesInterleavedAndPlanarFrames) {
  const StreamDescription interleaved{48000, SampleType::float32, 2, true};
  // Six floats over two channels make 3 frames. Copying 2 frames from frame 1 skips the first pair
  // and places 3, 4, 5, 6 at the start of the destination.
  const auto block = SampleBuffer::fromInterleavedFloats(interleaved, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(block.numSamples(), 3u);
  auto out = *AudioPCMBuffer::make(*interleaved.format(), 2);
  ASSERT_EQ(block.copyPCMData(1, 2, out), SampleBuffer::kNoError);
  EXPECT_EQ(std::vector<float>(out.floatChannelData(0), out.floatChannelData(0) + 4), std::vector<float>({3, 4, 5, 6}));

  const StreamDescription planar{8000, SampleType::int16, 2, false};
  // Planar bytes hold all of channel 0 and then all of channel 1. Source planes are 3 samples
  // apart but the destination's are 4 apart, so each plane needs its own offset on both sides; a
  // single block copy would misplace channel 1.
  const std::int16_t planes[] = {1, 2, 3, 10, 20, 30};
  std::vector<std::byte> bytes(sizeof planes);
  std::memcpy(bytes.data(), planes, sizeof planes);
  const SampleBuffer planarBlock(planar, 3, bytes);
  auto planarOut = *AudioPCMBuffer::make(*planar.format(), 4);
  ASSERT_EQ(planarBlock.copyPCMData(1, 2, planarOut), SampleBuffer::kNoError);
  EXPECT_EQ(planarOut.channelData<std::int16_t>(0)[1], 3);
  EXPECT_EQ(planarOut.channelData<std::int16_t>(1)[0], 20);
}

TEST(SampleBufferTest, RefusesCopiesItCannotMake) {
  const StreamDescription description{48000, SampleType::float32, 1, true};
  const auto block = SampleBuffer::fromInterleavedFloats(description, {1, 2, 3});
  auto out = *AudioPCMBuffer::make(*description.format(), 3);
  auto small = *AudioPCMBuffer::make(*description.format(), 1);
  auto otherFormat = *AudioPCMBuffer::make(format(SampleType::float32, 16000, 1, true), 3);
  // Three mono float frames need 12 bytes and this block has 8. The constructor accepts that, and
  // the copy is refused even for frame 0, whose bytes are present: the whole declared length must
  // be there.
  const SampleBuffer truncated(description, 3, std::vector<std::byte>(8));
  // This block lacks both a format and data, so the result below also pins that the missing format
  // is reported ahead of the short data.
  const SampleBuffer unformatted(std::nullopt, 3, {});
  // Frames 2 and 3 are requested, but the last one is frame 2.
  EXPECT_EQ(block.copyPCMData(2, 2, out), SampleBuffer::kErrorInvalidRange);
  EXPECT_EQ(block.copyPCMData(0, 3, small), SampleBuffer::kErrorDestinationTooSmall);
  EXPECT_EQ(block.copyPCMData(0, 3, otherFormat), SampleBuffer::kErrorFormatMismatch);
  EXPECT_EQ(truncated.copyPCMData(0, 1, out), SampleBuffer::kErrorDataTooShort);
  EXPECT_EQ(unformatted.copyPCMData(0, 1, out), SampleBuffer::kErrorNoFormat);
}

}  // namespace

}  // namespace audio_tests
