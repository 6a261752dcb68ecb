#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/NSError.hpp"
#include "Tessaro/Diarizer/Core/DiarizerError.hpp"
#include "Tessaro/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "Tessaro/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "tests/Tessaro/Diarizer/OnlineDiarizerTestSupport.hpp"
#include "tests/support/DiarizerModelBuilder.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace embedding_extractor_tests {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using tessaro::DiarizerError;
using tessaro::DiarizerErrorCase;
using tessaro::EmbeddingExtractor;
using testing_support::DiarizerModelBuilder;
using online_diarizer_test::errorCase;
using online_diarizer_test::oneHot;
using online_diarizer_test::zeros;
using Masks = std::vector<std::vector<float>>;

namespace {

constexpr std::size_t frames = DiarizerModelBuilder::frames;

// A mask of `active` ones from frame `first`, zeros elsewhere.
std::vector<float> maskOf(std::size_t first, std::size_t active, std::size_t length = frames) {
  std::vector<float> mask(length, 0.0f);
  for (std::size_t f = first; f < first + active && f < length; ++f) mask[f] = 1.0f;
  return mask;
}

// A window whose frames 0...99 carry 0.125, 100...199 0.25 and 200...299 0.375.
std::vector<float> threeVoices() {
  std::vector<float> audio(DiarizerModelBuilder::windowSamples, 0.0f);
  DiarizerModelBuilder::codeFrames(audio, 0, 0, 100, 0.125f);
  DiarizerModelBuilder::codeFrames(audio, 0, 100, 100, 0.25f);
  DiarizerModelBuilder::codeFrames(audio, 0, 200, 100, 0.375f);
  return audio;
}

class EmbeddingExtractorTest : public testing::Test {
 protected:
  EmbeddingExtractor extractor(DiarizerModelBuilder::Embedding variant = DiarizerModelBuilder::Embedding::standard) {
    return EmbeddingExtractor(DiarizerModelBuilder::loadEmbedding(scratch.path(), variant));
  }
  // An extractor whose model fails every prediction (it wants "audio"): a call that returns
  // ran no model.
  EmbeddingExtractor failingExtractor() {
    return EmbeddingExtractor(DiarizerModelBuilder::loadSegmentation(scratch.path()));
  }

  testing_support::SystemLogCapture log;
  testing_support::TemporaryFolder scratch;
};

}  // namespace

TEST_F(EmbeddingExtractorTest, EmbedsEachActiveSpeakerAndZeroesTheQuietOnes) {
  const auto audio = threeVoices();
  const auto embeddings = extractor().getEmbeddings(audio, {maskOf(0, 100), maskOf(100, 9), maskOf(200, 100)}, 10.0f);
  ASSERT_EQ(embeddings.size(), 3u);
  EXPECT_EQ(embeddings[0], oneHot(1));
  EXPECT_EQ(embeddings[1], zeros());
  EXPECT_EQ(embeddings[2], oneHot(3));
  EXPECT_EQ(log.countExactly("EmbeddingExtractor ready with ANE memory optimizer"), 1u);
}

TEST_F(EmbeddingExtractorTest, TheThresholdIsReachedAtEquality) {
  const auto audio = threeVoices();
  // 10 frames reach a threshold of 10; 9.5 (a half-weighted frame) do not.
  auto nearly = maskOf(100, 9);
  nearly[109] = 0.5f;
  const auto embeddings = extractor().getEmbeddings(audio, {maskOf(100, 10), nearly}, 10.0f);
  EXPECT_EQ(embeddings[0], oneHot(2));
  EXPECT_EQ(embeddings[1], zeros());
}

TEST_F(EmbeddingExtractorTest, RunsNoModelWithoutMasksOrActivity) {
  auto quiet = failingExtractor();
  EXPECT_TRUE(quiet.getEmbeddings(threeVoices(), {}, 10.0f).empty());
  // A mask without activity sums to 0: zeros whenever the threshold is above 0.
  EXPECT_EQ(quiet.getEmbeddings(threeVoices(), {maskOf(0, 5), maskOf(0, 0)}, 10.0f), (Masks{zeros(), zeros()}));
  // Reaching the threshold runs the model, whose failure reaches the caller unchanged.
  EXPECT_THROW(quiet.getEmbeddings(threeVoices(), {maskOf(0, 5), maskOf(0, 10)}, 10.0f), platform::ml::NSError);
}

