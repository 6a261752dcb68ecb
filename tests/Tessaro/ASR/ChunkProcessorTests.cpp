/*
 * Runs long recordings through ChunkProcessor and AsrManager and checks window positions, progress
 * values and the merging of tokens from overlapping windows. The audio is synthetic: a code per
 * 1280-sample frame tells the built test models which token to emit, so the expected ids and times
 * can be computed exactly. The same recording goes in as a direct source, as an array and as a
 * file, and all three must give the same tokens. The merge rules are then tested alone on
 * hand-written records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/AsrManager.hpp"
#include "Tessaro/ASR/ChunkProcessor.hpp"
#include "Tessaro/Shared/ArrayAudioSampleSource.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/TransducerModelBuilder.hpp"

namespace chunk_processor_tests {

namespace fs = std::filesystem;
using tessaro::AsrManager;
using tessaro::AsrModels;
using tessaro::AudioSource;
using tessaro::ChunkProcessor;
using testing::ElementsAre;
using testing_support::TransducerModelBuilder;
using Record = ChunkProcessor::TokenRecord;

namespace {

// Long enough for three windows, the last one partial: 500000 samples are 31.25 s at 16 kHz.
constexpr std::size_t recordingSamples = 500000;
// Must stay below the 390 whole frames that 500000 / 1280 gives, because it is used as an index
// into the codes, and must be a multiple of 5 to be reached by the loops.
constexpr std::int64_t lastCodedFrame = 380;

// Token 1000 + k for code k, a token in every fifth frame up to frame 380 of 500000 samples.
std::vector<int> recordingCodes() {
  std::vector<int> codes(recordingSamples / 1280, 0);
  // Code 0 means no token, so real codes start at 1. Frames 0 to 380 in steps of 5 give 77 tokens
  // with codes 1 to 77, all different, so a lost, repeated or swapped token shows up by its id.
  for (std::int64_t frame = 0; frame <= lastCodedFrame; frame += 5) codes[frame] = 1 + static_cast<int>(frame / 5 % 100);
  return codes;
}

// A source that remembers which windows were read.
class RecordingSource final : public tessaro::StreamingAudioSampleSource {
 public:
  explicit RecordingSource(std::vector<float> samples) : samples_(std::move(samples)) {}
  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
  // Each request is logged as offset and count before the copy. The method is const, so the log
  // and its mutex are mutable, and the lock keeps the log intact if windows are read from another
  // thread.
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    std::lock_guard lock(mutex_);
    reads_.emplace_back(offset, count);
    copyWindow(samples_.data(), sampleCount(), destination, offset, count);
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::vector<float> samples_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::int64_t, std::int64_t>> reads_;
};

class ChunkProcessorTest : public testing::Test {
 protected:
  // Registers codes 1 to 100 as tokens 1001 to 1100, covering every code recordingCodes can
  // produce. The members exist before this body runs, so the temporary home is in place when the
  // cache folder is resolved; keep home declared before manager, which is then also destroyed
  // first.
  ChunkProcessorTest() {
    TransducerModelBuilder builder;
    for (int k = 1; k <= 100; ++k) builder.add({1000 + k, 0.9f, 1});
    const fs::path folder = AsrModels::defaultCacheDirectory();
    builder.writeModelSet(folder);
    manager.initialize(AsrModels::load(folder));
  }

  // Every coded token once, at its own frame, in order.
  static void expectCodedTokens(const tessaro::ASRResult& result) {
    ASSERT_TRUE(result.tokenTimings);
    std::vector<std::pair<std::int64_t, double>> expected;
    std::vector<std::pair<std::int64_t, double>> actual;
    // A frame lasts 1280 / 16000 = 0.08 s. Frame 200, for example, must give token 1001 + 40 =
    // 1041 at 16.0 s. Times are counted from the start of the recording, not of the window.
    for (std::int64_t frame = 0; frame <= lastCodedFrame; frame += 5) expected.emplace_back(1001 + frame / 5 % 100, frame * 0.08);
    for (const auto& timing : *result.tokenTimings) actual.emplace_back(timing.tokenId, timing.startTime);
    // Fatal on purpose, since the loop below indexes both lists by the expected size. It leaves
    // only this helper, and the calling test carries on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(actual[i].first, expected[i].first) << i;
      EXPECT_NEAR(actual[i].second, expected[i].second, 1e-9) << i;
    }
  }

  testing_support::TemporaryHome home;
  AsrManager manager;
};

}  // namespace

TEST_F(ChunkProcessorTest, WindowsProgressAndMergedTokensOfALongRecording) {
  const RecordingSource source(TransducerModelBuilder::codedAudio(recordingCodes(), recordingSamples));
  const ChunkProcessor processor(source);
  // All three are whole frames: 186, 25 and 161. The stride is the window less the overlap, 238080
  // - 32000 = 206080.
  EXPECT_EQ(processor.chunkSamples(), 238080);
  EXPECT_EQ(processor.overlapSamples(), 32000);
  EXPECT_EQ(processor.strideSamples(), 206080);

  std::vector<double> progress;
  const auto result = processor.process(manager, ChunkProcessor::Clock::now(), [&](double value) { progress.push_back(value); });
  // Each later window is read from one frame before its stride position: 206080 - 1280 = 204800,
  // with 1280 extra samples, and 412160 - 1280 = 410880 up to the end at 500000. Coded frames 165,
  // 170, 175, 180 and 185 lie in both of the first two windows, yet must appear once in the
  // result.
  EXPECT_THAT(source.reads(), ElementsAre(std::pair<std::int64_t, std::int64_t>{0, 238080},
                                          std::pair<std::int64_t, std::int64_t>{204800, 239360},
                                          std::pair<std::int64_t, std::int64_t>{410880, 89120}));
  // Progress is the end of the window divided by the total, for example (204800 + 239360) /
  // 500000. The last window reports nothing, so a caller of process has to signal completion
  // itself.
  EXPECT_THAT(progress, ElementsAre(238080.0 / 500000.0, 444160.0 / 500000.0));
  expectCodedTokens(result);
  EXPECT_DOUBLE_EQ(result.duration, 500000.0 / 16000.0);  // the recording's, not 0
}

TEST_F(ChunkProcessorTest, ShortAndEmptySources) {
  std::vector<double> progress;
  const auto handler = [&](double value) { progress.push_back(value); };
  // Exactly chunkSamples long, the largest source that still fits one window: one read and, as
  // that window is also the last, no progress.
  const RecordingSource oneWindow(TransducerModelBuilder::codedAudio({0, 1, 0, 2}, 238080));
  const auto result = ChunkProcessor(oneWindow).process(manager, ChunkProcessor::Clock::now(), handler);
  EXPECT_EQ(oneWindow.reads().size(), 1u);
  EXPECT_TRUE(progress.empty());
  ASSERT_TRUE(result.tokenTimings);
  EXPECT_EQ(result.tokenTimings->size(), 2u);

  const RecordingSource empty({});
  const auto nothing = ChunkProcessor(empty).process(manager, ChunkProcessor::Clock::now(), handler);
  EXPECT_TRUE(empty.reads().empty());
  EXPECT_EQ(nothing.text, "");
  // Even without audio the timings are present and empty, so callers can tell "no tokens" from "no
  // timings".
  EXPECT_TRUE(nothing.tokenTimings && nothing.tokenTimings->empty());
}

TEST_F(ChunkProcessorTest, LongArraysReportProgressThroughTheManagersStream) {
  // Taken before transcribing, and read only after the call has returned, so the stream has to
  // hold its values until then. The loop below ends because transcribe closes the stream. The
  // manager adds 0.0 and 1.0 around the processor's own two values.
  const auto stream = manager.transcriptionProgressStream();
  const auto result = manager.transcribe(TransducerModelBuilder::codedAudio(recordingCodes(), recordingSamples), AudioSource::system);
  expectCodedTokens(result);
  std::vector<double> values;
  while (auto value = stream->next()) values.push_back(*value);
  EXPECT_THAT(values, ElementsAre(0.0, 238080.0 / 500000.0, 444160.0 / 500000.0, 1.0));

  // Exactly one window: no progress session is touched.
  const auto next = manager.transcriptionProgressStream();
  // The manager's limit is 240000 samples, 15 s, not the processor's 238080. At the limit the new
  // stream stays open; one sample more takes the chunked path, which ends it.
  manager.transcribe(std::vector<float>(240000, 0.0f), AudioSource::system);
  EXPECT_FALSE(next->isEnded());
  manager.transcribe(std::vector<float>(240001, 0.0f), AudioSource::system);
  EXPECT_TRUE(next->isEnded());
}

TEST_F(ChunkProcessorTest, LongFileGoesThroughTheDiskBackedSource) {
  testing_support::TemporaryFolder folder;
  const fs::path file = testing_support::writeMono16kFloat(folder.path(), TransducerModelBuilder::codedAudio(recordingCodes(), recordingSamples));
  expectCodedTokens(manager.transcribe(file, AudioSource::microphone));

  // Too short after resampling: refused, and the temporary file is gone.
  const char* previous = std::getenv("TMPDIR");
  const std::optional<std::string> restore = previous ? std::optional<std::string>(previous) : std::nullopt;
  testing_support::TemporaryFolder temporary;
  // Set only after the long file is done, so the new folder can hold nothing but leftovers of the
  // refused call. The short input lives in the other folder for the same reason; it is one sample
  // short of a second.
  setenv("TMPDIR", temporary.path().c_str(), 1);
  const fs::path shortFile = folder.path() / "short.wav";
  testing_support::writeWav(shortFile, std::vector<float>(15999, 0.0f), 16000, 1, testing_support::AudioEncoding::float32);
  EXPECT_THROW(manager.transcribeStreaming(shortFile, AudioSource::microphone), tessaro::ASRError);
  EXPECT_TRUE(fs::is_empty(temporary.path()));
  if (restore) {
    setenv("TMPDIR", restore->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// Records are token id, frame and a third value that merging carries along. The source is empty
// because merging works on the lists alone.
TEST(ChunkMergeTest, Rules) {
  const tessaro::ArrayAudioSampleSource nothing({});
  const ChunkProcessor processor(nothing);
  struct Case {
    const char* what;
    std::vector<Record> left;
    std::vector<Record> right;
    std::vector<Record> merged;
  };
  // Worked numbers: frame 11 runs from 0.88 s to 0.96 s, so the cut at 0.92 s keeps the left copy
  // and drops the right. Equal tokens match at 12 frames apart but not at 13. In that last
  // situation the cut is (2.48 + 1.04) / 2 = 1.76 s, which removes token 9 at 2.40 s and the whole
  // right list. After a match, the left records are kept up to it and the right ones follow: the
  // subsequence case keeps 7 and 8 between matches, but replaces 9 with 4.
  const Case cases[] = {
      {"disjoint lists are joined", {{1, 0, 1}, {2, 1, 1}}, {{3, 5, 1}}, {{1, 0, 1}, {2, 1, 1}, {3, 5, 1}}},
      {"one token on a side: cut at the midpoint (0.92 s)", {{1, 5, 1}, {4, 11, 1}}, {{4, 11, 1}}, {{1, 5, 1}, {4, 11, 1}}},
      {"contiguous run", {{1, 10, 1}, {2, 11, 1}, {3, 12, 1}}, {{2, 11, 0.5f}, {3, 12, 0.5f}, {4, 13, 1}},
       {{1, 10, 1}, {2, 11, 1}, {3, 12, 1}, {4, 13, 1}}},
      {"matches 12 frames (0.96 s) apart", {{1, 0, 1}, {2, 1, 1}, {9, 30, 1}}, {{1, 12, 1}, {2, 13, 1}, {5, 14, 1}},
       {{1, 0, 1}, {2, 1, 1}, {5, 14, 1}}},
      {"13 frames (1.04 s) apart do not match", {{1, 0, 1}, {2, 1, 1}, {9, 30, 1}}, {{1, 13, 1}, {2, 14, 1}, {5, 15, 1}},
       {{1, 0, 1}, {2, 1, 1}}},
      {"longest common subsequence when the run is short",
       {{1, 10, 1}, {7, 11, 1}, {2, 12, 1}, {8, 13, 1}, {3, 14, 1}, {9, 15, 1}},
       {{1, 10, 1}, {2, 12, 1}, {3, 14, 1}, {4, 16, 1}},
       {{1, 10, 1}, {7, 11, 1}, {2, 12, 1}, {8, 13, 1}, {3, 14, 1}, {4, 16, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(processor.mergeChunks(c.left, c.right), c.merged) << c.what;
}

}  // namespace chunk_processor_tests
