#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Tessaro/ASR/ANEMemoryOptimizer.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/Shared/AudioConverter.hpp"
#include "Tessaro/VAD/VadConfig.hpp"
#include "Tessaro/VAD/VadError.hpp"
#include "Tessaro/VAD/VadSegment.hpp"
#include "Tessaro/VAD/VadSegmentationConfig.hpp"
#include "Tessaro/VAD/VadState.hpp"
#include "Tessaro/VAD/VadStream.hpp"

namespace tessaro {

// Runs the voice-activity model over 16 kHz mono audio in 4096-sample chunks (256 ms), giving
// each chunk's speech probability and the recurrent state for the next; on top of that, offline
// speech segments and streaming speech events.
//
// Serialised: every operation that runs the model holds `operationMutex_` for its whole length,
// so the pooled model inputs are never filled by two steps at once. The recurrent state lives
// with the caller, so one manager may serve several streams. Audio conversion, segmentation of
// given probabilities and the streaming decision touch nothing mutable and take no lock.
class VadManager {
 public:
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t chunkSize = 4096;

  // [start, end) in samples.
  struct SampleRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const SampleRange&) const = default;
  };

  // Loads the model through the model store below <Application Support>/Tessaro/Models (the
  // temporary folder's Tessaro/Models when there is no Application Support folder). The
  // store's errors are thrown unchanged; VadError::modelLoadingFailed when it loaded nothing
  // under the model's name.
  explicit VadManager(VadConfig config = VadConfig::default_());
  // The same below `modelDirectory`/Models.
  VadManager(VadConfig config, const std::filesystem::path& modelDirectory);
  // Uses the given model; never touches the store.
  VadManager(VadConfig config, std::shared_ptr<platform::ml::MLModel> vadModel);
  // With `skipModelLoading` a manager without a model (chunks fail with notInitialized);
  // otherwise as VadManager(config).
  VadManager(bool skipModelLoading, VadConfig config);

  VadManager(const VadManager&) = delete;
  VadManager& operator=(const VadManager&) = delete;

  bool isAvailable() const { return vadModel_ != nullptr; }
  const VadConfig& config() const { return config_; }
  const VadConfig& currentConfig() const { return config_; }

  // One result per 4096-sample chunk. Samples must be 16 kHz mono; files and buffers are
  // converted first (the converter's errors are thrown before any chunk runs).
  std::vector<VadResult> process(std::span<const float> samples);
  std::vector<VadResult> process(const std::filesystem::path& file);
  std::vector<VadResult> process(const platform::audio::AudioPCMBuffer& buffer);

  // One chunk, cut or padded (with copies of its last sample) to 4096 samples, after the 64
  // context samples of `inputState` (the initial state when none). Throws
  // VadError::notInitialized without a model and VadError::modelProcessingFailed when the
  // model step fails.
  VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);
  // Consecutive 4096-sample chunks from the initial state, each fed the previous state; the
  // first error ends the call.
  std::vector<VadResult> processAudioSamples(std::span<const float> samples);

  // ---- offline segmentation ------------------------------------------------------------------
  // Each refuses a configuration whose durations have no sample count with
  // VadError::invalidConfiguration before any work.

  std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
  std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                        const VadSegmentationConfig& config) const;
  // The samples of each segment, cut at the truncated segment times.
  std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                     const VadSegmentationConfig& config);
  // Speech ranges of a recording of `audioLengthSamples` samples from its chunk probabilities,
  // with `threshold` as the upper threshold: hysteresis, minimum silence and speech, splits of
  // long speech at the best earlier silence, then padding. Pure.
  static std::vector<SampleRange> detectSpeechSampleRanges(std::span<const float> probabilities,
                                                           std::int64_t audioLengthSamples, float threshold,
                                                           const VadSegmentationConfig& config);

  // ---- streaming -----------------------------------------------------------------------------

  VadStreamState makeStreamState() const { return VadStreamState::initial(); }
  // Runs one chunk from `state` and decides on an event. Model errors are thrown and the
  // caller's state stays valid for a retry; a configuration whose padding or minimum silence
  // has no sample count is refused before the model runs. Event times, when `returnSeconds`,
  // are rounded to `timeResolution` decimals (halves away from zero).
  VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                        const VadSegmentationConfig& config, bool returnSeconds, int timeResolution);
  // The decision of one streaming step, given the chunk's probability, length and model output.
  VadStreamResult streamingStateMachine(float probability, std::int64_t chunkSampleCount, VadState modelState,
                                        const VadStreamState& state, const VadSegmentationConfig& config,
                                        bool returnSeconds, int timeResolution) const;

 private:
  struct ModelOutput {
    float probability = 0;
    std::vector<float> hiddenState;
    std::vector<float> cellState;
  };

  void initializeLoading(const std::optional<std::filesystem::path>& modelDirectory);
  void loadUnifiedModel(const std::optional<std::filesystem::path>& directory);
  static std::filesystem::path getDefaultBaseDirectory();

  // Callers hold operationMutex_.
  VadResult processChunkLocked(std::span<const float> chunk, const VadState& state);
  ModelOutput processUnifiedModel(std::span<const float> chunk, const VadState& state,
                                  const platform::ml::MLModel& model);
  ModelOutput runModelStep(std::span<const float> chunk, const VadState& state, const platform::ml::MLModel& model);

  // The model inputs: three arrays from the buffer pool and the feature provider over them.
  // The pool is this manager's own and always hands back the same arrays, so they are taken
  // from it on the first model step and kept.
  struct ModelInputs {
    std::shared_ptr<platform::ml::MLMultiArray> audio;
    std::shared_ptr<platform::ml::MLMultiArray> hidden;
    std::shared_ptr<platform::ml::MLMultiArray> cell;
    platform::ml::MLDictionaryFeatureProvider features;
  };
  ModelInputs& modelInputs();

  AppLogger logger_{"VadManager"};
  VadConfig config_;
  AudioConverter audioConverter_;
  ANEMemoryOptimizer memoryOptimizer_;
  std::shared_ptr<platform::ml::MLModel> vadModel_;  // set during construction, never cleared
  std::mutex operationMutex_;  // one model step at a time: the pooled inputs are shared
  std::optional<ModelInputs> modelInputs_;  // guarded by operationMutex_
};

}  // namespace tessaro
