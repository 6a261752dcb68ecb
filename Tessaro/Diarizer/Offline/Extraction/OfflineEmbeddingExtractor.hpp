#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/Runtime/AsyncStream.hpp"
#include "Tessaro/ASR/ANEMemoryOptimizer.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Tessaro/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/Shared/StreamingAudioSampleSource.hpp"

namespace tessaro {

// Turns a recording and its segmentation chunks into speaker embeddings: for every chunk, the
// FBank model (in batches of chunks) gives filter-bank features; for every speaker slot whose
// mask carries enough weight, the Embedding model gives a 256-value embedding from those
// features and the resampled mask; PLDA (in batches) adds the 128-value rho vector.
//
// Immutable after construction except for its input pool, which copies share: calls on one
// extractor and its copies are made one at a time.
class OfflineEmbeddingExtractor {
 public:
  // Discovers the models' feature shapes. A model without a required feature has the failure's
  // text logged at error level and throws processingFailed with it.
  OfflineEmbeddingExtractor(std::shared_ptr<platform::ml::MLModel> fbankModel,
                            std::shared_ptr<platform::ml::MLModel> embeddingModel, PLDATransform pldaTransform,
                            OfflineDiarizerConfig config);

  // Embeddings of every chunk `segmentationStream` delivers until it finishes, in chunk order
  // then slot order. Fails with the stream's error, the source's, the models' and PLDA's
  // errors unchanged; processingFailed for model outputs that break their contract;
  // invalidConfiguration for a window that holds no 1 to 2147483647 samples;
  // platform::CancellationError when `stop` is requested (checked before each chunk, while
  // waiting for one, and before each PLDA slice). Nothing partial is returned.
  std::vector<TimedEmbedding> extractEmbeddings(const StreamingAudioSampleSource& audioSource,
                                                platform::AsyncStream<SegmentationChunk>& segmentationStream,
                                                std::stop_token stop = {}) const;
  // The same over a finished segmentation (chunks without speaker weights are left out).
  std::vector<TimedEmbedding> extractEmbeddings(const StreamingAudioSampleSource& audioSource,
                                                const SegmentationOutput& segmentation, std::stop_token stop = {}) const;
  std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio, const SegmentationOutput& segmentation,
                                                std::stop_token stop = {}) const;

  const platform::ml::Shape& fbankInputShape() const noexcept { return fbankInputShape_; }
  const platform::ml::Shape& weightInputShape() const noexcept { return weightInputShape_; }
  std::int64_t audioSampleCount() const noexcept { return audioSampleCount_; }
  std::int64_t weightFrameCount() const noexcept { return weightFrameCount_; }
  std::int64_t modelBatchLimit() const noexcept { return modelBatchLimit_; }

  // How shapes are read from a model's multi-array constraint (null: no constraint).
  struct ShapeRules {
    // The default shape's last dimension when > 0, else its second-to-last when > 0, else
    // `fallback` (also without a constraint or with an empty default shape).
    static std::int64_t resolveElementCount(const platform::ml::MLMultiArrayConstraint* constraint, std::int64_t fallback);
    // The rank of the first enumerated shape, else of the default shape, else the number of
    // size ranges, else 0.
    static std::int64_t dimensionHint(const platform::ml::MLMultiArrayConstraint* constraint);
    // max(hint, minimumCount, 1) ones whose last is max(lastDimension, 1).
    static platform::ml::Shape defaultShape(std::int64_t dimensionHint, std::int64_t minimumCount,
                                            std::int64_t lastDimension);
    // 1 for an empty list; the element at `index`, else the last one.
    static std::int64_t fallbackValue(const platform::ml::Shape& fallback, std::size_t index);
    // Every dimension below 1 replaced from the fallback (at least 1); an empty shape gives the
    // fallback raised to at least 1.
    static platform::ml::Shape sanitizedShape(const platform::ml::Shape& shape, const platform::ml::Shape& fallback);
    // The first enumerated shape, else the default shape, else one dimension per size range
    // (its lower bound when > 0), else the fallback; sanitized.
    static platform::ml::Shape sanitizedShape(const platform::ml::MLMultiArrayConstraint* constraint,
                                              const platform::ml::Shape& fallback);
  };

 private:
  struct Run;

  std::shared_ptr<platform::ml::MLModel> fbankModel_;
  std::shared_ptr<platform::ml::MLModel> embeddingModel_;
  PLDATransform pldaTransform_;
  OfflineDiarizerConfig config_;
  AppLogger logger_{"OfflineEmbedding"};
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::string fbankInputName_ = "audio";
  std::string fbankOutputName_ = "fbank_features";
  std::string fbankFeatureName_ = "fbank_features";
  std::string weightInputName_ = "weights";
  std::string embeddingOutputName_ = "embedding";
  platform::ml::Shape fbankInputShape_;
  platform::ml::Shape weightInputShape_;
  std::int64_t audioSampleCount_ = 1;
  std::int64_t weightFrameCount_ = 1;
  std::int64_t modelBatchLimit_ = 1;
};

}  // namespace tessaro
