#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "Tessaro/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerChunkResult.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerModels.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerPostProcessingConfig.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerTimeline.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// Streaming Sortformer diarization of 16 kHz mono audio: samples in, per-frame probabilities of
// four speakers (80 ms frames) out, and a timeline of speaker segments. A host streams samples
// (addAudio + process, or processSamples) and gets a result whenever at least one chunk is
// complete, or hands over a whole recording (processComplete).
//
// One non-recursive mutex serialises every public operation for its whole duration, model
// inference included, so a host may call from any thread; use one diarizer per stream for
// parallel streams. The progress callback of processComplete runs on the calling thread with
// the mutex held: a call into the diarizer from it fails with SortformerError::invalidState
// instead of deadlocking. The timeline has a mutex of its own, taken after this one (never
// before), so a host may read the live timeline from any thread.
class SortformerDiarizer {
 public:
  // (processed samples, total samples, chunks processed)
  using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

  explicit SortformerDiarizer(const SortformerConfig& config = SortformerConfig::default_(),
                              const SortformerPostProcessingConfig& postProcessingConfig = SortformerPostProcessingConfig::default_());
  SortformerDiarizer(const SortformerDiarizer&) = delete;
  SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

  // The live timeline (a whole-recording run replaces it; the old one is left emptied).
  std::shared_ptr<SortformerTimeline> timeline() const;
  bool isAvailable() const;                   // a model is installed
  SortformerStreamingState state() const;     // a copy
  std::int64_t numFramesProcessed() const;    // confirmed frames since the stream started
  const SortformerConfig& config() const noexcept { return config_; }

  // Loads the model from a source package (SortformerModels::load) without the mutex, then
  // installs it. A load error leaves the diarizer unchanged.
  void initialize(const std::filesystem::path& mainModelPath);
  // Installs `models`: a fresh stream (state, buffers, timeline, frame count 0).
  void initialize(SortformerModels models);

  // Buffers samples and computes mel frames as far as the next chunk needs.
  void addAudio(std::span<const float> samples);
  // Runs every chunk the buffered audio allows; none ready: no result. notInitialized without
  // a model. When a chunk fails, the chunks of the same call that ran before it are delivered
  // to the timeline and the frame count before the error propagates.
  std::optional<SortformerChunkResult> process();
  // addAudio and process in one locked step.
  std::optional<SortformerChunkResult> processSamples(std::span<const float> samples);
  // Diarizes a whole recording from a fresh state and returns the finished timeline (which
  // becomes the diarizer's). The final stretch whose look-ahead would pass the end of the
  // recording gets no chunk (under 0.48 s with the default preset), as in streaming, which
  // has no flush either: a shortened chunk is not something the model's input contract covers.
  std::shared_ptr<SortformerTimeline> processComplete(const std::vector<float>& samples,
                                                      const ProgressCallback& progressCallback = {});

  // A new stream with the same model; frame count 0.
  void reset();
  // Drops the model and every streaming value; frame count 0.
  void cleanup();

 private:
  struct Chunk {
    std::int64_t melFrames = 0;
    std::int64_t leftOffset = 0;  // mel frames of left context in the chunk
  };

  std::unique_lock<std::mutex> lock() const;
  void resetBuffers();
  void startStream();
  void install(SortformerModels models);
  void appendAudio(std::span<const float> samples);
  void computeMelFrames();
  std::optional<Chunk> nextChunk();
  // One model step over a chunk of `melFrames` mel frames with contexts of `leftOffset` and
  // `rightOffset` mel frames, and the state update; returns the update.
  StreamingUpdateResult runChunk(std::span<const float> features, std::int64_t melFrames, std::int64_t leftOffset,
                                 std::int64_t rightOffset);
  std::optional<SortformerChunkResult> processLocked();
  std::optional<SortformerChunkResult> deliver(std::vector<float> confirmed, std::vector<float> tentative);

  const SortformerConfig config_;
  const SortformerPostProcessingConfig postProcessingConfig_;
  const AppLogger logger_{"SortformerDiarizerPipeline"};
  const SortformerStateUpdater stateUpdater_;

  mutable std::mutex mutex_;  // guards everything below
  // The thread running a progress callback under the mutex, if any.
  mutable std::atomic<std::thread::id> callbackThread_{};
  std::shared_ptr<SortformerTimeline> timeline_;
  SortformerStreamingState state_;
  std::int64_t numFramesProcessed_ = 0;
  std::optional<SortformerModels> models_;
  NeMoMelSpectrogram melSpectrogram_;
  std::vector<float> audioBuffer_;
  float lastAudioSample_ = 0.0f;
  std::vector<float> featureBuffer_;
  std::int64_t startFeat_ = 0;
  std::int64_t diarizerChunkIndex_ = 0;
  // Scratch reused from chunk to chunk.
  std::vector<float> chunkScratch_;
  SortformerModels::MainModelOutput modelOutput_;
};

}  // namespace tessaro
