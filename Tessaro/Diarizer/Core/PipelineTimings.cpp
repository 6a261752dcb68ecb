/*
 * Turns six measured stage durations into two totals, percentage shares, the slowest stage and a
 * JSON record. One table of keys and getters serves both the breakdown and the coding. That table,
 * the stage names and the decoding targets are matched by index alone, so their orders must agree.
 * The public constructor sums the totals, while decoding restores the stored ones without adding
 * anything up.
 */
#include "Tessaro/Diarizer/Core/PipelineTimings.hpp"

#include <array>
#include <utility>

namespace tessaro {
namespace {

// The eight coded fields in declaration order, and the six stages among them with their names.
struct CodedField {
  const char* key;
  double (PipelineTimings::*read)() const noexcept;
};

// Order matters: stageSeconds() takes entries 0 to 5 as the stages, so a total moved in among them
// would be reported as a stage. The two totals therefore stay last.
constexpr std::array<CodedField, 8> codedFields = {{
    {"modelCompilationSeconds", &PipelineTimings::modelCompilationSeconds},
    {"audioLoadingSeconds", &PipelineTimings::audioLoadingSeconds},
    {"segmentationSeconds", &PipelineTimings::segmentationSeconds},
    {"embeddingExtractionSeconds", &PipelineTimings::embeddingExtractionSeconds},
    {"speakerClusteringSeconds", &PipelineTimings::speakerClusteringSeconds},
    {"postProcessingSeconds", &PipelineTimings::postProcessingSeconds},
    {"totalInferenceSeconds", &PipelineTimings::totalInferenceSeconds},
    {"totalProcessingSeconds", &PipelineTimings::totalProcessingSeconds},
}};

// Index i names the stage read by codedFields[i]: index 2 is "Segmentation" and goes with
// segmentationSeconds.
constexpr std::array<const char*, 6> stageNames = {"Model Compilation",  "Audio Loading",      "Segmentation",
                                                   "Embedding Extraction", "Speaker Clustering", "Post Processing"};

std::array<double, 6> stageSeconds(const PipelineTimings& timings) {
  std::array<double, 6> seconds{};
  for (std::size_t stage = 0; stage < seconds.size(); ++stage) seconds[stage] = (timings.*codedFields[stage].read)();
  return seconds;
}

}  // namespace

// The parentheses fix the order of the additions. Another grouping can change the last bits of a
// total, and operator== compares the totals exactly.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                                 double embeddingExtractionSeconds, double speakerClusteringSeconds,
                                 double postProcessingSeconds)
    : modelCompilationSeconds_(modelCompilationSeconds),
      audioLoadingSeconds_(audioLoadingSeconds),
      segmentationSeconds_(segmentationSeconds),
      embeddingExtractionSeconds_(embeddingExtractionSeconds),
      speakerClusteringSeconds_(speakerClusteringSeconds),
      postProcessingSeconds_(postProcessingSeconds),
      totalInferenceSeconds_((embeddingExtractionSeconds + segmentationSeconds) + speakerClusteringSeconds),
      totalProcessingSeconds_(((((modelCompilationSeconds + audioLoadingSeconds) + segmentationSeconds) +
                                embeddingExtractionSeconds) +
                               speakerClusteringSeconds) +
                              postProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
  std::map<std::string, double> percentages;
  // Written as a negation so that a NaN total also returns the empty map: a comparison with NaN is
  // false, and `<= 0` would let it through to the division.
  if (!(totalProcessingSeconds_ > 0)) return percentages;
  const auto seconds = stageSeconds(*this);
  for (std::size_t stage = 0; stage < seconds.size(); ++stage) {
    // A stage of 2 s in a total of 8 s gives (2 / 8) * 100 = 25. The divisor is the stored total,
    // so the shares of a decoded record need not add up to 100.
    percentages[stageNames[stage]] = (seconds[stage] / totalProcessingSeconds_) * 100;
  }
  return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
  const auto seconds = stageSeconds(*this);
  std::size_t slowest = 0;
  for (std::size_t stage = 1; stage < seconds.size(); ++stage) {
    // The strict comparison keeps the earlier of two equal stages: for 1, 4, 4, 0, 0, 0 `slowest`
    // stays at index 1, "Audio Loading".
    if (seconds[stage] > seconds[slowest]) slowest = stage;
  }
  return stageNames[slowest];
}

KeyedCoding::Json PipelineTimings::toJson() const {
  KeyedCoding::Json json = KeyedCoding::Json::object();
  for (const auto& field : codedFields) json[field.key] = KeyedCoding::encodeDouble((this->*field.read)(), field.key);
  return json;
}

PipelineTimings PipelineTimings::fromJson(const KeyedCoding::Json& json) {
  PipelineTimings timings;
  // Same order as codedFields, so that targets[index] belongs to codedFields[index].key. If a
  // decode throws, the partly filled local record is discarded and the caller gets none.
  double* const targets[] = {&timings.modelCompilationSeconds_,    &timings.audioLoadingSeconds_,
                             &timings.segmentationSeconds_,        &timings.embeddingExtractionSeconds_,
                             &timings.speakerClusteringSeconds_,   &timings.postProcessingSeconds_,
                             &timings.totalInferenceSeconds_,      &timings.totalProcessingSeconds_};
  for (std::size_t index = 0; index < codedFields.size(); ++index) {
    *targets[index] = KeyedCoding::decodeDouble(json, codedFields[index].key);
  }
  return timings;
}

}  // namespace tessaro