TEST_F(EmbeddingExtractorTest, EmptyAudioStillRunsTheModelWithAnEmptyMaskRow) {
  // No samples: no mask frame covers audio, so the model sees an all-zero mask row; it still
  // runs because the mask itself reaches the threshold (the failing model shows that).
  EXPECT_THROW(failingExtractor().getEmbeddings({}, {maskOf(0, 20)}, 10.0f), platform::ml::NSError);
  // The scripted model's weighted mean is then 0/0, which its relu turns into zeros.
  EXPECT_EQ(extractor().getEmbeddings({}, {maskOf(0, 20)}, 10.0f), (Masks{zeros()}));
}

TEST_F(EmbeddingExtractorTest, AHalfWindowIsTiledWithItsMaskFrames) {
  // 80000 samples, frames 0...49 speaking at 0.25: 295 mask frames cover audio, and the mask's
  // tail repeats them (frames 295...344 active). There the model reads the repeated audio:
  // frames 295 and 296 fall on samples 79650 and 79920 (silence), frames 297...344 on samples
  // 190...12880 (the voice again). Mean: 98 x 0.25 / 100 = 0.245, so 8a = 1.96 lies between
  // positions 1 and 2. Without the tiling the mean would be 0.25 (a one-hot at 2), and without
  // the audio's repetition 0.125 (a one-hot at 1).
  std::vector<float> half(80000, 0.0f);
  DiarizerModelBuilder::codeFrames(half, 0, 0, 50, 0.25f);
  const auto embeddings = extractor().getEmbeddings(half, {maskOf(0, 50)}, 10.0f);
  ASSERT_EQ(embeddings[0].size(), 256u);
  EXPECT_NEAR(embeddings[0][1], 0.04f, 1e-5f);  // float rounding of 0.245 x 8
  EXPECT_NEAR(embeddings[0][2], 0.96f, 1e-5f);
  EXPECT_EQ(embeddings[0][0], 0.0f);
  EXPECT_EQ(embeddings[0][3], 0.0f);
}

TEST(EmbeddingExtractorFillTest, MaskFramesCoveringTheAudio) {
  struct Case {
    std::int64_t frames, samples, expected;
  };
  for (const auto& c : std::vector<Case>{{589, 160000, 589}, {589, 80000, 295}, {589, 0, 0}, {589, 1, 0}, {589, 136, 1}}) {
    EXPECT_EQ(EmbeddingExtractor::masksInChunk(c.frames, c.samples), c.expected) << c.samples << " samples";
  }
}

TEST(EmbeddingExtractorFillTest, TheWaveformRowRepeatsTheAudio) {
  const auto buffer = MLMultiArray::make({3, 160000}, MLMultiArrayDataType::float32);
  const auto row = [&](std::int64_t i) { return buffer->value(i); };

  std::vector<float> half(80000);
  for (std::size_t i = 0; i < half.size(); ++i) half[i] = static_cast<float>(i % 1000);
  EmbeddingExtractor::fillWaveformBuffer(half, *buffer);
  for (const std::int64_t i : {0, 79999, 80000, 80001, 159999}) EXPECT_EQ(row(i), static_cast<double>(i % 80000 % 1000));
  EXPECT_EQ(row(160000), 0.0);  // row 1 stays zero

  EmbeddingExtractor::fillWaveformBuffer(std::vector<float>{0.75f}, *buffer);
  for (const std::int64_t i : {0, 1, 65536, 159999}) EXPECT_EQ(row(i), 0.75);

  const std::vector<float> odd = {1, 2, 3};
  EmbeddingExtractor::fillWaveformBuffer(odd, *buffer);
  for (const std::int64_t i : {0, 1, 2, 3, 4, 159998, 159999}) EXPECT_EQ(row(i), static_cast<double>(i % 3 + 1));
}

