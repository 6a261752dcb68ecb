/*
 * Turns the configuration into sample counts, checks it and makes copies with other speaker
 * limits. The constructors and the writable accessors accept every value, and only validate() and
 * validateWindowSamples() throw. The sample-count methods saturate instead of failing, so they
 * also give a defined result on a configuration that has not been checked yet.
 */
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"

#include <cmath>
#include <limits>

#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro {
namespace {

using Config = OfflineDiarizerConfig;

// Truncation toward zero that cannot overflow: NaN gives 0, values beyond the range saturate.
std::int64_t truncatedSamples(double value) {
  // NaN compares false with both limits below, so without this line it would reach the cast, where
  // converting it is undefined behaviour.
  if (std::isnan(value)) return 0;
  constexpr double limit = 9223372036854775808.0;  // 2^63
  // The test is >= because 2^63 is already one more than the largest 64-bit value, and that
  // largest value has no exact double to compare with.
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Overloaded so that the checks below can write text(x) for the double fields and the float
// thresholds alike.
std::string text(double value) { return describeDouble(value); }
std::string text(float value) { return describeFloat(value); }

// The caller builds `detail` before the call, so the message is formatted even when the check
// holds.
void require(bool holds, const std::string& detail) {
  if (!holds) throw OfflineDiarizationError::invalidConfiguration(detail);
}

}  // namespace

// The presets are the structs' default member initializers: to change a preset value, edit the
// header.
Config::Segmentation Config::Segmentation::community() { return {}; }
Config::Embedding Config::Embedding::community() { return {}; }
Config::Clustering Config::Clustering::community() { return {}; }
Config::VBx Config::VBx::community() { return {}; }
Config::PostProcessing Config::PostProcessing::community() { return {}; }
Config::Export Config::Export::none() { return {}; }

Config::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                              PostProcessing postProcessing, Export export_)
    : segmentation(segmentation),
      embedding(embedding),
      clustering(std::move(clustering)),
      vbx(vbx),
      postProcessing(postProcessing),
      export_(std::move(export_)) {}

// The braced groups are filled by position, so the values must follow the field order in the
// header; two swapped doubles would still compile. The three nullopts are minSpeakers, maxSpeakers
// and numSpeakers.
Config::OfflineDiarizerConfig(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                              std::int64_t sampleRate, double segmentationStepRatio, std::int64_t embeddingBatchSize,
                              bool embeddingExcludeOverlap, double minSegmentDuration, double minGapDuration,
                              float speechOnsetThreshold, float speechOffsetThreshold, double segmentationMinDurationOn,
                              double segmentationMinDurationOff, std::int64_t maxVBxIterations,
                              double convergenceTolerance, std::optional<std::string> embeddingExportPath)
    : segmentation{windowDuration,        sampleRate, segmentationMinDurationOn, segmentationMinDurationOff,
                   segmentationStepRatio, speechOnsetThreshold, speechOffsetThreshold},
      embedding{embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration},
      clustering{clusteringThreshold, Fa, Fb, std::nullopt, std::nullopt, std::nullopt},
      vbx{maxVBxIterations, convergenceTolerance},
      postProcessing{minGapDuration},
      export_{std::move(embeddingExportPath)} {}

Config Config::default_() {
  return Config(Segmentation::community(), Embedding::community(), Clustering::community(), VBx::community(),
                PostProcessing::community(), Export::none());
}

std::int64_t Config::samplesPerWindow() const {
  return truncatedSamples(static_cast<double>(segmentation.sampleRate) * segmentation.windowDurationSeconds);
}

std::int64_t Config::samplesPerStep() const {
  const std::int64_t step = truncatedSamples(static_cast<double>(samplesPerWindow()) * segmentation.stepRatio);
  // A step of 0 would never move the window on. A window of 3 samples at ratio 0.25 gives 0.75,
  // truncated to 0 and raised to 1 here.
  return step < 1 ? 1 : step;
}

// Conditions state what must hold, not what is forbidden. Comparisons with NaN are false, so a
// check turned round into `if (x <= 0) throw` would let NaN through.
void Config::validate() const {
  const double threshold = clustering.threshold;
  const double fa = clustering.warmStartFa;
  const double fb = clustering.warmStartFb;
  require(threshold > 0 && threshold <= std::sqrt(2.0),
          "clustering.threshold must be within (0, sqrt(2)], got " + text(threshold));
  require(fa > 0 && fb > 0, "clustering warm-start Fa/Fb must be positive (Fa=" + text(fa) + ", Fb=" + text(fb) + ")");
  require(segmentation.windowDurationSeconds > 0,
          "segmentation.windowDurationSeconds must be positive, got " + text(segmentation.windowDurationSeconds));
  require(segmentation.sampleRate >= 1, "sampleRate must be positive");
  require(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1,
          "segmentation.stepRatio must be within (0, 1], got " + text(segmentation.stepRatio));
  // Thrown directly because require() can raise only invalidConfiguration.
  if (embedding.batchSize < 1) throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
  if (embedding.batchSize > 32) {
    throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  }
  require(vbx.maxIterations >= 1, "maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
  require(vbx.convergenceTolerance > 0, "convergenceTolerance must be positive");
  require(embedding.minSegmentDurationSeconds >= 0, "embedding.minSegmentDuration must be >= 0");
  require(postProcessing.minGapDurationSeconds >= 0, "minGapDuration must be >= 0");
  require(segmentation.minDurationOn >= 0, "segmentation.minDurationOn must be >= 0");
  require(segmentation.minDurationOff >= 0, "segmentation.minDurationOff must be >= 0");
  const float onset = segmentation.speechOnsetThreshold;
  const float offset = segmentation.speechOffsetThreshold;
  require(onset >= 0 && onset <= 1, "speechOnsetThreshold must be within [0, 1], got " + text(onset));
  // Relies on the onset check just above, which caps the offset at 1 as well. With an onset of
  // 0.5, an offset of 0.5 passes and 0.6 fails.
  require(offset >= 0 && offset <= onset,
          "speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + text(offset));
  // Comes last so that a negative duration or a zero rate is reported under its own name rather
  // than as a bad product.
  validateWindowSamples();
}

void Config::validateWindowSamples() const {
  // Every stage turns the window into a sample count and allocates by it, so the product must
  // be a real count that 32-bit model dimensions can hold.
  const double product = static_cast<double>(segmentation.sampleRate) * segmentation.windowDurationSeconds;
  // The bounds fit the later truncation: 0.9 would become 0 samples and is refused, while
  // 2147483647.5 passes and becomes 2147483647.
  require(std::isfinite(product) && product >= 1 && product < 2147483648.0,
          "segmentation window must hold 1 to 2147483647 samples, got " + text(product));
}

Config Config::withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const {
  Config copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  copy.clustering.numSpeakers.reset();
  return copy;
}

Config Config::withSpeakers(std::int64_t exactly) const {
  Config copy = *this;
  copy.clustering.numSpeakers = exactly;
  // Cleared because the manager hands all three counts on together; bounds left from the original
  // would travel along with the exact count.
  copy.clustering.minSpeakers.reset();
  copy.clustering.maxSpeakers.reset();
  return copy;
}

}  // namespace tessaro
