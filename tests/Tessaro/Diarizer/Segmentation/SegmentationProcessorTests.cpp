/*
 * Checks how segmentation scores become speaker activity, three 0/1 values per frame. The fixture
 * tests run audio through a model built in a temporary folder and look at padding, cutting and
 * refused output shapes. The conversion tests skip the model and pass score tables, or an array
 * with padded rows, straight to the conversions. The optimized, fallback and flat paths are held
 * to the same answers, so a change to one has to be made in the others.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "Tessaro/Diarizer/Core/DiarizerError.hpp"
#include "Tessaro/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "tests/support/DiarizerModelBuilder.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace segmentation_processor_tests {

using platform::ml::MLMultiArray;
using tessaro::DiarizerError;
using tessaro::DiarizerErrorCase;
using tessaro::SegmentationProcessor;
using testing_support::DiarizerModelBuilder;
using Segments = SegmentationProcessor::Segments;

namespace {

using Frame = std::vector<float>;

// The speakers a one-frame conversion sets, as 0/1 values.
Frame convertedFrame(const Frame& scores) {
  // The scores go in as one batch of one frame, so [0][0] is that frame's result.
  return SegmentationProcessor().powersetConversionOptimized(Segments{{scores}})[0][0];
}

class SegmentationProcessorTest : public testing::Test {
 protected:
  // Loads the model anew on each call, so one test can go through several variants. An error from
  // getSegments passes through to the caller.
  Segments segmentsOf(const std::vector<float>& audio,
                      DiarizerModelBuilder::Segmentation variant = DiarizerModelBuilder::Segmentation::standard) {
    const auto model = DiarizerModelBuilder::loadSegmentation(scratch.path(), variant);
    return processor.getSegments(audio, *model, DiarizerModelBuilder::windowSamples).segments;
  }

  testing_support::TemporaryFolder scratch;
  SegmentationProcessor processor;
};

}  // namespace

TEST_F(SegmentationProcessorTest, EachFramesBestClassSetsItsSpeakers) {
  // An amplitude of k / 8 makes the scripted model favour class k: 0.375 is 3 / 8, so class 3.
  std::vector<float> audio;
  DiarizerModelBuilder::codeFrames(audio, 0, 0, 2, 0.125f);    // class 1: speaker 0
  DiarizerModelBuilder::codeFrames(audio, 0, 2, 1, 0.25f);     // class 2: speaker 1
  DiarizerModelBuilder::codeFrames(audio, 0, 3, 1, 0.375f);    // class 3: speaker 2
  DiarizerModelBuilder::codeFrames(audio, 0, 4, 1, 0.5f);      // class 4: speakers 0 and 1
  DiarizerModelBuilder::codeFrames(audio, 0, 588, 1, 0.125f);  // the last frame
  const auto segments = segmentsOf(audio);  // 159,030 samples: the rest is padding

  ASSERT_EQ(segments.size(), 1u);
  ASSERT_EQ(segments[0].size(), 589u);
  EXPECT_EQ(segments[0][0], (Frame{1, 0, 0}));
  EXPECT_EQ(segments[0][1], (Frame{1, 0, 0}));
  EXPECT_EQ(segments[0][2], (Frame{0, 1, 0}));
  EXPECT_EQ(segments[0][3], (Frame{0, 0, 1}));
  EXPECT_EQ(segments[0][4], (Frame{1, 1, 0}));
  // No tone was written for frame 5, so it is silent and class 0 wins.
  EXPECT_EQ(segments[0][5], (Frame{0, 0, 0}));
  EXPECT_EQ(segments[0][588], (Frame{1, 0, 0}));
}

TEST_F(SegmentationProcessorTest, EmptyShortAndLongChunksAllGiveOneFullWindow) {
  const Segments silence(1, std::vector<Frame>(589, Frame{0, 0, 0}));
  // Empty audio is no error: it is padded to a whole window and gives 589 silent frames.
  EXPECT_EQ(segmentsOf({}), silence);

  // A short chunk is padded with zeros; a longer one is cut to its first 160000 samples.
  std::vector<float> longChunk(200000, 0.25f);
  const auto cut = segmentsOf(longChunk);
  ASSERT_EQ(cut[0].size(), 589u);
  // The last frame still carries the tone of 0.25, class 2, so the window is filled from the start
  // of the chunk and needs no padding.
  EXPECT_EQ(cut[0][588], (Frame{0, 1, 0}));
  // A frame takes 270 samples (589 x 270 = 159,030), so sample 270, the last one here, is the
  // first of frame 1 and is enough to set it.
  std::vector<float> shortChunk(271, 0.125f);  // frames 0 and 1 only
  const auto padded = segmentsOf(shortChunk);
  EXPECT_EQ(padded[0][1], (Frame{1, 0, 0}));
  EXPECT_EQ(padded[0][2], (Frame{0, 0, 0}));
}

TEST_F(SegmentationProcessorTest, RefusesOutputsOfAnotherShapeNamingIt) {
  using Variant = DiarizerModelBuilder::Segmentation;
  // The expected shapes differ from the accepted [1, 589, 7] in one respect each: the class count,
  // the missing batch dimension, and no frames at all.
  const std::vector<std::pair<Variant, std::string>> cases = {
      {Variant::eightClasses, "[1, 589, 8]"},
      {Variant::rank2, "[589, 7]"},
      {Variant::noFrames, "[1, 0, 7]"},
  };
  for (const auto& [variant, shape] : cases) {
    SCOPED_TRACE(shape);
    // A try block is used because both the kind and the text are checked; the failure after the
    // call is reached only when nothing was thrown.
    try {
      segmentsOf({}, variant);
      ADD_FAILURE() << "no error";
    } catch (const DiarizerError& error) {
      EXPECT_EQ(error.kind(), DiarizerErrorCase::processingFailed);
      EXPECT_THAT(error.what(), testing::HasSubstr(shape));
    }
  }
  try {
    segmentsOf({}, Variant::missingOutput);
    ADD_FAILURE() << "no error";
  } catch (const DiarizerError& error) {
    EXPECT_STREQ(error.what(), "Processing failed: Missing segments output from segmentation model");
  }
}

TEST(SegmentationConversionTest, PowersetClassesAndTies) {
  const float low = -5;
  struct Case {
    const char* what;
    Frame scores;
    Frame speakers;
  };
  // The lowest index wins a tie: 3 at classes 2 and 4 gives class 2, speaker 1 alone, where class
  // 4 would set speaker 0 as well. Equal scores therefore end at class 0. A NaN compares false
  // with any number, so it cannot take the lead from a real score.
  const std::vector<Case> cases = {
      {"class 0 is silence", {9, low, low, low, low, low, low}, {0, 0, 0}},
      {"class 5", {low, low, low, low, low, 9, low}, {1, 0, 1}},
      {"class 6", {low, low, low, low, low, low, 9}, {0, 1, 1}},
      {"a tie of 2 and 4 goes to 2", {low, low, 3, low, 3, low, low}, {0, 1, 0}},
      {"all equal is silence", {1, 1, 1, 1, 1, 1, 1}, {0, 0, 0}},
      {"a NaN never leads", {low, std::nanf(""), 2, low, low, low, low}, {0, 1, 0}},
      {"classes beyond the table set nobody", {low, low, low, low, low, low, low, 9}, {0, 0, 0}},
      {"no scores is silence", {}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(convertedFrame(c.scores), c.speakers);
    EXPECT_EQ(SegmentationProcessor::powersetConversionFallback(Segments{{c.scores}})[0][0], c.speakers);
  }
}

TEST(SegmentationConversionTest, BothConversionsAgreeOnEveryFrameAndBatch) {
  Segments scores(2);
  // 17 and 11 share no factor, so the seven scores of a frame all differ and no tie arises. Frame
  // 0 scores 0, 6, 1, 7, 2, 8, 3, which makes class 5 the winner.
  for (int f = 0; f < 300; ++f) {
    Frame frame(7);
    for (int c = 0; c < 7; ++c) frame[static_cast<std::size_t>(c)] = static_cast<float>((f * 31 + c * 17) % 11);
    // Even frames go to batch 0 and odd ones to batch 1, 150 in each.
    scores[static_cast<std::size_t>(f % 2)].push_back(frame);
  }
  const auto optimized = SegmentationProcessor().powersetConversionOptimized(scores);
  EXPECT_EQ(optimized, SegmentationProcessor::powersetConversionFallback(scores));
  ASSERT_EQ(optimized.size(), 2u);
  for (const auto& batch : optimized) {
    ASSERT_EQ(batch.size(), 150u);
    for (const auto& frame : batch) {
      ASSERT_EQ(frame.size(), 3u);
      // No class of the table sets more than two speakers, so a sum of 3 would mean a wrong table
      // entry.
      EXPECT_LE(frame[0] + frame[1] + frame[2], 2.0f);
    }
  }
}

TEST(SegmentationConversionTest, ReadsScoresThroughTheOutputsStrides) {
  // [1, 2, 7] laid out in rows of 16 values: the padding holds 100s that must never be read.
  std::vector<float> storage(32, 100.0f);
  for (int c = 0; c < 7; ++c) {
    storage[static_cast<std::size_t>(c)] = c == 3 ? 1.0f : 0.0f;
    storage[static_cast<std::size_t>(16 + c)] = c == 6 ? 1.0f : 0.0f;
  }
  // Value [0, f, c] sits at 16 f + c, so frame 1 starts at 16. Treating the rows as packed would
  // start it at 7, inside the padding.
  const MLMultiArray padded(storage.data(), {1, 2, 7}, platform::ml::MLMultiArrayDataType::float32, {32, 16, 1});
  const auto scores = SegmentationProcessor::processSegments(padded);
  ASSERT_EQ(scores.size(), 1u);
  ASSERT_EQ(scores[0].size(), 2u);
  EXPECT_EQ(scores[0][0], (Frame{0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(scores[0][1], (Frame{0, 0, 0, 0, 0, 0, 1}));
  // The pipeline's flat path reads the same scores straight to speakers.
  EXPECT_EQ(SegmentationProcessor::nested(SegmentationProcessor::activityOf(padded)),
            SegmentationProcessor().powersetConversionOptimized(scores));
  EXPECT_EQ(SegmentationProcessor::nested(SegmentationProcessor::activityOf(padded)),
            (Segments{{Frame{0, 0, 1}, Frame{0, 1, 1}}}));
}

TEST(SegmentationConversionTest, SlidingWindowTimesFramesFromTheChunkOffset) {
  const auto feature = SegmentationProcessor().createSlidingWindowFeature(Segments{{Frame{1, 0, 0}}}, 20.0);
  EXPECT_EQ(feature.binarizedSegments, (Segments{{Frame{1, 0, 0}}}));
  EXPECT_EQ(feature.slidingWindow.start, 20.0);
  EXPECT_EQ(feature.slidingWindow.duration, 0.0619375);
  EXPECT_EQ(feature.slidingWindow.step, 0.016875);
  // Frame k begins at the chunk offset plus k steps: 20 + 2 x 0.016875 = 20.03375.
  EXPECT_EQ(feature.slidingWindow.time(2), 20.0 + 2 * 0.016875);
}

}  // namespace segmentation_processor_tests
