/*
 * Runs the embedding extractor on small synthetic models and audio whose frames carry known
 * speaker codes, so each expected embedding can be worked out by hand. Chunks of per-slot speaker
 * weights go in either as one SegmentationOutput or through an AsyncStream, and slots with speech
 * come back as TimedEmbedding values holding frames, times, a 256-value embedding and its
 * 128-value rho. The fixture builds extractors from chosen model variants, while its log capture
 * shows decisions the results alone do not reveal, such as mask fallbacks and batch counts. The
 * tests cover shape discovery, mask choice, timing, batching, failures and cancellation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "Platform/Runtime/CancellationError.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Tessaro/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Tessaro/Shared/ArrayAudioSampleSource.hpp"
#include "tests/support/OfflineDiarizerModelBuilder.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace offline_embedding_extractor_tests {

using platform::ml::DimensionRange;
using platform::ml::MLMultiArrayConstraint;
using platform::ml::MLMultiArrayShapeConstraint;
using platform::ml::Shape;
using tessaro::ArrayAudioSampleSource;
using tessaro::OfflineDiarizationError;
using tessaro::OfflineDiarizerConfig;
using tessaro::OfflineEmbeddingExtractor;
using tessaro::PLDATransform;
using tessaro::SegmentationChunk;
using tessaro::SegmentationOutput;
using tessaro::TimedEmbedding;
using Builder = testing_support::OfflineDiarizerModelBuilder;
using Rules = OfflineEmbeddingExtractor::ShapeRules;

namespace {

// With 100 frames to a window, one frame covers 160 samples, and a 100-entry mask matches the
// standard weight input one to one.
constexpr std::int64_t windowSamples = 16000;  // 1 s windows of 100 frames
constexpr std::int64_t frames = 100;

// A mask of `length` frames: `value` on [first, first + count).
std::vector<float> mask(std::size_t length, std::size_t first, std::size_t count, float value = 1.0f) {
  // Frames past the end are dropped, and a count of 0 gives an all-zero mask, which stands for a
  // silent slot.
  std::vector<float> values(length, 0.0f);
  for (std::size_t f = first; f < first + count && f < length; ++f) values[f] = value;
  return values;
}

// Frame-major speaker weights from one mask per slot.
tessaro::FrameMatrix weightsFrom(const std::vector<std::vector<float>>& slotMasks) {
  // The first mask sets the frame count, so the list must not be empty and no mask may be shorter
  // than the first, or the loop would read past its end.
  tessaro::FrameMatrix weights(slotMasks.front().size(), slotMasks.size());
  for (std::size_t s = 0; s < slotMasks.size(); ++s) {
    for (std::size_t f = 0; f < weights.size(); ++f) weights[f][s] = slotMasks[s][f];
  }
  return weights;
}

// Flattens chunks into parallel lists. chunkIndex is not carried over, so a chunk is known only by
// its position in the list.
SegmentationOutput segmentationOf(std::vector<SegmentationChunk> chunks) {
  SegmentationOutput output;
  for (const auto& chunk : chunks) {
    output.logProbs.push_back(chunk.logProbs);
    output.speakerWeights.push_back(chunk.speakerWeights);
    output.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
    // The output has room for one frame duration, so the last chunk's value wins. Chunks with
    // differing durations have to go through a stream, as the offsets test does.
    output.frameDuration = chunk.frameDuration;
  }
  output.numChunks = static_cast<std::int64_t>(chunks.size());
  // This stays 100 even for tests whose masks have 6 or 589 frames; the frames they expect follow
  // the length of the weights instead.
  output.numFrames = frames;
  output.numSpeakers = 3;
  return output;
}

// Each share is the part of the mask's total weight that lies on frames with that speaker code.
// Weight on silent frames counts in the total only, so a half-silent window can give 0, 0.5, 0.
std::vector<float> embeddingOf(float share1, float share2, float share3) {
  std::vector<float> embedding(256, 0.0f);
  embedding[0] = share1;
  embedding[1] = share2;
  embedding[2] = share3;
  return embedding;
}

// The standard PLDA model is expected to return the first 128 embedding values. Widening float to
// double is exact, which is why these can be compared with strict equality.
std::vector<double> rhoOf(const std::vector<float>& embedding) { return {embedding.begin(), embedding.begin() + 128}; }

// Two seconds whose first 50 frames carry speaker code 1 and the next 150 code 2.
std::vector<float> codedAudio() {
  // Two seconds are 200 frames, and the speaker changes at frame 50, which is sample 8000. The
  // first window therefore holds both speakers in equal parts, and the second only code 2.
  std::vector<float> samples(2 * windowSamples, 0.0f);
  Builder::code(samples, 0, 50, 0, 1);
  Builder::code(samples, 50, 150, 0, 2);
  return samples;
}

OfflineDiarizerConfig smallWindows() {
  auto config = OfflineDiarizerConfig::default_();
  config.windowDuration() = 1.0;
  // 0.255 / 0.01 is 25.5, rounded up to 26. The half frame of margin keeps floating-point noise in
  // the division from changing the count.
  config.minSegmentDuration() = 0.255;  // 26 frames of 10 ms
  return config;
}

// GoogleTest builds a fresh fixture for each test, so each one starts with its own folder and log
// capture. Checks that expect exactly one matching message depend on that.
class OfflineEmbeddingExtractorTest : public ::testing::Test {
 protected:
  OfflineEmbeddingExtractor extractor(const OfflineDiarizerConfig& config = smallWindows(),
                                      Builder::FBank fbank = Builder::FBank::standard,
                                      Builder::Embedding embedding = Builder::Embedding::standard,
                                      Builder::PldaRho plda = Builder::PldaRho::standard) {
    // The variant numbers go into the model names so that different variants built in the same
    // folder do not share a name.
    const std::string tag = std::to_string(int(fbank)) + std::to_string(int(embedding)) + std::to_string(int(plda));
    return OfflineEmbeddingExtractor(Builder::load(Builder::fbank(windowSamples, fbank), folder_.path(), "FBank" + tag),
                                     Builder::load(Builder::embedding(frames, embedding), folder_.path(), "Embedding" + tag),
                                     PLDATransform(Builder::load(Builder::pldaRho(plda), folder_.path(), "PldaRho" + tag), {1.0}),
                                     config);
  }

  // Returns the error text of a failed construction. Only OfflineDiarizationError is caught, so
  // another exception type fails the test, and the marker text makes an unexpected success fail
  // the comparison.
  std::string constructionFailure(Builder::FBank fbank, Builder::Embedding embedding) {
    try {
      extractor(smallWindows(), fbank, embedding);
    } catch (const OfflineDiarizationError& error) {
      return error.what();
    }
    return "(no error)";
  }

  // Chunk 0 at 0 s: slot 0 on frames 0-59, slot 1 on 40-99 (overlapping on 40-59), slot 2 silent.
  static SegmentationChunk overlappingChunk() {
    // Both speaking slots have 60 active frames, of which 40 are clean: 0-39 for slot 0 and 60-99
    // for slot 1. A minimum of 26 frames is met by the clean part, a minimum of 46 is not.
    return {0, 0.0, 0.01, {}, weightsFrom({mask(100, 0, 60), mask(100, 40, 60), mask(100, 0, 0)})};
  }

  testing_support::TemporaryFolder folder_;
  testing_support::SystemLogCapture log_;
};

}  // namespace

TEST(OfflineEmbeddingShapeRulesTest, ReadShapesFromConstraints) {
  MLMultiArrayConstraint fixed{{1, 1, 160000}, {}, {}};
  MLMultiArrayConstraint lastZero{{5, 0}, {}, {}};
  MLMultiArrayConstraint allZero{{0}, {}, {}};
  MLMultiArrayConstraint empty{{}, {}, {}};
  // The constraint's own shape has two dimensions but its first listed shape has three, so the
  // results show which of them is used.
  MLMultiArrayConstraint enumerated{{1, 589}, {}, {MLMultiArrayShapeConstraint::Type::enumerated, {}, {{1, 0, 4}, {1, 589}}}};
  MLMultiArrayConstraint ranged{{}, {}, {MLMultiArrayShapeConstraint::Type::range, {{0, 4}, {3, 9}, {2, -1}}, {}}};

  // The second argument is the fallback count. It is returned for a null constraint, an empty
  // shape and a shape without a positive dimension, while {5, 0} skips its zero and gives 5.
  EXPECT_EQ(Rules::resolveElementCount(nullptr, 7), 7);
  EXPECT_EQ(Rules::resolveElementCount(&empty, 7), 7);
  EXPECT_EQ(Rules::resolveElementCount(&fixed, 7), 160000);
  EXPECT_EQ(Rules::resolveElementCount(&lastZero, 7), 5);
  EXPECT_EQ(Rules::resolveElementCount(&allZero, 7), 7);

  EXPECT_EQ(Rules::dimensionHint(nullptr), 0);
  // Listed shapes outrank the constraint's own shape: the hint is 3 from {1, 0, 4}, not 2 from {1,
  // 589}. Ranges count one dimension each.
  EXPECT_EQ(Rules::dimensionHint(&enumerated), 3);
  EXPECT_EQ(Rules::dimensionHint(&fixed), 3);
  EXPECT_EQ(Rules::dimensionHint(&ranged), 3);
  EXPECT_EQ(Rules::dimensionHint(&empty), 0);

  // The rank is the larger of the first two arguments, with 1 in each dimension but the last. A
  // last value of 0 becomes 1 as well.
  EXPECT_EQ(Rules::defaultShape(2, 3, 160000), (Shape{1, 1, 160000}));
  EXPECT_EQ(Rules::defaultShape(4, 2, 0), (Shape{1, 1, 1, 1}));
  EXPECT_EQ(Rules::fallbackValue({}, 3), 1);
  EXPECT_EQ(Rules::fallbackValue({4, 5}, 1), 5);
  // An index beyond the fallback shape takes its last value, here 5; an empty fallback gives 1.
  EXPECT_EQ(Rules::fallbackValue({4, 5}, 9), 5);

  // Dimensions that are not positive are replaced one by one from the fallback, and by 1 if that
  // is not positive either. An empty shape takes the whole fallback, so {0, 3} turns into {1, 3}.
  EXPECT_EQ(Rules::sanitizedShape(Shape{}, Shape{0, 3}), (Shape{1, 3}));
  EXPECT_EQ(Rules::sanitizedShape(Shape{1, 0, 5}, Shape{2, 2, 2}), (Shape{1, 2, 5}));
  EXPECT_EQ(Rules::sanitizedShape(Shape{-1}, Shape{}), (Shape{1}));
  // The first listed shape {1, 0, 4} is chosen and only its zero is filled from the fallback,
  // giving 8 in the middle.
  EXPECT_EQ(Rules::sanitizedShape(&enumerated, Shape{1, 8, 8}), (Shape{1, 8, 4}));
  EXPECT_EQ(Rules::sanitizedShape(&fixed, Shape{9}), (Shape{1, 1, 160000}));
  // The first number of each range is used when positive: 3 and 2 are kept, while the 0 of {0, 4}
  // falls back to 6.
  EXPECT_EQ(Rules::sanitizedShape(&ranged, Shape{6, 6, 0}), (Shape{6, 3, 2}));
  EXPECT_EQ(Rules::sanitizedShape(&empty, Shape{0, 2}), (Shape{1, 2}));
  EXPECT_EQ(Rules::sanitizedShape(nullptr, Shape{3}), (Shape{3}));
}

TEST_F(OfflineEmbeddingExtractorTest, DiscoversTheModelShapes) {
  struct Case {
    Builder::FBank fbank;
    Builder::Embedding embedding;
    Shape fbankShape;
    Shape weightShape;
  };
  // The enumerated variants report the shape the model lists, 32000 samples and two weight rows,
  // yet their sample and frame counts must still match the standard model.
  const std::vector<Case> cases = {
      {Builder::FBank::standard, Builder::Embedding::standard, {1, 1, 16000}, {1, 100}},
      {Builder::FBank::enumeratedInput, Builder::Embedding::enumeratedWeights, {1, 1, 32000}, {2, 100}},
      {Builder::FBank::rangedInput, Builder::Embedding::rangedWeights, {1, 1, 16000}, {1, 100}},
  };
  for (const auto& testCase : cases) {
    const auto discovered = extractor(smallWindows(), testCase.fbank, testCase.embedding);
    EXPECT_EQ(discovered.fbankInputShape(), testCase.fbankShape);
    EXPECT_EQ(discovered.audioSampleCount(), 16000);  // the default shape's last dimension
    EXPECT_EQ(discovered.weightInputShape(), testCase.weightShape);
    EXPECT_EQ(discovered.weightFrameCount(), 100);
    EXPECT_EQ(discovered.modelBatchLimit(), 32);
  }
  // The captured log holds the messages of all three constructions, so this line only has to match
  // one with the 16000-sample and 1 by 100 shapes.
  EXPECT_TRUE(log_.contains(platform::LogLevel::debug,
                            "Offline embedding configured with FBANK input audio[1\u00d71\u00d716000] \u2192 fbank_features; "
                            "embedding consumes fbank_features + weights[1\u00d7100] (frames=100), maxBatch=32, output=embedding"));
  // A window shorter than the model's input caps the samples copied.
  auto shortWindows = smallWindows();
  shortWindows.windowDuration() = 0.5;
  // A configured batch size of 40 must not lift the limit above 32. The half-second window gives
  // 0.5 x 16000 = 8000 samples.
  shortWindows.embeddingBatchSize() = 40;
  const auto capped = extractor(shortWindows);
  EXPECT_EQ(capped.audioSampleCount(), 8000);
  EXPECT_EQ(capped.modelBatchLimit(), 32);
}

TEST_F(OfflineEmbeddingExtractorTest, AMissingFeatureEndsConstructionWithItsLoggedText) {
  const std::vector<std::tuple<Builder::FBank, Builder::Embedding, std::string>> cases = {
      {Builder::FBank::missingAudio, Builder::Embedding::standard,
       "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
      {Builder::FBank::missingFeatures, Builder::Embedding::standard, "FBANK model missing `fbank_features` multiarray output"},
      {Builder::FBank::standard, Builder::Embedding::missingFeatures, "Embedding model missing `fbank_features` multiarray input"},
      {Builder::FBank::standard, Builder::Embedding::missingWeights, "Embedding model missing `weights` multiarray input"},
      {Builder::FBank::standard, Builder::Embedding::missingEmbedding, "Embedding model missing `embedding` multiarray output"},
  };
  for (const auto& [fbank, embedding, text] : cases) {
    // The exception text carries a prefix that the logged message lacks, so the same text is
    // checked in both forms.
    EXPECT_EQ(constructionFailure(fbank, embedding), "Processing failed: " + text);
    EXPECT_TRUE(log_.contains(platform::LogLevel::error, text)) << text;
  }
}

TEST_F(OfflineEmbeddingExtractorTest, OverlapIsLeftOutWhenEnoughCleanSpeechRemains) {
  // The timings are written to stderr as well as to the log. The capture has to start before the
  // extractor runs and end before the text is examined.
  testing::internal::CaptureStderr();
  const auto embeddings = extractor().extractEmbeddings(codedAudio(), segmentationOf({overlappingChunk()}));
  const std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_EQ(embeddings.size(), 2u);
  const auto first = embeddingOf(1, 0, 0);  // frames 0-39 carry speaker code 1
  // The end time is that of the frame after the last active one, so frames 0-39 end at 40 x 0.01.
  // Times are written as products because a literal such as 0.6 could differ in the last bit and
  // fail the exact comparison.
  EXPECT_EQ(embeddings[0], (TimedEmbedding{0, 0, 0, 39, mask(100, 0, 40), 0.0, 40 * 0.01, first, rhoOf(first)}));
  const auto second = embeddingOf(0, 1, 0);  // frames 60-99 carry code 2
  EXPECT_EQ(embeddings[1], (TimedEmbedding{0, 1, 60, 99, mask(100, 60, 40), 60 * 0.01, 100 * 0.01, second, rhoOf(second)}));

  // The mean covers the two masks that were generated, (40 + 40) / 2. The silent slot 2 is counted
  // as empty and does not pull it down.
  EXPECT_TRUE(log_.contains(platform::LogLevel::debug,
                            "Embedding masks generated: 2 (meanActiveFrames=40.00, fallbackMasks=0, emptyMasks=1)"));
  const auto timings = log_.messagesContaining("Embedding timings: ");
  ASSERT_EQ(timings.size(), 1u);
  EXPECT_THAT(timings[0], testing::MatchesRegex(
                              "Embedding timings: fbankTotal=[0-9.]+ms \\(perWindow=[0-9.]+ms\\), maskPrepTotal=[0-9.]+ms "
                              "\\(perEval=[0-9.]+ms\\), resampleTotal=[0-9.]+ms \\(perValid=[0-9.]+ms\\), "
                              "embeddingTotal=[0-9.]+ms \\(perValid=[0-9.]+ms\\), pldaTotal=[0-9.]+ms "
                              "\\(perValid=[0-9.]+ms\\), batches\\(fbank=1, plda=1\\)"));
  EXPECT_NE(errors.find("[Profiling] " + timings[0] + "\n"), std::string::npos) << errors;
}

TEST_F(OfflineEmbeddingExtractorTest, ShortCleanSpeechFallsBackToTheFullMask) {
  // 46 frames are needed; 40 clean ones remain, so each slot keeps its overlap.
  auto config = smallWindows();
  // 0.455 / 0.01 is 45.5, rounded up to 46.
  config.minSegmentDuration() = 0.455;
  const auto fallback = extractor(config).extractEmbeddings(codedAudio(), segmentationOf({overlappingChunk()}));
  ASSERT_EQ(fallback.size(), 2u);
  EXPECT_EQ(fallback[0].frameWeights, mask(100, 0, 60));
  EXPECT_EQ(fallback[0].endFrame, 59);
  // The full mask covers frames 0-59, of which 50 carry code 1 and 10 carry code 2, so the other
  // speaker leaks in with a share of 10/60.
  EXPECT_EQ(fallback[0].embedding256, embeddingOf(50.0f / 60.0f, 10.0f / 60.0f, 0));
  EXPECT_EQ(fallback[1].frameWeights, mask(100, 40, 60));
  EXPECT_EQ(fallback[1].embedding256, embeddingOf(10.0f / 60.0f, 50.0f / 60.0f, 0));
  EXPECT_TRUE(log_.contains(platform::LogLevel::debug, "(meanActiveFrames=60.00, fallbackMasks=2, emptyMasks=1)"));

  // Without overlap exclusion the full masks are clean.
  config.embeddingExcludeOverlap() = false;
  const auto whole = extractor(config).extractEmbeddings(codedAudio(), segmentationOf({overlappingChunk()}));
  // The results are identical by either route; only the fallback count in the log tells a chosen
  // full mask from a forced one.
  EXPECT_EQ(whole, fallback);
  EXPECT_TRUE(log_.contains(platform::LogLevel::debug, "(meanActiveFrames=60.00, fallbackMasks=0, emptyMasks=1)"));
}

TEST_F(OfflineEmbeddingExtractorTest, RequiredFramesFollowTheFrameDuration) {
  // 1 s at 10/589 s per frame needs 59 frames: 59 clean frames keep the clean mask, 58 do not.
  auto config = smallWindows();
  config.minSegmentDuration() = 1.0;
  const double frameDuration = 10.0 / 589;
  const auto chunkWith = [&](std::size_t active) {
    // The two other slots are silent, so there is no overlap and the clean mask equals the full
    // one. The embedding count is 1 in each run, and only the logged fallback count shows the
    // limit at work.
    return SegmentationChunk{0, 0.0, frameDuration, {}, weightsFrom({mask(589, 0, active), mask(589, 0, 0), mask(589, 0, 0)})};
  };
  const auto run = [&](const OfflineDiarizerConfig& c, std::size_t active) {
    return extractor(c).extractEmbeddings(codedAudio(), segmentationOf({chunkWith(active)}));
  };
  EXPECT_EQ(run(config, 59).size(), 1u);
  EXPECT_TRUE(log_.contains(platform::LogLevel::debug, "(meanActiveFrames=59.00, fallbackMasks=0, emptyMasks=2)"));
  EXPECT_EQ(run(config, 58).size(), 1u);
  EXPECT_TRUE(log_.contains(platform::LogLevel::debug, "(meanActiveFrames=58.00, fallbackMasks=1, emptyMasks=2)"));
  // Without a minimum one frame is enough (20 here, so the mask survives resampling to 100).
  config.minSegmentDuration() = 0;
  // Resampling from 589 frames to 100 shrinks 20 active frames to about 3.4, which still leaves
  // weight for the embedding.
  EXPECT_EQ(run(config, 20).size(), 1u);
  EXPECT_TRUE(log_.contains(platform::LogLevel::debug, "(meanActiveFrames=20.00, fallbackMasks=0, emptyMasks=2)"));
}

TEST_F(OfflineEmbeddingExtractorTest, ActiveFramesStartAboveTheThreshold) {
  // Only 0.2 and 0.9 lie above the threshold, so the active frames are 2 and 3. The value 0.001
  // itself does not count, and the weights are returned unaltered, faint ones included.
  const std::vector<float> chosen = {0, 0.0005f, 0.2f, 0.9f, 0.001f, 0};
  auto config = smallWindows();
  config.minSegmentDuration() = 0;
  const SegmentationChunk chunk{0, 0.5, 0.1, {}, weightsFrom({chosen, mask(6, 0, 0), mask(6, 0, 0)})};
  const auto embeddings = extractor(config).extractEmbeddings(codedAudio(), segmentationOf({chunk}));
  ASSERT_EQ(embeddings.size(), 1u);
  EXPECT_EQ(embeddings[0].startFrame, 2);
  EXPECT_EQ(embeddings[0].endFrame, 3);
  EXPECT_EQ(embeddings[0].startTime, 0.5 + 2 * 0.1);
  // The end is the start of frame 4, one past the last active frame, offset by the chunk's 0.5 s.
  EXPECT_EQ(embeddings[0].endTime, 0.5 + 4 * 0.1);
  EXPECT_EQ(embeddings[0].frameWeights, chosen);

  // Weights that are all positive but never above 0.001 still give an embedding at frame 0.
  const SegmentationChunk faint{0, 0.0, 0.01, {}, weightsFrom({mask(100, 0, 100, 0.0005f), mask(100, 0, 0), mask(100, 0, 0)})};
  const auto faintEmbeddings = extractor(config).extractEmbeddings(codedAudio(), segmentationOf({faint}));
  ASSERT_EQ(faintEmbeddings.size(), 1u);
  EXPECT_EQ(faintEmbeddings[0].startFrame, 0);
  EXPECT_EQ(faintEmbeddings[0].endFrame, 0);
  // Fifty equal faint weights over a hundred: a half, up to the rounding of the two sums.
  EXPECT_NEAR(faintEmbeddings[0].embedding256[0], 0.5f, 1e-6f);
  EXPECT_NEAR(faintEmbeddings[0].embedding256[1], 0.5f, 1e-6f);
}

TEST_F(OfflineEmbeddingExtractorTest, ChunkOffsetsFrameDurationsAndTheEndOfTheAudio) {
  auto config = smallWindows();
  config.minSegmentDuration() = 0;
  // With a batch size of 1, speech left from chunk 0 would show up in the padded half of chunk 1
  // if the input were not cleared in between.
  config.embeddingBatchSize() = 1;  // every chunk reuses one FBank input: nothing stale may show
  const auto slot0 = [](std::size_t length) { return weightsFrom({mask(length, 0, length), mask(length, 0, 0), mask(length, 0, 0)}); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<SegmentationChunk> chunks = {
      {0, nan, 0.0, {}, slot0(100)},           // offset 0 x 1 s; frame duration 1 s / 100
      {1, 1.5, 0.01, {}, slot0(100)},          // the last 0.5 s: the rest of the window is silence
      {2, 2.0, 0.01, {}, slot0(100)},          // starts at the end: skipped
      {3, 1e300, 0.01, {}, slot0(100)},        // far beyond the end: skipped
      {4, -1e300, 0.01, {}, slot0(100)},       // before the start: read from sample 0
      {5, 0.0, 0.01, {}, {}},                  // no frames: skipped
  };
  platform::AsyncStream<SegmentationChunk> stream;
  for (const auto& chunk : chunks) stream.yield(chunk);
  stream.finish();
  const auto embeddings = extractor(config).extractEmbeddings(ArrayAudioSampleSource(codedAudio()), stream);
  // Three of the six chunks are skipped, and the survivors keep their own chunkIndex values 0, 1
  // and 4 instead of being renumbered.
  ASSERT_EQ(embeddings.size(), 3u);
  EXPECT_EQ(embeddings[0].chunkIndex, 0);
  EXPECT_EQ(embeddings[0].startTime, 0.0);
  EXPECT_EQ(embeddings[0].endTime, 100 * 0.01);
  EXPECT_EQ(embeddings[0].embedding256, embeddingOf(0.5f, 0.5f, 0));
  EXPECT_EQ(embeddings[1].chunkIndex, 1);
  EXPECT_EQ(embeddings[1].startTime, 1.5);
  // From 1.5 s only 50 frames of code 2 remain. The mask still spans all 100 frames, so the share
  // is 50/100.
  EXPECT_EQ(embeddings[1].embedding256, embeddingOf(0, 0.5f, 0));  // half the frames are padding
  EXPECT_EQ(embeddings[2].chunkIndex, 4);
  EXPECT_EQ(embeddings[2].embedding256, embeddingOf(0.5f, 0.5f, 0));
}

TEST_F(OfflineEmbeddingExtractorTest, StreamsChunksFromSegmentationRunningConcurrently) {
  auto config = smallWindows();
  // A step ratio of 1 puts the windows end to end, so three seconds give exactly three chunks, one
  // for each coded speaker.
  config.segmentationStepRatio() = 1.0;
  std::vector<float> samples(3 * windowSamples, 0.0f);
  Builder::code(samples, 0, 100, 1, 1);    // second 0: slot 0, speaker 1
  Builder::code(samples, 100, 100, 2, 2);  // second 1: slot 1, speaker 2
  Builder::code(samples, 200, 100, 6, 3);  // second 2: slots 1 and 2 overlap, speaker 3
  const ArrayAudioSampleSource source(samples);
  const auto segmentationModel = Builder::load(Builder::segmentation(windowSamples), folder_.path(), "Segmentation");
  const auto embedder = extractor(config);

  platform::AsyncStream<SegmentationChunk> stream;
  std::exception_ptr segmentationError;
  // The producer feeds the stream while the main thread consumes it. Its body catches everything,
  // because an exception leaving a std::thread ends the process, and it either finishes or fails
  // the stream so the consumer is not left waiting.
  std::thread segmentation([&] {
    try {
      tessaro::OfflineSegmentationProcessor().process(source, *segmentationModel, config, [&](const SegmentationChunk& chunk) {
        // A yield that returns false tells segmentation to stop, since its chunks are no longer
        // taken.
        return stream.yield(chunk) ? tessaro::SegmentationChunkContinuation::continue_ : tessaro::SegmentationChunkContinuation::stop;
      });
      stream.finish();
    } catch (...) {
      segmentationError = std::current_exception();
      stream.fail(segmentationError);
    }
  });
  std::vector<TimedEmbedding> embeddings;
  try {
    embeddings = embedder.extractEmbeddings(source, stream);
  } catch (...) {
    // The thread must be joined before the exception leaves this scope; destroying a joinable
    // std::thread calls std::terminate.
    segmentation.join();
    throw;
  }
  segmentation.join();
  // The error is read only after the join, which orders the producer's write before this read.
  ASSERT_FALSE(segmentationError);

  // Every slot of every chunk has some weight; the faint ones (about 8e-9 per frame) fall back
  // to their full mask and still describe their window's speaker.
  ASSERT_EQ(embeddings.size(), 9u);
  const std::vector<std::vector<float>> shares = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    const auto& embedding = embeddings[i];
    EXPECT_EQ(embedding.chunkIndex, static_cast<std::int64_t>(i / 3));
    EXPECT_EQ(embedding.speakerIndex, static_cast<std::int64_t>(i % 3));
    const auto& share = shares[i / 3];
    EXPECT_EQ(embedding.embedding256, embeddingOf(share[0], share[1], share[2])) << i;
  }
  // Slot 0 of chunk 0 and slots 1 and 2 of chunk 2 speak throughout; the rest are faint.
  EXPECT_EQ(embeddings[0].endFrame, 99);
  // No weight in a faint slot passes the activity threshold, so its start and end frame stay at 0.
  EXPECT_EQ(embeddings[1].endFrame, 0);
  // Slots 1 and 2 overlap for the whole window, which leaves no clean frames, so each keeps its
  // full mask.
  EXPECT_EQ(embeddings[7].frameWeights, std::vector<float>(100, 1.0f));
  EXPECT_EQ(embeddings[8].startTime, 2.0);
  EXPECT_EQ(embeddings[8].endTime, 3.0);
}

TEST_F(OfflineEmbeddingExtractorTest, BatchSizesGovernFBankAndPLDACalls) {
  auto config = smallWindows();
  config.minSegmentDuration() = 0;
  config.embeddingBatchSize() = 2;
  // The three slots are active on frames 0-9, 20-29 and 40-49, all within code 1. Each has a first
  // embedding value of 1, so the rest of rho shows the batch size.
  const auto three = SegmentationChunk{0, 0.0, 0.01, {}, weightsFrom({mask(100, 0, 10), mask(100, 20, 10), mask(100, 40, 10)})};
  // The PLDA model adds its batch size: the first two slots go as a pair before the third.
  const auto paired = extractor(config, Builder::FBank::standard, Builder::Embedding::standard, Builder::PldaRho::plusBatchSize)
                          .extractEmbeddings(codedAudio(), segmentationOf({three}));
  ASSERT_EQ(paired.size(), 3u);
  EXPECT_EQ(paired[0].rho128[0], 1.0 + 2);
  EXPECT_EQ(paired[1].rho128[0], 1.0 + 2);
  EXPECT_EQ(paired[2].rho128[0], 1.0 + 1);
  EXPECT_TRUE(log_.contains(platform::LogLevel::debug, "batches(fbank=1, plda=2)"));

  config.embeddingBatchSize() = 1;
  auto second = three;
  second.chunkIndex = 1;
  second.chunkOffsetSeconds = 1.0;
  const auto single = extractor(config).extractEmbeddings(codedAudio(), segmentationOf({three, second}));
  EXPECT_EQ(single.size(), 6u);
  // At batch size 1 each of the two chunks needs its own FBank call and each of the six masks its
  // own PLDA call.
  EXPECT_TRUE(log_.contains(platform::LogLevel::debug, "batches(fbank=2, plda=6)"));
}

TEST_F(OfflineEmbeddingExtractorTest, PaddedFBankRowsAreWrittenThroughTheirStrides) {
  // The first listed shape has rows of 20 samples, padded to 32 in the aligned input; the
  // default shape still gives the sample count, so the window crosses 800 padded rows.
  const auto padded = extractor(smallWindows(), Builder::FBank::paddedRows);
  EXPECT_EQ(padded.fbankInputShape(), (Shape{1, 800, 20}));
  EXPECT_EQ(padded.audioSampleCount(), 16000);
  // The same chunk run through the unpadded standard model gives the reference. 800 rows of 20
  // hold the same 16000 samples, so the results must be equal.
  const auto expected = extractor().extractEmbeddings(codedAudio(), segmentationOf({overlappingChunk()}));
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(padded.extractEmbeddings(codedAudio(), segmentationOf({overlappingChunk()})), expected);
}

TEST_F(OfflineEmbeddingExtractorTest, HalfPrecisionEmbeddingsAreWidened) {
  const auto embeddings = extractor(smallWindows(), Builder::FBank::standard, Builder::Embedding::halfPrecision)
                              .extractEmbeddings(codedAudio(), segmentationOf({overlappingChunk()}));
  ASSERT_EQ(embeddings.size(), 2u);
  // The shares here are 0 and 1, which half precision represents exactly, so strict equality holds
  // after widening.
  EXPECT_EQ(embeddings[1].embedding256, embeddingOf(0, 1, 0));
}

TEST_F(OfflineEmbeddingExtractorTest, NoSpeechGivesNothingButStillReportsTimings) {
  testing::internal::CaptureStderr();
  const SegmentationChunk silent{0, 0.0, 0.01, {}, weightsFrom({mask(100, 0, 0), mask(100, 0, 0), mask(100, 0, 0)})};
  EXPECT_TRUE(extractor().extractEmbeddings(codedAudio(), segmentationOf({silent})).empty());
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log_.contains(platform::LogLevel::debug, "Embedding extractor produced no valid speaker masks"));
  EXPECT_NE(errors.find("[Profiling] Embedding timings: "), std::string::npos);
  // FBank has already run once before the masks turn out to be empty, while PLDA is not called at
  // all.
  EXPECT_NE(errors.find("batches(fbank=1, plda=0)"), std::string::npos);
}

TEST_F(OfflineEmbeddingExtractorTest, FailuresEndTheCallWithoutAResult) {
  // Returns the message of whatever standard exception the body throws, or a marker text if it
  // returns normally.
  const auto failure = [](const std::function<void()>& body) -> std::string {
    try {
      body();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(no error)";
  };
  EXPECT_EQ(failure([&] {
              extractor(smallWindows(), Builder::FBank::standard, Builder::Embedding::standard, Builder::PldaRho::shortRho)
                  .extractEmbeddings(codedAudio(), segmentationOf({overlappingChunk()}));
            }),
            "Processing failed: PldaRho rho output holds 254 values, expected 256");

  platform::AsyncStream<SegmentationChunk> failing;
  // A good chunk comes before the failure, so this also shows that work already taken in is not
  // returned as a partial result.
  failing.yield(overlappingChunk());
  failing.fail(std::make_exception_ptr(OfflineDiarizationError::processingFailed("segmentation broke")));
  EXPECT_EQ(failure([&] { extractor().extractEmbeddings(ArrayAudioSampleSource(codedAudio()), failing); }),
            "Processing failed: segmentation broke");

  auto tooLong = smallWindows();
  // 1e12 s at 16000 samples per second is 1.6e16 samples, far above the 32-bit signed maximum
  // named in the message.
  tooLong.windowDuration() = 1e12;
  EXPECT_EQ(failure([&] { extractor(tooLong).extractEmbeddings(codedAudio(), segmentationOf({overlappingChunk()})); }),
            "Invalid configuration: segmentation window must hold 1 to 2147483647 samples, got 1.6e+16");
}

TEST_F(OfflineEmbeddingExtractorTest, ConcurrentCancellationWhileWaitingForChunks) {
  const auto embedder = extractor();
  platform::AsyncStream<SegmentationChunk> idle;
  std::stop_source stop;
  std::thread canceller([&] {
    // Stops the consumer once it waits; the stream itself never ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  // EXPECT_THROW lets the test continue after a mismatch, so the join below is still reached. The
  // outcome does not depend on whether the stop arrives before or during the wait.
  EXPECT_THROW(embedder.extractEmbeddings(ArrayAudioSampleSource(codedAudio()), idle, stop.get_token()),
               platform::CancellationError);
  canceller.join();
  // The token is already stopped here, so the call must throw even though its chunks are ready and
  // it has nothing to wait for.
  EXPECT_THROW(embedder.extractEmbeddings(codedAudio(), segmentationOf({overlappingChunk()}), stop.get_token()),
               platform::CancellationError);
}

}  // namespace offline_embedding_extractor_tests
