#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "Tessaro/ASR/ASRTypes.hpp"
#include "Tessaro/ASR/AsrModels.hpp"
#include "Tessaro/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Tessaro/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Tessaro/ASR/ProgressEmitter.hpp"
#include "Tessaro/ASR/TDT/TdtHypothesis.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/Shared/AudioConverter.hpp"

namespace tessaro {

// The batch recogniser: a loaded transducer model set, one decoder state per audio source, a
// progress emitter and an audio converter, and the entry points that turn 16 kHz mono samples,
// a PCM buffer or an audio file into an ASRResult. A plain object without a lock: its owner
// runs one operation at a time (the decoder states and prediction options are shared by all).
class AsrManager {
 public:
  // Fixed quantities of the window pipeline.
  static constexpr std::int64_t windowSamples = 240000;        // one model window, 15 s
  static constexpr std::int64_t minimumSamples = 16000;        // one second
  static constexpr std::int64_t samplesPerFrame = 1280;        // one encoder frame, 0.08 s
  static constexpr double frameDuration = 0.08;

  // Starts the background pre-warm of the shared array cache and the first progress session;
  // the manager joins that job before it goes away.
  explicit AsrManager(ASRConfig config = ASRConfig::default_());
  ~AsrManager();
  AsrManager(const AsrManager&) = delete;
  AsrManager& operator=(const AsrManager&) = delete;

  // Takes the model set; the decoder states are left as they are.
  void initialize(const AsrModels& models);
  // Encoder, decoder and joint present, and the preprocessor too when a model set is stored.
  bool isAvailable() const;
  std::shared_ptr<ProgressEmitter::Stream> transcriptionProgressStream();

  // ---- entry points ------------------------------------------------------------------------

  // At least 16000 samples; both decoder states are re-primed after success. Arrays longer than
  // one window take the long-audio path, with a progress session around it.
  ASRResult transcribe(const std::vector<float>& samples, AudioSource source);
  // The buffer converted to 16 kHz mono first (conversion errors passed on).
  ASRResult transcribe(const platform::audio::AudioPCMBuffer& buffer, AudioSource source);
  // The file converted whole, or through the disk-backed long-audio path when streaming is
  // enabled and its estimated length exceeds the streaming threshold.
  ASRResult transcribe(const std::filesystem::path& file, AudioSource source);
  // A long file without holding it in memory: decoded and resampled into a temporary raw file
  // that is memory-mapped and transcribed window by window (the file is deleted afterwards).
  // The source selects no decoder state here; both are re-primed after success.
  ASRResult transcribeStreaming(const std::filesystem::path& file, AudioSource source);

  // ---- streaming windows -------------------------------------------------------------------

  // One window's new tokens; timestamps are encoder frames from the window's start.
  struct StreamingChunkResult {
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> timestamps;
    std::vector<float> confidences;
    std::int64_t encoderSequenceLength = 0;
  };
  // Decodes one window of a live stream with the decoder state of `source` and carries that
  // state on; the first window of a stream (`previousTokens` empty) is aligned to whole frames.
  // Tokens that repeat the end of `previousTokens` are removed. A window longer than the model's
  // is decoded as consecutive pieces of whole frames (duplicate removal on the first only). A
  // failure leaves the source's state exactly as it was.
  StreamingChunkResult transcribeStreamingChunk(const std::vector<float>& samples, AudioSource source,
                                                const std::vector<std::int64_t>& previousTokens, bool isLastChunk);
  // `current` without its first `removedCount` tokens: a boundary token repeated across the seam,
  // then the longest suffix of `previous` (last 15 tokens) that starts `current`, else the
  // longest run of `previous` found within the first boundarySearchFrames positions of `current`.
  std::pair<std::vector<std::int64_t>, std::int64_t> removeDuplicateTokenSequence(
      const std::vector<std::int64_t>& previous, const std::vector<std::int64_t>& current, std::int64_t maxOverlap) const;

  // ---- decoder states ----------------------------------------------------------------------

  // Resets `state` and primes it with one prediction-network run (ASRError::notInitialized
  // without a decoder model).
  void initializeDecoderState(TdtDecoderState& state);
  // Both sources, microphone first; the first failure stops.
  void resetDecoderState();
  void resetDecoderState(AudioSource source);
  // Fresh, unprimed states; no model runs.
  void resetState();
  // Releases the models and the states; asrModels and vocabulary stay.
  void cleanup();
  TdtDecoderState& decoderState(AudioSource source);

