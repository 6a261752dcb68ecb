/*
 * Checks the two sample sources, one in memory and one reading a mapped raw file, and the factory
 * that converts an audio file into such a raw file. Both sources go through the same copy checks,
 * since callers use them through one interface. The factory tests redirect TMPDIR, which lets them
 * inspect the raw files it leaves behind, and capture the log to compare its messages. The failure
 * tests ask for a StreamingAudioError, and where a raw file could have been left behind they check
 * that none was.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Runtime/SystemLog.hpp"
#include "Tessaro/Shared/ArrayAudioSampleSource.hpp"
#include "Tessaro/Shared/AudioConverter.hpp"
#include "Tessaro/Shared/DiskBackedAudioSampleSource.hpp"
#include "Tessaro/Shared/StreamingAudioSourceFactory.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace streaming_audio_source_tests {

namespace {

namespace fs = std::filesystem;
using tessaro::ArrayAudioSampleSource;
using tessaro::DiskBackedAudioSampleSource;
using tessaro::StreamingAudioError;
using tessaro::StreamingAudioSampleSource;
using tessaro::StreamingAudioSourceFactory;
using testing_support::TemporaryFolder;

// Points TMPDIR at a fresh folder (where the factory puts its raw files) for the fixture's life.
class TemporaryDirectory {
 public:
  // The folder member is built before this body runs, so it is created under the old TMPDIR. The
  // old value has to be saved before it is overwritten. The variable belongs to the whole process,
  // so two of these must not overlap on different threads.
  TemporaryDirectory() {
    if (const char* value = std::getenv("TMPDIR")) previous_ = value;
    setenv("TMPDIR", folder_.path().c_str(), 1);
  }
  ~TemporaryDirectory() {
    // A variable that was not set before is removed again, since an empty TMPDIR is not the same
    // as none. This body runs before the folder member is destroyed, so TMPDIR doesn't point at a
    // deleted folder.
    if (previous_) {
      setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  const fs::path& path() const { return folder_.path(); }
  // The factory's raw files (test fixtures made meanwhile also land in this folder).
  std::vector<fs::path> rawFiles() const {
    std::vector<fs::path> found;
    // Looks only at the top level, so files inside folders that other fixtures create here are not
    // searched.
    for (const auto& entry : fs::directory_iterator(path())) {
      if (entry.path().filename().string().starts_with("tessaro-streaming-")) found.push_back(entry.path());
    }
    return found;
  }

 private:
  TemporaryFolder folder_;
  std::optional<std::string> previous_;
};

// The entries of one logger category that a capture received.
std::vector<platform::SystemLogEntry> entriesOf(const testing_support::SystemLogCapture& capture) {
  std::vector<platform::SystemLogEntry> found;
  for (const auto& entry : capture.entries()) {
    // Other parts may log during a capture as well; filtering by category keeps the exact entry
    // counts in the tests meaningful.
    if (entry.category == "StreamingAudioSourceFactory") found.push_back(entry);
  }
  return found;
}

std::vector<float> ramp(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i);
  return samples;
}

// The copy rule, checked on any source holding the samples 0, 1, ..., 99.
void expectCopyClamping(const StreamingAudioSampleSource& source) {
  // The table below relies on exactly 100 samples. A failed assertion leaves only this helper, not
  // the test that called it.
  ASSERT_EQ(source.sampleCount(), 100);
  struct Case {
    std::int64_t offset;
    std::int64_t count;
    std::size_t copied;
    float first;
  };
  constexpr float kUntouched = -1.0f;
  // A negative offset is moved to 0 without shortening the count: offset -5 with count 10 copies
  // samples 0 to 9, not 0 to 4. A count running past the end is cut, so offset 90 with count 100
  // copies 10 samples. Offsets at or beyond the end, and counts of zero or less, copy nothing.
  for (const Case& c : std::vector<Case>{{10, 5, 5, 10.0f},
                                          {0, 0, 0, 0},
                                          {0, -3, 0, 0},
                                          {-5, 10, 10, 0.0f},
                                          {100, 10, 0, 0},
                                          {250, 10, 0, 0},
                                          {90, 100, 10, 90.0f}}) {
    std::vector<float> destination(100, kUntouched);
    source.copySamples(destination.data(), c.offset, c.count);
    // Goes over the whole destination, so a write past the copied part shows up too. The marker -1
    // can't be mistaken for a sample, as the ramp has no negative values.
    for (std::size_t i = 0; i < destination.size(); ++i) {
      const float expected = i < c.copied ? c.first + static_cast<float>(i) : kUntouched;
      ASSERT_EQ(destination[i], expected) << "offset " << c.offset << " count " << c.count << " index " << i;
    }
  }
}

// Writes the floats in the host's own layout with no header, the form the mapped source reads
// back. An empty vector still creates the file, with zero length.
fs::path writeRaw(const fs::path& file, const std::vector<float>& samples) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (!samples.empty()) std::fwrite(samples.data(), sizeof(float), samples.size(), out);
  std::fclose(out);
  return file;
}

TEST(StreamingAudioSampleSourceTest, BothSourcesClampCopiesTheSameWay) {
  expectCopyClamping(ArrayAudioSampleSource(ramp(100)));

  TemporaryFolder folder;
  const auto raw = writeRaw(folder.path() / "ramp.raw", ramp(100));
  expectCopyClamping(DiskBackedAudioSampleSource(platform::MappedFile::map(raw), raw));
}

TEST(StreamingAudioSampleSourceTest, EmptySourcesCopyNothing) {
  TemporaryFolder folder;
  // A file of zero length is a special case for memory mapping, so mapping it must give an empty
  // source rather than fail.
  const auto raw = writeRaw(folder.path() / "empty.raw", {});
  const ArrayAudioSampleSource array({});
  const DiskBackedAudioSampleSource disk(platform::MappedFile::map(raw), raw);
  // The casts give the list one common pointer type; two different source types would not deduce.
  for (const StreamingAudioSampleSource* source : {static_cast<const StreamingAudioSampleSource*>(&array),
                                                   static_cast<const StreamingAudioSampleSource*>(&disk)}) {
    EXPECT_EQ(source->sampleCount(), 0);
    float destination[4] = {7, 7, 7, 7};
    source->copySamples(destination, 0, 4);
    source->copySamples(destination, -1, 4);
    EXPECT_THAT(destination, testing::Each(7.0f));
  }
}

TEST(StreamingAudioSourceFactoryTest, ConvertsAStereoFileBlockByBlockIntoAMappedRawFile) {
  TemporaryDirectory temporary;
  TemporaryFolder folder;
  // Several decoding blocks of 16384 frames, the last one partial.
  const auto input = testing_support::writeStereoSine48k(folder.path(), 50000);
  testing_support::SystemLogCapture log;
  const auto [source, loadDuration] = StreamingAudioSourceFactory().makeDiskBackedSource(input, 16000);
  EXPECT_GE(loadDuration, 0.0);

  const fs::path raw = source.fileURL();
  EXPECT_EQ(raw.parent_path(), temporary.path());
  // The name carries an upper-case UUID, which keeps raw files of separate calls apart.
  EXPECT_TRUE(std::regex_match(raw.filename().string(),
                               std::regex("tessaro-streaming-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.raw")))
      << raw;
  const auto bytes = fs::file_size(raw);
  // The raw file is nothing but 4-byte floats, so its size must divide evenly and gives the sample
  // count.
  EXPECT_EQ(bytes % 4, 0u);
  EXPECT_EQ(source.sampleCount(), static_cast<std::int64_t>(bytes / 4));

  // Sample for sample the audio of converting the whole file at once.
  const auto whole = tessaro::AudioConverter().resampleAudioFile(input);
  std::vector<float> streamed(static_cast<std::size_t>(source.sampleCount()));
  source.copySamples(streamed.data(), 0, source.sampleCount());
  // Compared exactly, without a tolerance: the resampler's state has to carry over from block to
  // block, as restarting it at each boundary would change the samples there.
  EXPECT_EQ(streamed, whole);

  const auto entries = entriesOf(log);
  // The whole-file conversion above also ran while the log was captured, but it must add nothing
  // under the factory's category.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message, "Streaming conversion 48000.0Hz×2ch → 16000.0Hz×1ch");
  EXPECT_EQ(entries[1].message, "Streaming audio temp file size=" + std::to_string(bytes) + " bytes");
  EXPECT_EQ(entries[2].message, "Streaming audio total samples=" + std::to_string(source.sampleCount()));
  for (const auto& entry : entries) EXPECT_EQ(entry.level, platform::LogLevel::debug);
  source.cleanup();
}

TEST(StreamingAudioSourceFactoryTest, CleanupDeletesOnceAndIsSilentTheSecondTime) {
  TemporaryDirectory temporary;
  TemporaryFolder folder;
  const auto samples = testing_support::sineWave(440.0, 16000.0, 1000);
  const auto [source, loadDuration] =
      StreamingAudioSourceFactory().makeDiskBackedSource(testing_support::writeMono16kFloat(folder.path(), samples), 16000);
  // The copy refers to the same raw file, so after a cleanup through one of them the other finds
  // the file already gone.
  const DiskBackedAudioSampleSource copy = source;
  ASSERT_TRUE(fs::exists(source.fileURL()));
  // Captured only now, so the messages from building the source don't count and a single line from
  // either cleanup would fail the test.
  testing_support::SystemLogCapture log;
  source.cleanup();
  EXPECT_FALSE(fs::exists(source.fileURL()));
  EXPECT_NO_THROW(copy.cleanup());
  EXPECT_TRUE(entriesOf(log).empty());
  EXPECT_TRUE(temporary.rawFiles().empty());
  // The mapping outlives the file: the identity path kept every sample.
  std::vector<float> read(samples.size());
  copy.copySamples(read.data(), 0, static_cast<std::int64_t>(read.size()));
  EXPECT_EQ(read, samples);
}

TEST(StreamingAudioSourceFactoryTest, FilesThatAreNotAudioFailWithTheReadersText) {
  TemporaryDirectory temporary;
  TemporaryFolder folder;
  for (const auto& input : {testing_support::writeNotAudio(folder.path()), testing_support::writeEmptyFile(folder.path())}) {
    std::string readerText;
    try {
      // Opening the file directly yields the reader's own message, so the test follows that
      // wording instead of repeating it.
      platform::audio::AudioFile file(input);
    } catch (const platform::audio::AudioFileError& error) {
      readerText = error.what();
    }
    // An empty text would mean that the reader accepted the file, and the comparisons below would
    // prove little.
    ASSERT_FALSE(readerText.empty());
    testing_support::SystemLogCapture log;
    try {
      StreamingAudioSourceFactory().makeDiskBackedSource(input, 16000);
      ADD_FAILURE() << "no failure for " << input;
    } catch (const StreamingAudioError& error) {
      EXPECT_EQ(error.message(), "Streaming audio source creation failed: " + readerText);
      // message() gives the bare text, while what() puts "Processing failed: " in front of it.
      EXPECT_EQ(std::string(error.what()), "Processing failed: Streaming audio source creation failed: " + readerText);
    }
    const auto entries = entriesOf(log);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, platform::LogLevel::error);
    EXPECT_EQ(entries[0].message, "Streaming audio source creation failed: " + readerText);
  }
  EXPECT_TRUE(temporary.rawFiles().empty());
}

TEST(StreamingAudioSourceFactoryTest, FailuresAfterTheRawFileExistsDeleteIt) {
  TemporaryDirectory temporary;
  TemporaryFolder folder;
  const auto input = folder.path() / "low-rate.wav";
  testing_support::writeWav(input, std::vector<float>(100, 0.1f), 1000, 1, testing_support::AudioEncoding::pcm16);
  // From 1 kHz to the highest target rate, one output block would need
  // ceil(2147483647 × 16384 ÷ 1000) frames, more than a frame count holds: the build fails
  // before converting anything, after the raw file was created.
  EXPECT_THROW(StreamingAudioSourceFactory().makeDiskBackedSource(input, 2147483647), StreamingAudioError);
  // The exception alone doesn't show that the raw file is gone; this does.
  EXPECT_TRUE(temporary.rawFiles().empty());

  try {
    StreamingAudioSourceFactory().makeDiskBackedSource(input, 0);
    ADD_FAILURE() << "a target rate of 0 was accepted";
  } catch (const StreamingAudioError& error) {
    // A rate of 0 has its own message, without the "Streaming audio source creation failed" prefix
    // that reader failures get.
    EXPECT_EQ(error.message(), "Invalid target sample rate 0 Hz");
  }
  EXPECT_TRUE(temporary.rawFiles().empty());
}

TEST(StreamingAudioSourceFactoryTest, AnUnusableTemporaryFolderIsReported) {
  TemporaryDirectory temporary;
  TemporaryFolder folder;
  const auto input = testing_support::writeMono44k16Bit(folder.path(), 1000);
  // Set only after both folders and the input exist, as they may need a working TMPDIR. The
  // fixture's destructor puts the original value back, so nothing is reset here.
  setenv("TMPDIR", (temporary.path() / "missing").c_str(), 1);
  try {
    StreamingAudioSourceFactory().makeDiskBackedSource(input, 16000);
    ADD_FAILURE() << "no failure";
  } catch (const StreamingAudioError& error) {
    // Only the start is compared, because the rest of the file name differs from call to call.
    EXPECT_THAT(error.message(), testing::StartsWith("Failed to create temporary audio buffer at " +
                                                     (temporary.path() / "missing" / "tessaro-streaming-").string()));
  }
}

}  // namespace

}  // namespace streaming_audio_source_tests
