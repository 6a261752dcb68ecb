#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "Tessaro/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyTerm.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"

namespace tessaro {

// Runs the CTC model pair (mel front end, encoder with CTC head) over 16 kHz mono audio, turns
// the head into per-frame log-probabilities over the CTC output columns, and searches them for
// every vocabulary term's tokens. Audio longer than one 15 s model window goes through in
// windows 2 s apart in overlap, whose shared frames are averaged.
//
// An immutable value: every call builds its own arrays, providers and prediction options and
// may run on any thread; copies share the two models. Calls block while the models run.
// Failures of the model stage are ASRError::processingFailed (the texts below) or the errors of
// the ML runtime, passed on unchanged.
class CtcKeywordSpotter {
 public:
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t maxModelSamples = 240000;     // one model window, 15 s
  static constexpr std::int64_t chunkOverlapSamples = 32000;  // overlap of consecutive windows, 2 s
  // Divisor of the CTC outputs before the log-softmax, and the amount taken off the blank after
  // it; at these values they leave the outputs unchanged.
  static constexpr float temperature = ContextBiasingConstants::ctcTemperature;
  static constexpr float blankBias = ContextBiasingConstants::blankBias;

  struct CtcLogProbResult {
    CtcLogProbs logProbs;              // one row per frame, one entry per CTC output column
    double frameDuration = 0;          // seconds of one frame
    std::int64_t totalFrames = 0;      // rows of logProbs
    std::int64_t audioSamplesUsed = 0; // input samples the frames cover
    bool operator==(const CtcLogProbResult&) const = default;
  };

  struct KeywordDetection {
    CustomVocabularyTerm term;
    float score = 0;               // mean log-probability per non-wildcard token; 0 is best
    std::int64_t totalFrames = 0;  // frames of the whole matrix
    std::int64_t startFrame = 0;   // the frame the keyword's last token was placed on
    std::int64_t endFrame = 0;     // startFrame + 1
    double startTime = 0;          // startFrame x frame duration, seconds
    double endTime = 0;
    bool operator==(const KeywordDetection&) const = default;
  };

  struct SpotKeywordsResult {
    std::vector<KeywordDetection> detections;  // by term in vocabulary order
    CtcLogProbs logProbs;
    double frameDuration = 0;
    std::int64_t totalFrames = 0;
  };

  // `blankId` is the CTC blank's output column (the recognition manager passes the size of the
  // models' vocabulary).
  CtcKeywordSpotter(CtcModels models, std::int64_t blankId);

  std::int64_t blankId() const noexcept { return blankId_; }

  // The matrix of the samples and the detections of every term long enough and with tokens
  // (ctcTokenIds, else tokenIds). Without `minScore` every keyword is held to
  // defaultMinSpotterScore; with it, keywords longer than the baseline token count are held to
  // less (see ContextBiasingConstants::minimumSpotterScore).
  SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore = std::nullopt) const;

  // The matrix alone: empty (frame duration 0) for no samples, without running a model.
  CtcLogProbResult computeLogProbs(std::span<const float> audioSamples) const;

  // ---- the model stage, one step per function (public so tests can reach each) -------------

  // Windows 208000 samples apart, run one after the other; the first failure ends the call.
  CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples) const;
  // One window of at most maxModelSamples samples through both models.
  CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples) const;
  // The "audio" input ([1, 240000] when the model declares two dimensions, else [240000];
  // Float16 when declared so, else Float32): the samples from position 0, zeros after them; and
  // the valid sample count.
  std::pair<std::shared_ptr<platform::ml::MLMultiArray>, std::int64_t> prepareAudioArray(
      std::span<const float> audioSamples) const;
  static std::shared_ptr<platform::ml::MLFeatureProvider> makeAudioFeatureProvider(
      const std::shared_ptr<platform::ml::MLMultiArray>& array, std::int64_t length);
  // "melspectrogram_features", "mel_length" (the given length, else the mel's last dimension)
  // and "input_1" = 1; a length below 1 fails with "Invalid mel_length for CTC encoder input".
  static std::shared_ptr<platform::ml::MLFeatureProvider> makeEncoderInput(
      const std::shared_ptr<platform::ml::MLMultiArray>& melFeatures, std::optional<std::int64_t> melLength);
  // Frames of a [1, T, V] or [1, V, 1, T] CTC output. Logits (`fromProbabilities` false) go
  // through the log-softmax; probabilities (the head after its softmax) through
  // ln(max(p, FLT_MIN)), which gives the same rows (a second log-softmax of probabilities would
  // flatten them to nearly uniform). The blank then loses `blankBias`.
  CtcLogProbs makeLogProbs(const platform::ml::MLMultiArray& ctcOutput, float temperature, float blankBias,
                           bool fromProbabilities = false) const;
  // The frames that cover `audioSampleCount` valid samples of a window (at least one).
  static CtcLogProbs trimLogProbs(CtcLogProbs logProbs, std::int64_t audioSampleCount);
  // (y - max) - ln(sum exp(y - max)), y = values / temperature, in 32-bit floats.
  static std::vector<float> logSoftmax(std::span<const float> values, float temperature);

  // Fresh options for every prediction: no output backings.
  static platform::ml::MLPredictionOptions predictionOptions();

 private:
  CtcModels models_;
  std::int64_t blankId_;
};

}  // namespace tessaro
