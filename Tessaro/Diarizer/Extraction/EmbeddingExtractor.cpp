#include "Tessaro/Diarizer/Extraction/EmbeddingExtractor.hpp"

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

// Repeats row[0, filled) until `length` elements are filled, doubling the filled part per move.
void tile(float* row, std::size_t filled, std::size_t length) {
  if (filled == 0) return;
  while (filled < length) {
    const std::size_t count = std::min(length - filled, filled);
    platform::dsp::copy(row, row + filled, count);
    filled += count;
  }
}

// Row 0 of a float32 array whose innermost stride is 1 (aligned and dense arrays both are);
// null for any other array, which then receives nothing.
float* firstRow(MLMultiArray& buffer) {
  if (buffer.dataType() != MLMultiArrayDataType::float32 || buffer.shape().empty() || buffer.strides().back() != 1) {
    return nullptr;
  }
  return buffer.data<float>();
}

std::size_t rowLength(const MLMultiArray& buffer) { return static_cast<std::size_t>(buffer.shape().back()); }

// Zeroes everything of an aligned float32 array after the first `written` elements of row 0.
void clearAfterFirstRow(MLMultiArray& buffer, std::size_t written) {
  float* row = firstRow(buffer);
  if (!row) return;
  platform::dsp::clear(row + written, ANEMemoryOptimizer::paddedCount(buffer) - written);
}

float activity(const std::vector<float>& mask) {
  float sum = 0;  // single precision, first to last
  for (const float value : mask) sum += value;
  return sum;
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<platform::ml::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)),
      logger_("EmbeddingExtractor"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) const {
  if (masks.empty()) return {};
  // The model hears one 160000-sample row, and every mask is read over the first mask's length.
  if (audio.size() > static_cast<std::size_t>(windowSamples)) {
    throw DiarizerError::processingFailed("Embedding audio holds " + std::to_string(audio.size()) +
                                          " samples; the model takes at most 160000");
  }
  const std::size_t frames = masks[0].size();
  for (std::size_t s = 1; s < masks.size(); ++s) {
    if (masks[s].size() < frames) {
      throw DiarizerError::processingFailed("Embedding mask " + std::to_string(s) + " holds " +
                                            std::to_string(masks[s].size()) + " frames; the first holds " +
                                            std::to_string(frames));
    }
  }

  // Neither input is zero-filled at allocation: row 0 of the waveform is written here and the
  // rest cleared once, and the mask is cleared whole before every speaker's prediction.
  const auto f32 = MLMultiArrayDataType::float32;
  const auto unfilled = ANEMemoryOptimizer::Fill::unfilled;
  const auto waveform = memoryOptimizer_->createAlignedArray({3, windowSamples}, f32, unfilled);
  const auto mask = memoryOptimizer_->createAlignedArray({3, static_cast<std::int64_t>(frames)}, f32, unfilled);
  fillWaveformBuffer(audio, *waveform);
  clearAfterFirstRow(*waveform, audio.empty() ? 0 : rowLength(*waveform));
  const std::int64_t inChunk = masksInChunk(static_cast<std::int64_t>(frames), static_cast<std::int64_t>(audio.size()));
  const ZeroCopyDiarizerFeatureProvider provider({{"waveform", MLFeatureValue(waveform)}, {"mask", MLFeatureValue(mask)}});

  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(masks.size());
  for (std::size_t s = 0; s < masks.size(); ++s) {
    if (activity(masks[s]) < minActivityThreshold) {
      embeddings.emplace_back(embeddingSize, 0.0f);
      continue;
    }
    fillMaskBufferOptimized(masks, inChunk, s, *mask);
    prefetchToNeuralEngine(*waveform);
    prefetchToNeuralEngine(*mask);
    const auto output = wespeakerModel_->prediction(provider);
    const auto value = output->featureValue("embedding");
    if (value && value->multiArrayValue()) {
      embeddings.push_back(extractEmbeddingOptimized(value->multiArrayValue(), 0));
    } else {
      embeddings.emplace_back(embeddingSize, 0.0f);
    }
  }
  return embeddings;
}

std::int64_t EmbeddingExtractor::masksInChunk(std::int64_t frames, std::int64_t samples) {
  return std::min(frames, (frames * samples + windowSamples / 2) / windowSamples);
}

void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, MLMultiArray& buffer) {
  float* row = firstRow(buffer);
  if (!row) return;
  const std::size_t length = std::min(rowLength(buffer), static_cast<std::size_t>(windowSamples));
  const std::size_t copied = std::min(audio.size(), length);
  platform::dsp::copy(audio.data(), row, copied);
  tile(row, copied, length);
}

void EmbeddingExtractor::fillMaskBufferOptimized(const std::vector<std::vector<float>>& masks,
                                                 std::int64_t numMasksInChunk, std::size_t speakerIndex,
                                                 MLMultiArray& buffer) {
  float* row = firstRow(buffer);
  if (!row) return;
  // Every row, padding included: the rows after row 0 stay zero.
  platform::dsp::clear(row, ANEMemoryOptimizer::paddedCount(buffer));
  const auto& mask = masks.at(speakerIndex);
  // Never past the row nor past the mask, whatever count the caller passes.
  const std::size_t length = std::min(mask.size(), rowLength(buffer));
  const std::size_t copied = std::min(static_cast<std::size_t>(std::max<std::int64_t>(numMasksInChunk, 0)), length);
  platform::dsp::copy(mask.data(), row, copied);
  tile(row, copied, length);
}

std::vector<float> EmbeddingExtractor::extractEmbeddingOptimized(const std::shared_ptr<MLMultiArray>& output,
                                                                 std::size_t speakerIndex) const {
  const std::int64_t offset = static_cast<std::int64_t>(speakerIndex * embeddingSize);
  const std::int64_t size = static_cast<std::int64_t>(embeddingSize);
  if (output->count() - offset < size) {
    throw DiarizerError::processingFailed("Embedding output holds " + std::to_string(output->count()) +
                                          " values; expected at least " + std::to_string(offset + size));
  }
  std::vector<float> embedding(embeddingSize);
  if (output->dataType() == MLMultiArrayDataType::float32 && output->isContiguous()) {
    const auto view = memoryOptimizer_->createZeroCopyView(output, {size}, offset);
    platform::dsp::copy(view->data<float>(), embedding.data(), embeddingSize);
    return embedding;
  }
  // Any other layout or type: element by element through the array's own strides.
  for (std::int64_t i = 0; i < size; ++i) embedding[static_cast<std::size_t>(i)] = static_cast<float>(output->value(offset + i));
  return embedding;
}

}  // namespace tessaro
