#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Tessaro/ASR/ANEMemoryOptimizer.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// Turns one window of 16 kHz mono audio and one activity mask per local speaker into one
// 256-value speaker embedding per speaker, running the embedding model once per speaker whose
// mask carries enough activity (the others get zeros).
//
// The model reads "waveform" [3, 160000] and "mask" [3, F]; only row 0 of each carries data.
// Every call allocates its own two inputs, so calls may run on any thread; the model is shared.
class EmbeddingExtractor {
 public:
  static constexpr std::int64_t windowSamples = 160000;  // the model's waveform row
  static constexpr std::size_t embeddingSize = 256;

  // Logs "EmbeddingExtractor ready with ANE memory optimizer".
  explicit EmbeddingExtractor(std::shared_ptr<platform::ml::MLModel> embeddingModel);

  // One embedding of 256 values per mask, in mask order; zeros for a mask whose sum is below
  // `minActivityThreshold` (the model is not run) or when the model gives no "embedding". F is
  // the first mask's length. Throws DiarizerError::processingFailed, before any model call, for
  // audio longer than 160000 samples or a mask shorter than F, and when an "embedding" output
  // holds fewer than 256 values; DiarizerError::memoryAllocationFailed when an input cannot be
  // made; the model's error unchanged (the call's embeddings are then dropped).
  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                const std::vector<std::vector<float>>& masks,
                                                float minActivityThreshold) const;

  // Mask frames covering the first `samples` samples of the window: F x samples / 160000
  // rounded half up, at most F.
  static std::int64_t masksInChunk(std::int64_t frames, std::int64_t samples);

  // Row 0 of `buffer` (a float32 [3, 160000] array) holds audio[i mod n] for every i, or zeros
  // for no audio; the audio (at most 160000 samples) is copied once and then doubled in place.
  static void fillWaveformBuffer(std::span<const float> audio, platform::ml::MLMultiArray& buffer);
  // Clears `buffer` (a float32 [3, F] array), then writes the first m = numMasksInChunk values of
  // masks[speakerIndex] to row 0 and repeats them across the row (element i = mask[i mod m]);
  // nothing more when m is 0. Frames beyond m cover the zero padding of a short chunk, so they
  // take the periodic repetition the tiled waveform has there.
  static void fillMaskBufferOptimized(const std::vector<std::vector<float>>& masks, std::int64_t numMasksInChunk,
                                      std::size_t speakerIndex, platform::ml::MLMultiArray& buffer);
  // The 256 values from element speakerIndex x 256 of an "embedding" array (row-major, through
  // its strides); processingFailed when it holds fewer values than that.
  std::vector<float> extractEmbeddingOptimized(const std::shared_ptr<platform::ml::MLMultiArray>& output,
                                               std::size_t speakerIndex) const;

 private:
  std::shared_ptr<platform::ml::MLModel> wespeakerModel_;
  AppLogger logger_;  // category "EmbeddingExtractor"
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace tessaro
