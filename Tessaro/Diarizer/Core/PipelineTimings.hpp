#pragma once

#include <map>
#include <string>

#include "Tessaro/Shared/KeyedCoding.hpp"

namespace tessaro {

// Seconds spent in each stage of a diarization run, with two derived totals. Every field is
// fixed at construction; a decoded record keeps the totals it was stored with.
class PipelineTimings {
 public:
  // The totals are summed here: inference = (embedding + segmentation) + clustering; processing
  // = the six stages added left to right in declaration order, in double precision.
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                  double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

  double modelCompilationSeconds() const noexcept { return modelCompilationSeconds_; }
  double audioLoadingSeconds() const noexcept { return audioLoadingSeconds_; }
  double segmentationSeconds() const noexcept { return segmentationSeconds_; }
  double embeddingExtractionSeconds() const noexcept { return embeddingExtractionSeconds_; }
  double speakerClusteringSeconds() const noexcept { return speakerClusteringSeconds_; }
  double postProcessingSeconds() const noexcept { return postProcessingSeconds_; }
  double totalInferenceSeconds() const noexcept { return totalInferenceSeconds_; }
  double totalProcessingSeconds() const noexcept { return totalProcessingSeconds_; }

  // Stage name ("Model Compilation", "Audio Loading", "Segmentation", "Embedding Extraction",
  // "Speaker Clustering", "Post Processing") to its share of totalProcessingSeconds in percent;
  // empty unless that total is above zero.
  std::map<std::string, double> stagePercentages() const;

  // The slowest stage; ties go to the earlier stage and a NaN stage never wins, so the answer
  // is "Model Compilation" when nothing is slower.
  std::string bottleneckStage() const;

  // One object with the eight fields as keys, in declaration order, each a number.
  KeyedCoding::Json toJson() const;
  // Requires all eight keys; throws the coder's out_of_range (missing key) or type_error.
  static PipelineTimings fromJson(const KeyedCoding::Json& json);

  bool operator==(const PipelineTimings&) const = default;

 private:
  PipelineTimings() = default;

  double modelCompilationSeconds_ = 0;
  double audioLoadingSeconds_ = 0;
  double segmentationSeconds_ = 0;
  double embeddingExtractionSeconds_ = 0;
  double speakerClusteringSeconds_ = 0;
  double postProcessingSeconds_ = 0;
  double totalInferenceSeconds_ = 0;
  double totalProcessingSeconds_ = 0;
};

}  // namespace tessaro