TEST(EmbeddingExtractorFillTest, TheMaskRowRepeatsTheFramesCoveringAudio) {
  const auto buffer = MLMultiArray::make({3, 589}, MLMultiArrayDataType::float32);
  buffer->setValue(589 + 3, 9.0);  // row 1 is cleared too
  Masks masks(2, std::vector<float>(589));
  for (std::size_t f = 0; f < 589; ++f) masks[1][f] = static_cast<float>(f);

  EmbeddingExtractor::fillMaskBufferOptimized(masks, 295, 1, *buffer);
  for (const std::int64_t i : {0, 294, 295, 296, 588}) EXPECT_EQ(buffer->value(i), static_cast<double>(i % 295)) << i;
  EXPECT_EQ(buffer->value(589 + 3), 0.0);

  EmbeddingExtractor::fillMaskBufferOptimized(masks, 589, 1, *buffer);
  EXPECT_EQ(buffer->value(588), 588.0);
  // Counts past the mask are held to it.
  EmbeddingExtractor::fillMaskBufferOptimized(masks, 5000, 1, *buffer);
  EXPECT_EQ(buffer->value(588), 588.0);

  EmbeddingExtractor::fillMaskBufferOptimized(masks, 0, 1, *buffer);
  EXPECT_EQ(buffer->value(0), 0.0);
  EXPECT_EQ(buffer->value(588), 0.0);
}

TEST_F(EmbeddingExtractorTest, RefusesWhatWouldBeReadPastBeforeAnyModelRuns) {
  auto quiet = failingExtractor();
  std::string text;
  const std::vector<float> tooLong(160001, 0.125f);
  EXPECT_EQ(errorCase([&] { quiet.getEmbeddings(tooLong, {maskOf(0, 20)}, 10.0f); }, &text),
            DiarizerErrorCase::processingFailed);
  EXPECT_THAT(text, testing::HasSubstr("160001 samples"));
  EXPECT_EQ(errorCase([&] { quiet.getEmbeddings(threeVoices(), {maskOf(0, 20), maskOf(0, 20, 588)}, 10.0f); }, &text),
            DiarizerErrorCase::processingFailed);
  EXPECT_THAT(text, testing::HasSubstr("588 frames"));
}

TEST_F(EmbeddingExtractorTest, EmbeddingOutputs) {
  using Variant = DiarizerModelBuilder::Embedding;
  const auto audio = threeVoices();
  const Masks masks = {maskOf(0, 100)};
  // No "embedding" output: zeros, no error.
  EXPECT_EQ(extractor(Variant::missingOutput).getEmbeddings(audio, masks, 10.0f), (Masks{zeros()}));
  // A wider output: its first 256 values, row 0.
  EXPECT_EQ(extractor(Variant::wide).getEmbeddings(audio, masks, 10.0f), (Masks{oneHot(1)}));
  // Fewer than 256 values are refused rather than read past.
  std::string text;
  auto narrow = extractor(Variant::short255);
  EXPECT_EQ(errorCase([&] { narrow.getEmbeddings(audio, masks, 10.0f); }, &text), DiarizerErrorCase::processingFailed);
  EXPECT_EQ(text, "Processing failed: Embedding output holds 255 values; expected at least 256");
}

TEST_F(EmbeddingExtractorTest, OneExtractorAndOneProcessorServeConcurrentCalls) {
  // Each call allocates its own inputs; the model and the processor are shared.
  const auto model = DiarizerModelBuilder::loadEmbedding(scratch.path());
  const auto segmentationModel = DiarizerModelBuilder::loadSegmentation(scratch.path());
  const EmbeddingExtractor shared(model);
  const tessaro::SegmentationProcessor processor;
  const auto audio = threeVoices();
  const Masks masks = {maskOf(0, 100), maskOf(100, 100), maskOf(200, 100)};
  std::vector<Masks> results(4);
  std::vector<std::size_t> activeFrames(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round) {
          results[t] = shared.getEmbeddings(audio, masks, 10.0f);
          const auto frames = processor.getSegments(audio, *segmentationModel, 160000).segments[0];
          activeFrames[t] = static_cast<std::size_t>(std::count_if(
              frames.begin(), frames.end(), [](const std::vector<float>& frame) { return frame != std::vector<float>{0, 0, 0}; }));
        }
      });
    }
  }
  for (std::size_t t = 0; t < results.size(); ++t) {
    EXPECT_EQ(results[t], (Masks{oneHot(1), oneHot(2), oneHot(3)})) << "thread " << t;
    EXPECT_EQ(activeFrames[t], 300u) << "thread " << t;
  }
}

}  // namespace embedding_extractor_tests