  // ---- vocabulary boosting -----------------------------------------------------------------

  // Builds the keyword spotter over `ctcModels` (blank = the size of their vocabulary) and the
  // rescorer with the tokenizer of the models' cache folder, and switches boosting on. Both are
  // made before anything is replaced: a failure (the rescorer's, thrown unchanged) leaves the
  // previous configuration whole, so a spotter never runs with another model's rescorer.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorer::Config>& config = std::nullopt);
  // Switches boosting off and drops the spotter, the rescorer and the vocabulary.
  void disableVocabularyBoosting();
  bool vocabBoostingEnabled() const noexcept { return customVocabulary_.has_value() && vocabularyRescorer_.has_value(); }
  // `result` corrected towards the vocabulary from the CTC log-probabilities of `audioSamples`
  // (the audio it was recognised from). Never fails: without boosting, token timings or CTC
  // frames, and when the CTC models fail (logged as a warning), the result comes back unchanged.
  ASRResult applyVocabularyRescoring(const ASRResult& result, std::span<const float> audioSamples) const;

  const std::optional<CustomVocabularyContext>& customVocabulary() const noexcept { return customVocabulary_; }
  const std::optional<CtcKeywordSpotter>& ctcSpotter() const noexcept { return ctcSpotter_; }
  const std::optional<VocabularyRescorer>& vocabularyRescorer() const noexcept { return vocabularyRescorer_; }
  const std::optional<ContextBiasingConstants::VocabSizeConfig>& vocabSizeConfig() const noexcept {
    return vocabSizeConfig_;
  }

  // ---- the window pipeline -----------------------------------------------------------------

  struct InferenceResult {
    TdtHypothesis hypothesis;
    std::int64_t encoderSequenceLength = 0;
  };

  ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState);
  // One window (callers pass exactly 240000 samples, zeros included): preprocessor, encoder and
  // the decoder chosen by model version.
  InferenceResult executeMLInferenceWithTimings(const std::vector<float>& samples, std::optional<std::int64_t> originalLength,
                                                std::optional<std::int64_t> actualAudioFrames,
                                                TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
                                                bool isLastChunk, std::int64_t globalFrameOffset);
  // The same window from `samples` followed by zeros up to `windowLength`, without an
  // intermediate padded copy: the samples go straight into the manager's audio input array.
  InferenceResult executeMLInferenceWithTimings(std::span<const float> samples, std::int64_t windowLength,
                                                std::optional<std::int64_t> originalLength,
                                                std::optional<std::int64_t> actualAudioFrames,
                                                TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
                                                bool isLastChunk, std::int64_t globalFrameOffset);
  TdtHypothesis tdtDecodeWithTimings(const std::shared_ptr<platform::ml::MLMultiArray>& encoderOutput,
                                     std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                     std::span<const float> originalAudioSamples, TdtDecoderState& decoderState,
                                     std::int64_t contextFrameAdjustment, bool isLastChunk,
                                     std::int64_t globalFrameOffset);
  ASRResult processTranscriptionResult(const std::vector<std::int64_t>& tokenIds, const std::vector<std::int64_t>& timestamps,
                                       const std::vector<float>& confidences, const std::vector<std::int64_t>& tokenDurations,
                                       std::int64_t encoderSequenceLength, const std::vector<float>& audioSamples,
                                       double processingTime, const std::vector<TokenTiming>& tokenTimings = {}) const;
  std::vector<TokenTiming> createTokenTimings(const std::vector<std::int64_t>& tokenIds,
                                              const std::vector<std::int64_t>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<std::int64_t>& tokenDurations) const;
  float calculateConfidence(double duration, std::int64_t tokenCount, bool isEmpty,
                            const std::vector<float>& tokenConfidences) const;
  std::pair<std::string, std::vector<TokenTiming>> convertTokensWithExistingTimings(
      const std::vector<std::int64_t>& tokenIds, const std::vector<TokenTiming>& timings) const;

  // ---- model inputs ------------------------------------------------------------------------

