/*
 * Turns lists of chunk probabilities into speech ranges and checks them to the sample. Each
 * probability stands for up to 4096 samples at 16000 Hz. A threshold opens speech, a long enough
 * silence or the limit on speech length closes it, and padding then widens each range without
 * leaving the signal or overlapping a neighbour. A manager without a model is enough where
 * probabilities are handed in; the last test runs coded audio through the scripted model.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/Tessaro/VAD/VadTestSupport.hpp"

namespace vad_segmentation_tests {

using tessaro::VadConfig;
using tessaro::VadErrorCase;
using tessaro::VadManager;
using tessaro::VadSegment;
using tessaro::VadSegmentationConfig;
using testing_support::VadModelBuilder;
using Range = VadManager::SampleRange;
using namespace vad_support;

namespace {

// Starts from the defaults and changes single fields. The lambdas passed in capture nothing, which
// is what lets them convert to a plain function pointer.
VadSegmentationConfig with(void (*change)(VadSegmentationConfig&)) {
  VadSegmentationConfig config;
  change(config);
  return config;
}

// Segmentation reads no model: a manager without one serves.
class VadSegmentationTest : public ScriptedVadTest {
 protected:
  std::vector<Range> rangesOf(const std::vector<float>& probabilities, std::int64_t n,
                              const VadSegmentationConfig& config) const {
    const auto segments = bare.segmentSpeech(resultsFor(probabilities), n, config);
    std::vector<Range> ranges;
    // Segments hold seconds; turning them back into samples lets the tables state whole numbers.
    for (const auto& segment : segments) ranges.push_back({segment.startSample(16000), segment.endSample(16000)});
    return ranges;
  }

  VadManager bare{true, VadConfig::default_()};
};

}  // namespace

TEST_F(VadSegmentationTest, ChunkProbabilitiesGiveThePaddedSpeechRanges) {
  struct Case {
    const char* what;
    std::vector<float> probabilities;
    std::int64_t n;
    VadSegmentationConfig config;
    std::vector<Range> ranges;
  };
  const std::vector<float> eightSpeech(8, 0.9f);
  const std::vector<float> splitAtCandidate = {0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f};
  // The limit in samples is the duration less one chunk and both paddings: 16000 - 4096 - 3200 =
  // 8704. Unbroken speech from 0 passes it at 12288 and ends there, padded to 13888; the next
  // speech starts at 16384, padded back to 14784.
  const auto maxSpeech1 = with([](auto& c) { c.maxSpeechDuration = 1.0; });
  // With 1.3 s the limit is 20800 - 7296 = 13504, first passed at 16384; the silence from 8192 to
  // 12288 is over by then, so speech goes on from 12288, padded back to 10688. Neighbours with 0.3
  // s of padding want 4800 samples each, but their gap holds 4096, so each gets 2048 and they meet
  // at 6144. One chunk lasts 0.256 s, too short for a minimum of 0.3 s.
  const Case cases[] = {
      {"silence ends speech, speech runs to the end", {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f}, 28672, {},
       {{0, 9792}, {22976, 28672}}},
      {"padded end held at n", {0.9f, 0.9f, 0.9f}, 10000, {}, {{0, 10000}}},
      {"forced cut: the chunk at 12288 belongs to no range", eightSpeech, 32768, maxSpeech1, {{0, 13888}, {14784, 30272}}},
      {"split at a candidate this chunk closed is a cut", splitAtCandidate, 32768, maxSpeech1, {{0, 9792}, {14784, 30272}}},
      {"split at an earlier candidate continues", splitAtCandidate, 32768,
       with([](auto& c) { c.maxSpeechDuration = 1.3; }), {{0, 9792}, {10688, 30272}}},
      {"loud candidate still used", {0.9f, 0.5f, 0.6f, 0.9f, 0.6f, 0.9f, 0.9f, 0.9f}, 32768,
       with([](auto& c) { c.negativeThreshold = 0.7f; c.maxSpeechDuration = 1.0; }), {{0, 5696}, {18880, 32768}}},
      {"NaN neither starts nor ends speech", {0.9f, notANumber, 0.1f, 0.1f, 0.1f, 0.1f}, 24576, {}, {{0, 9792}}},
      {"close neighbours share the gap", {0.9f, 0.1f, 0.9f}, 12288,
       with([](auto& c) { c.minSilenceDuration = 0; c.speechPadding = 0.3; }), {{0, 6144}, {6144, 12288}}},
      {"short speech dropped", {0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, 24576,
       with([](auto& c) { c.minSpeechDuration = 0.3; }), {}},
      {"no limit never splits", eightSpeech, 32768,
       with([](auto& c) { c.maxSpeechDuration = std::numeric_limits<double>::infinity(); }), {{0, 32768}}},
      {"nothing above the threshold", {0.5f, 0.84f}, 8192, {}, {}},
      {"at the threshold is speech", {0.85f}, 4096, {}, {{0, 4096}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rangesOf(c.probabilities, c.n, c.config), c.ranges);
  }
  const auto segments = bare.segmentSpeech(resultsFor(cases[0].probabilities), 28672, {});
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0], (VadSegment{0.0, 0.612}));
  EXPECT_EQ(segments[1], (VadSegment{1.436, 1.792}));
}

TEST_F(VadSegmentationTest, SplitCandidatesResolveByQuietnessLengthAndAge) {
  // Padding 0; the silences (4096 and 8192 samples) never reach the minimum silence.
  const auto noPadding = [](double maxSpeech, bool useLongest) {
    VadSegmentationConfig config;
    config.speechPadding = 0;
    config.maxSpeechDuration = maxSpeech;
    config.useMaxPossibleSilenceAtMaxSpeech = useLongest;
    return config;
  };
  // Two quiet candidates of 4096 samples; the split comes at 20480 (max speech 16384).
  const std::vector<float> equalQuiet = {0.9f, 0.1f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f};
  // A tie in length goes to the older candidate at 4096, and speech resumes at its end, 8192. At
  // 16384 the length only equals the limit, which does not split yet.
  EXPECT_EQ(rangesOf(equalQuiet, 28672, noPadding(1.28, true)), (std::vector<Range>{{0, 4096}, {8192, 28672}}));

  // Two loud candidates (0.5 is below 0.7 but above the split threshold 0.3): 8192 samples
  // at 4096, then 4096 samples at 16384; the split comes at 24576 (max speech 20480).
  const std::vector<float> loud = {0.9f, 0.5f, 0.5f, 0.9f, 0.5f, 0.9f, 0.9f, 0.9f};
  auto longest = noPadding(1.536, true);
  longest.negativeThreshold = 0.7f;
  // The longer silence at 4096 wins here; without the flag the newer one at 16384 does, although
  // it is half as long.
  EXPECT_EQ(rangesOf(loud, 32768, longest), (std::vector<Range>{{0, 4096}, {12288, 32768}}));
  auto recent = noPadding(1.536, false);
  recent.negativeThreshold = 0.7f;
  EXPECT_EQ(rangesOf(loud, 32768, recent), (std::vector<Range>{{0, 16384}, {20480, 32768}}));
}

TEST_F(VadSegmentationTest, NothingToSegmentGivesNoSegment) {
  EXPECT_TRUE(bare.segmentSpeech(resultsFor({}), 4096, {}).empty());
  EXPECT_TRUE(bare.segmentSpeech(resultsFor({0.9f}), 0, {}).empty());
  EXPECT_TRUE(bare.segmentSpeech(resultsFor({0.9f}), -5, {}).empty());
  EXPECT_TRUE(VadManager::detectSpeechSampleRanges({}, 4096, 0.85f, {}).empty());
}

// A duration must not be negative, and its sample count has to fit a signed 64-bit integer: 1e15 s
// would be 1.6e19 samples, above about 9.2e18. Infinity is refused as padding but accepted as the
// speech limit, where it means no limit.
TEST_F(VadSegmentationTest, DurationsWithoutASampleCountAreRefusedBeforeAnyWork) {
  struct Case {
    const char* what;
    void (*change)(VadSegmentationConfig&);
    const char* text;
  };
  const Case cases[] = {
      {"infinite padding", [](auto& c) { c.speechPadding = std::numeric_limits<double>::infinity(); }, "speechPadding = inf"},
      {"NaN max speech", [](auto& c) { c.maxSpeechDuration = notANumber; }, "maxSpeechDuration = nan"},
      {"negative max speech", [](auto& c) { c.maxSpeechDuration = -1; }, "maxSpeechDuration = -1.0"},
      {"negative min silence", [](auto& c) { c.minSilenceDuration = -0.5; }, "minSilenceDuration = -0.5"},
      {"beyond 64 bits", [](auto& c) { c.minSpeechDuration = 1e15; }, "minSpeechDuration = 1000000000000000.0"},
      {"split silence", [](auto& c) { c.minSilenceAtMaxSpeech = -std::numeric_limits<double>::infinity(); },
       "minSilenceAtMaxSpeech = -inf"},
  };
  const auto samples = VadModelBuilder::audioFor({0.9f}, 4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto config = with(c.change);
    const std::string text = std::string("Invalid VAD configuration: ") + c.text;
    // Even with nothing to segment, and before a missing model is noticed.
    EXPECT_EQ(vadErrorOf([&] { bare.segmentSpeech(resultsFor({}), 0, config); }).what(), text);
    EXPECT_EQ(vadErrorOf([&] { bare.segmentSpeech(samples, config); }).what(), text);
    EXPECT_EQ(vadErrorOf([&] { bare.segmentSpeechAudio(samples, config); }).kind(), VadErrorCase::invalidConfiguration);
  }
  // A huge but countable padding saturates instead of overflowing: it leaves no room for
  // speech before a split (so every speech chunk after the first splits), and neighbours share
  // their gap.
  const auto huge = with([](auto& c) { c.speechPadding = 5e14; });
  // 5e14 s is 8e18 samples and still fits, while twice that does not. Unpadded speech is 4096 to
  // 8192 and 12288 to 16384; the gap is halved at 10240, and the outer ends stop at 0 and 16384.
  EXPECT_EQ(rangesOf({0.1f, 0.9f, 0.1f, 0.9f}, 16384, huge), (std::vector<Range>{{0, 10240}, {10240, 16384}}));
}

TEST_F(VadSegmentationTest, SpeechOfCodedAudioIsFoundAndCutAtTruncatedTimes) {
  auto manager = managerWith();
  const auto samples = VadModelBuilder::audioFor({0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f}, 28672);
  EXPECT_EQ(manager->segmentSpeech(samples, {}), (std::vector<VadSegment>{{0.0, 0.612}, {1.436, 1.792}}));

  // Speech from 4096, padded by 3095 samples back to 1001: 1001 / 16000 s truncates to 1000.
  auto audio = VadModelBuilder::audioFor({0.1f, 0.9f, 0.9f}, 12288);
  // Marks the sample at which the cut begins. It is not the first of its chunk, so the coded
  // probability stays 0.1.
  audio[1000] = 0.25f;
  // The extra half sample keeps the truncated padding at 3095 even if the product rounds slightly
  // down.
  const auto config = with([](auto& c) { c.speechPadding = 3095.5 / 16000; });
  const auto segments = manager->segmentSpeech(audio, config);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].startTime, 1001.0 / 16000);
  const auto pieces = manager->segmentSpeechAudio(audio, config);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], std::vector<float>(audio.begin() + 1000, audio.end()));
  EXPECT_EQ(pieces[0].front(), 0.25f);
}

}  // namespace vad_segmentation_tests
