#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Tessaro/ASR/ASRTypes.hpp"
#include "Tessaro/ASR/AsrManager.hpp"
#include "Tessaro/ASR/AsrModels.hpp"

namespace tessaro {

// What the sliding-window recogniser needs of the batch engine, and nothing more: a model set
// to take, the decoder state of one source to reset, one window to decode with that state, and
// token ids to turn into a result. The recogniser makes its engine through a factory so a host
// (or a test) can put another engine behind it. A plain object: the recogniser never calls one
// from two threads at once.
class StreamingAsrEngine {
 public:
  using ChunkResult = AsrManager::StreamingChunkResult;

  virtual ~StreamingAsrEngine() = default;

  virtual void initialize(const AsrModels& models) = 0;
  virtual void resetDecoderState(AudioSource source) = 0;
  virtual ChunkResult transcribeStreamingChunk(const std::vector<float>& samples, AudioSource source,
                                               const std::vector<std::int64_t>& previousTokens, bool isLastChunk) = 0;
  // No token durations and no ready-made timings: the engine derives them from the timestamps.
  virtual ASRResult processTranscriptionResult(const std::vector<std::int64_t>& tokenIds,
                                               const std::vector<std::int64_t>& timestamps,
                                               const std::vector<float>& confidences,
                                               const std::vector<float>& audioSamples, double processingTime) const = 0;

  // The batch recogniser AsrManager behind this interface.
  static std::unique_ptr<StreamingAsrEngine> makeAsrManager(const ASRConfig& config);
};

using StreamingAsrEngineFactory = std::function<std::unique_ptr<StreamingAsrEngine>(const ASRConfig&)>;

}  // namespace tessaro