  // "audio_signal" [1, n] float32 from the shared array cache, "audio_length" [1] int32.
  std::shared_ptr<platform::ml::MLFeatureProvider> preparePreprocessorInput(
      const std::vector<float>& samples, std::optional<std::int64_t> actualLength = std::nullopt) const;
  // "targets" [1, 1] = 0, "target_length" [1] = 1, "h_in", "c_in".
  static std::shared_ptr<platform::ml::MLFeatureProvider> prepareDecoderInput(
      const std::shared_ptr<platform::ml::MLMultiArray>& hiddenState,
      const std::shared_ptr<platform::ml::MLMultiArray>& cellState);
  static std::shared_ptr<platform::ml::MLFeatureProvider> prepareEncoderInput(
      const platform::ml::MLModel& encoder, const std::shared_ptr<platform::ml::MLFeatureProvider>& preprocessorOutput,
      const std::shared_ptr<platform::ml::MLFeatureProvider>& originalInput);
  static std::shared_ptr<platform::ml::MLMultiArray> extractFeatureValue(const platform::ml::MLFeatureProvider& provider,
                                                                         const std::string& key,
                                                                         const std::string& errorMessage);
  static std::shared_ptr<platform::ml::MLFeatureProvider> createFeatureProvider(
      const std::vector<std::pair<std::string, std::shared_ptr<platform::ml::MLMultiArray>>>& features);
  static std::shared_ptr<platform::ml::MLMultiArray> createScalarArray(std::int64_t value,
                                                                       const platform::ml::Shape& shape,
                                                                       platform::ml::MLMultiArrayDataType dataType);
  // Samples followed by zeros up to `targetLength`; never truncates.
  static std::vector<float> padAudioIfNeeded(std::vector<float> samples, std::int64_t targetLength);
  // Every "▁" (U+2581) replaced by a space.
  static std::string normalizedTimingToken(std::string token);

  const ASRConfig& config() const noexcept { return config_; }
  const std::optional<AsrModels>& asrModels() const noexcept { return asrModels_; }
  const std::map<std::int64_t, std::string>& vocabulary() const noexcept { return vocabulary_; }
  ProgressEmitter& progressEmitter() noexcept { return progressEmitter_; }

 private:
  using Clock = std::chrono::steady_clock;

  // The preprocessor input over the manager's own audio array: taken from the shared cache
  // once and refilled for every window, so a window touches no fresh memory.
  std::shared_ptr<platform::ml::MLFeatureProvider> windowInput(std::span<const float> samples, std::int64_t windowLength,
                                                               std::int64_t audioLength);
  // Arrays over one window; the chunked path of long recordings.
  ASRResult transcribeLongAudio(const std::vector<float>& samples, Clock::time_point startTime);
  // Runs `work`; when it fails, runs `onFailure` (if given), ends the progress session of a long
  // recording with the error and passes the error on to the caller.
  ASRResult endingSessionOnFailure(bool isLong, const std::function<ASRResult()>& work,
                                   const std::function<void()>& onFailure = {});
  const platform::ml::MLPredictionOptions& predictionOptions();
  std::shared_ptr<platform::ml::MLFeatureProvider> predict(const platform::ml::MLModel& model,
                                                           const platform::ml::MLFeatureProvider& input);

  AppLogger logger_{"ASR"};
  ASRConfig config_;
  AudioConverter audioConverter_;
  std::shared_ptr<platform::ml::MLModel> preprocessorModel_;
  std::shared_ptr<platform::ml::MLModel> encoderModel_;
  std::shared_ptr<platform::ml::MLModel> decoderModel_;
  std::shared_ptr<platform::ml::MLModel> jointModel_;
  std::optional<AsrModels> asrModels_;
  ProgressEmitter progressEmitter_;
  std::map<std::int64_t, std::string> vocabulary_;
  TdtDecoderState microphoneDecoderState_;
  TdtDecoderState systemDecoderState_;
  // Vocabulary boosting: all four present while it is on, all absent otherwise.
  std::optional<CustomVocabularyContext> customVocabulary_;
  std::optional<CtcKeywordSpotter> ctcSpotter_;
  std::optional<VocabularyRescorer> vocabularyRescorer_;
  std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig_;
  std::optional<platform::ml::MLPredictionOptions> predictionOptions_;
  std::shared_ptr<platform::ml::MLMultiArray> audioInput_;
  // The initialiser's background job (cache pre-warm, first progress session); declared last so
  // it is joined before anything it touches goes away.
  std::jthread warmUp_;
};

}  // namespace tessaro
