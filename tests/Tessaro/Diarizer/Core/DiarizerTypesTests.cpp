/*
 * Pins down the diarizer's plain value types: configuration defaults, stage timings and the small
 * result structures. Most of the work concerns PipelineTimings, which takes six stage durations
 * and derives two totals, percentages and the slowest stage from them. Its JSON form carries the
 * totals beside the stages, and decoding trusts those stored totals instead of adding the stages
 * again. Many comparisons are exact, so a change in summation order or number formatting shows up
 * here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "Tessaro/Diarizer/Core/AudioValidationResult.hpp"
#include "Tessaro/Diarizer/Core/DiarizationResult.hpp"
#include "Tessaro/Diarizer/Core/DiarizerConfig.hpp"
#include "Tessaro/Diarizer/Core/ModelPaths.hpp"
#include "Tessaro/Diarizer/Core/PipelineTimings.hpp"
#include "Tessaro/Diarizer/Core/TimedSpeakerSegment.hpp"

namespace diarizer_types_tests {

using tessaro::DiarizerConfig;
using tessaro::PipelineTimings;
using Json = tessaro::KeyedCoding::Json;

TEST(DiarizerConfigTest, DefaultsAreTheDeclaredValues) {
  const DiarizerConfig config;
  EXPECT_EQ(config, DiarizerConfig::default_());
  // The f suffix matters: 0.7 has no exact binary form, so the float value differs from the double
  // 0.7.
  EXPECT_EQ(config.clusteringThreshold, 0.7f);
  EXPECT_EQ(config.minSpeechDuration, 1.0f);
  EXPECT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
  EXPECT_EQ(config.minSilenceGap, 0.5f);
  EXPECT_EQ(config.numClusters, -1);
  EXPECT_EQ(config.minActiveFramesCount, 10.0f);
  EXPECT_FALSE(config.debugMode);
  EXPECT_EQ(config.chunkDuration, 10.0f);
  EXPECT_EQ(config.chunkOverlap, 0.0f);
  // Guards the equality operator itself, as one that always returned true would pass the
  // comparison with default_() above.
  DiarizerConfig changed;
  changed.chunkOverlap = 2;
  EXPECT_NE(changed, DiarizerConfig::default_());
}

TEST(PipelineTimingsTest, TotalsPercentagesAndBottleneck) {
  // Inference is 2 + 3 + 4 = 9 and processing adds 1 + 0 + 0 to make 10, so each second is worth
  // 10 percent.
  const PipelineTimings timings(1, 0, 2, 3, 4, 0);
  EXPECT_EQ(timings.totalInferenceSeconds(), 9);
  EXPECT_EQ(timings.totalProcessingSeconds(), 10);
  const std::map<std::string, double> expected = {{"Model Compilation", 10},   {"Audio Loading", 0},
                                                  {"Segmentation", 20},        {"Embedding Extraction", 30},
                                                  {"Speaker Clustering", 40},  {"Post Processing", 0}};
  const auto percentages = timings.stagePercentages();
  // The size check catches surplus stages, which the loop over the expected names would not
  // notice.
  ASSERT_EQ(percentages.size(), expected.size());
  for (const auto& [stage, percent] : expected) EXPECT_DOUBLE_EQ(percentages.at(stage), percent) << stage;
  EXPECT_EQ(timings.bottleneckStage(), "Speaker Clustering");
}

TEST(PipelineTimingsTest, TotalsAreSummedInTheirFixedOrder) {
  // Other groupings give 2.1 (s + (e + k)) and 3.2999999999999994 ((c + l) + inference + p).
  const PipelineTimings timings(0.3, 0.0, 0.9, 0.5, 0.7, 0.9);
  EXPECT_EQ(timings.totalInferenceSeconds(), 2.0999999999999996);
  // Exact on purpose. Adding the stages one by one in constructor order gives 1.2, 1.7, 2.4 and
  // then 3.3, whereas adding the finished inference total loses the last digits.
  EXPECT_EQ(timings.totalProcessingSeconds(), 3.3);
}

// A later stage wins only by being strictly greater. Comparisons with NaN are false, so a NaN
// audio loading time cannot displace the 1 second of compilation.
TEST(PipelineTimingsTest, BottleneckEdgeCases) {
  const struct {
    PipelineTimings timings;
    const char* bottleneck;
  } cases[] = {
      {PipelineTimings(0, 0, 0, 0, 0, 0), "Model Compilation"},
      {PipelineTimings(1, 2, 5, 5, 4, 3), "Segmentation"},  // a tie goes to the earlier stage
      {PipelineTimings(1, 0, 0, 0, 0, 2), "Post Processing"},
      {PipelineTimings(1, std::nan(""), 0, 0, 0, 0), "Model Compilation"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.timings.bottleneckStage(), c.bottleneck);
  // Percentages need a total above zero. A guard written as total <= 0 would let NaN through,
  // because that comparison is false as well.
  EXPECT_TRUE(PipelineTimings(0, 0, 0, 0, 0, 0).stagePercentages().empty());
  EXPECT_TRUE(PipelineTimings(-1, 0, 0, 0, 0, 0).stagePercentages().empty());
  EXPECT_TRUE(PipelineTimings(std::nan(""), 0, 0, 0, 0, 0).stagePercentages().empty());
}

TEST(PipelineTimingsTest, JsonKeepsEveryValueAndTheStoredTotals) {
  const PipelineTimings timings(0.1, 0.25, 1.0 / 3, 2, 1e-9, 7);
  const Json json = timings.toJson();
  // Comparing text also fixes the key order and the number format: whole values keep ".0", and 1.0
  // / 3 keeps enough digits to be read back unchanged.
  EXPECT_EQ(json.dump(),
            R"({"modelCompilationSeconds":0.1,"audioLoadingSeconds":0.25,"segmentationSeconds":0.3333333333333333,)"
            R"("embeddingExtractionSeconds":2.0,"speakerClusteringSeconds":1e-09,"postProcessingSeconds":7.0,)"
            R"("totalInferenceSeconds":2.3333333343333336,"totalProcessingSeconds":9.683333334333334})");
  EXPECT_EQ(PipelineTimings::fromJson(Json::parse(json.dump())), timings);

  Json disagreeing = json;
  // The stages still add up to about 9.68, so getting 100 back proves that the stored total was
  // used. An integer is accepted where a double is expected.
  disagreeing["totalProcessingSeconds"] = 100;
  disagreeing["extra"] = "ignored";
  const auto decoded = PipelineTimings::fromJson(disagreeing);
  EXPECT_EQ(decoded.totalProcessingSeconds(), 100);
  EXPECT_EQ(decoded.modelCompilationSeconds(), 0.1);
}

TEST(PipelineTimingsTest, DecodingRefusesMissingKeysAndNonNumbers) {
  const Json valid = PipelineTimings(1, 2, 3, 4, 5, 6).toJson();
  Json missing = valid;
  // The total could be computed from the stages, yet its key is still required.
  missing.erase("totalProcessingSeconds");
  EXPECT_THROW(PipelineTimings::fromJson(missing), Json::out_of_range);
  // Nothing is coerced: numeric text, true, null and a one-element array are all refused.
  for (const Json& wrong : {Json("1"), Json(true), Json(nullptr), Json::array({1})}) {
    Json changed = valid;
    changed["segmentationSeconds"] = wrong;
    EXPECT_THROW(PipelineTimings::fromJson(changed), Json::type_error) << wrong.dump();
  }
  EXPECT_THROW(PipelineTimings::fromJson(Json::array()), Json::type_error);
  // JSON has no NaN, so encoding throws; the constructor itself accepts the value, as the
  // bottleneck cases show.
  EXPECT_THROW(PipelineTimings(std::nan(""), 0, 0, 0, 0, 0).toJson(), std::invalid_argument);
}

// Identical arguments still give different ids. The duration is end minus start without clamping:
// 1.5 - 2.0 = -0.5.
TEST(TimedSpeakerSegmentTest, EachSegmentGetsItsOwnIdAndASignedDuration) {
  const tessaro::TimedSpeakerSegment a("1", {0.5f}, 2.0f, 1.5f, 0.9f);
  const tessaro::TimedSpeakerSegment b("1", {0.5f}, 2.0f, 1.5f, 0.9f);
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.durationSeconds(), -0.5f);
  EXPECT_EQ(a.speakerId(), "1");
  const tessaro::DiarizationResult result({a, b});
  EXPECT_EQ(result.segments().size(), 2u);
  EXPECT_FALSE(result.speakerDatabase());
  EXPECT_FALSE(result.timings());
  const tessaro::AudioValidationResult validation{false, 0.5f, {"too short"}};
  EXPECT_EQ(validation.issues.front(), "too short");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ((tessaro::ModelPaths{"a.mlmodelc", "b.mlmodelc"}).embeddingPath, "b.mlmodelc");
}

}  // namespace diarizer_types_tests
