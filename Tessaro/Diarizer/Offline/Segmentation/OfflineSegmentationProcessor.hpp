#pragma once

#include <array>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Tessaro/ASR/ANEMemoryOptimizer.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/Shared/StreamingAudioSampleSource.hpp"

namespace tessaro {

// The first offline stage: runs the segmentation model over the whole recording in
// overlapping windows (up to 32 per prediction) and turns each frame's powerset-class scores
// into normalised log-probabilities and activity weights of three local speaker slots. Every
// window becomes a SegmentationChunk, handed to the receiver as soon as it is ready.
//
// One run at a time per processor (the manager makes one per run); the input pool guards
// itself. Copies share the pool.
class OfflineSegmentationProcessor {
 public:
  using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;
  static constexpr std::size_t powersetClasses = 8;
  static constexpr std::size_t speakerSlots = 3;
  static constexpr std::int64_t maxWindowsPerBatch = 32;

  OfflineSegmentationProcessor();

  // The active speaker slots of each powerset class: none, 0, 1, 2, {0,1}, {0,2}, {1,2}, {0,1,2}.
  static const std::array<std::vector<int>, powersetClasses>& powerset();

  // Segments `audioSource` (mono samples at config.sampleRate). `chunkHandler`, when given, is
  // called on this thread once per chunk in order, after the chunk joined the results, until
  // it answers stop; segmentation still runs to the end. Throws: noSpeechDetected for an
  // empty source; invalidConfiguration when the window holds no 1 to 2147483647 samples;
  // processingFailed when the model gives no multi-array or an output of another shape than
  // [B', F, C] (B' at least the windows sent, F and C at least 1) or [F, C] for a single
  // window; platform::CancellationError when `stop` is requested (checked before every batch
  // and every prediction); the pool's and the model's errors unchanged.
  SegmentationOutput process(const StreamingAudioSampleSource& audioSource,
                             const platform::ml::MLModel& segmentationModel, const OfflineDiarizerConfig& config,
                             const ChunkHandler& chunkHandler = {}, std::stop_token stop = {}) const;

  // The pool of model inputs: "offline_segmentation_audio_<B>_<N>" per batch size and
  // "offline_segmentation_warmup_<N>".
  const std::shared_ptr<ANEMemoryOptimizer>& memoryOptimizer() const noexcept { return memoryOptimizer_; }

 private:
  struct Run;

  AppLogger logger_{"OfflineSegmentation"};
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace tessaro
