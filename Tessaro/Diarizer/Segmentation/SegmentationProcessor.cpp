#include "Tessaro/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include <algorithm>
#include <string>

#include "Platform/DSP/VectorOps.hpp"
#include "Tessaro/ASR/ANEMemoryUtils.hpp"
#include "Tessaro/ASR/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Tessaro/Diarizer/Core/DiarizerError.hpp"

namespace tessaro {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Index of the first highest score (0 for no scores): a later score wins only when strictly
// greater, so ties go to the lower class and NaN never takes the lead.
std::size_t bestClass(const std::vector<float>& scores) {
  std::size_t best = 0;
  for (std::size_t c = 1; c < scores.size(); ++c) {
    if (scores[c] > scores[best]) best = c;
  }
  return best;
}

// Speakers of class k; none for silence and for classes beyond the table.
const std::vector<int>& speakersOf(std::size_t k) {
  static const std::vector<int> none;
  const auto& table = SegmentationProcessor::powerset();
  return k < table.size() ? table[k] : none;
}

std::size_t longestBatch(const SegmentationProcessor::Segments& scores) {
  std::size_t frames = 0;
  for (const auto& batch : scores) frames = std::max(frames, batch.size());
  return frames;
}

SegmentationProcessor::Segments silentLike(const SegmentationProcessor::Segments& scores) {
  SegmentationProcessor::Segments result;
  result.reserve(scores.size());
  for (const auto& batch : scores) {
    result.emplace_back(batch.size(), std::vector<float>(SegmentationProcessor::speakerCount, 0.0f));
  }
  return result;
}

}  // namespace

const std::array<std::vector<int>, SegmentationProcessor::classCount>& SegmentationProcessor::powerset() {
  static const std::array<std::vector<int>, classCount> table = {
      std::vector<int>{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}};
  return table;
}

SegmentationProcessor::SegmentationProcessor()
    : logger_("Segmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

SegmentationProcessor::Output SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const platform::ml::MLModel& segmentationModel,
                                                                 std::int64_t chunkSize) const {
  const auto audio = memoryOptimizer_->createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32);
  // [1, 1, n] is one row: the aligned array keeps it contiguous, so one move and one fill.
  const std::size_t size = static_cast<std::size_t>(chunkSize);
  const std::size_t copied = std::min(audioChunk.size(), size);
  float* input = audio->data<float>();
  platform::dsp::copy(audioChunk.data(), input, copied);
  platform::dsp::clear(input + copied, size - copied);

  const ZeroCopyDiarizerFeatureProvider provider({{"audio", MLFeatureValue(audio)}});
  prefetchToNeuralEngine(*audio);
  auto output = segmentationModel.prediction(provider);

  const auto value = output->featureValue("segments");
  if (!value || !value->multiArrayValue()) {
    throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  }
  return {powersetConversionOptimized(processSegments(*value->multiArrayValue())), std::move(output)};
}

SlidingWindowFeature SegmentationProcessor::createSlidingWindowFeature(Segments binarizedSegments,
                                                                       double chunkOffset) const {
  return {std::move(binarizedSegments), SlidingWindow{chunkOffset, frameDuration, frameStep}};
}

SegmentationProcessor::Segments SegmentationProcessor::processSegments(const MLMultiArray& output) {
  const auto& shape = output.shape();
  if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] != static_cast<std::int64_t>(classCount)) {
    throw DiarizerError::processingFailed("Segmentation output \"segments\" has shape " + platform::ml::describe(shape) +
                                          "; expected [B, F, 7] with B and F at least 1");
  }
  const std::int64_t frames = shape[1];
  Segments scores(1, std::vector<std::vector<float>>(static_cast<std::size_t>(frames), std::vector<float>(classCount)));
  const bool direct = output.dataType() == MLMultiArrayDataType::float32;
  const float* base = direct ? output.data<float>() : nullptr;
  const auto& strides = output.strides();
  for (std::int64_t f = 0; f < frames; ++f) {
    auto& row = scores[0][static_cast<std::size_t>(f)];
    for (std::int64_t c = 0; c < static_cast<std::int64_t>(classCount); ++c) {
      // Batch 0, through the array's own strides (padded rows are never read as scores).
      row[static_cast<std::size_t>(c)] = direct ? base[f * strides[1] + c * strides[2]]
                                                : static_cast<float>(output.value(std::vector<std::int64_t>{0, f, c}));
    }
  }
  return scores;
}

SegmentationProcessor::Segments SegmentationProcessor::powersetConversionOptimized(const Segments& scores) const {
  const std::int64_t batches = static_cast<std::int64_t>(scores.size());
  const std::int64_t frames = static_cast<std::int64_t>(longestBatch(scores));
  if (batches == 0 || frames == 0) return silentLike(scores);
  std::shared_ptr<MLMultiArray> work;
  try {
    work = memoryOptimizer_->createAlignedArray({batches, frames, static_cast<std::int64_t>(speakerCount)},
                                                MLMultiArrayDataType::float32);
  } catch (const DiarizerError&) {
    return powersetConversionFallback(scores);
  }
  // The aligned layout pads each frame's three values to a row of 16.
  float* activity = work->data<float>();
  const auto& strides = work->strides();
  for (std::size_t b = 0; b < scores.size(); ++b) {
    for (std::size_t f = 0; f < scores[b].size(); ++f) {
      float* row = activity + static_cast<std::int64_t>(b) * strides[0] + static_cast<std::int64_t>(f) * strides[1];
      for (const int speaker : speakersOf(bestClass(scores[b][f]))) row[speaker] = 1.0f;
    }
  }
  Segments result = silentLike(scores);
  for (std::size_t b = 0; b < result.size(); ++b) {
    for (std::size_t f = 0; f < result[b].size(); ++f) {
      const float* row = activity + static_cast<std::int64_t>(b) * strides[0] + static_cast<std::int64_t>(f) * strides[1];
      std::copy(row, row + speakerCount, result[b][f].begin());
    }
  }
  return result;
}

SegmentationProcessor::Segments SegmentationProcessor::powersetConversionFallback(const Segments& scores) {
  Segments result = silentLike(scores);
  for (std::size_t b = 0; b < scores.size(); ++b) {
    for (std::size_t f = 0; f < scores[b].size(); ++f) {
      if (scores[b][f].empty()) continue;
      for (const int speaker : speakersOf(bestClass(scores[b][f]))) result[b][f][static_cast<std::size_t>(speaker)] = 1.0f;
    }
  }
  return result;
}

}  // namespace tessaro
