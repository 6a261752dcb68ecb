/*
 * Turns audio samples into text with token timings and a confidence. Input that fits the window
 * goes through one inference call, whose token ids, frames, confidences and durations travel as
 * parallel lists into the result assembly; longer input is handed to the long-audio path instead.
 * The models must be loaded before a transcription starts, otherwise it throws. The decoder state
 * belongs to the caller and is passed down by reference, while the assembly methods are const and
 * depend on the vocabulary and the configuration.
 */
#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/AsrManager.hpp"
#include "Tessaro/ASR/ModelOutputs.hpp"
#include "Tessaro/Shared/ASRConstants.hpp"

// The window pipeline of the recognition manager: the length rules of the single 240000-sample
// window, one window's preprocessor and encoder runs, the hand-over to the decoder, and the
// assembly of text, token timings and confidence.
namespace tessaro {

using platform::ml::MLFeatureProvider;
using platform::ml::MLMultiArray;

namespace {

constexpr const char* lowLineBlock = "\u2581";  // the vocabulary's word-start mark

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty: it would match at every position and the loop
  // would keep inserting.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string trim(const std::string& text, const char* characters) {
  const auto first = text.find_first_not_of(characters);
  // Text made up wholly of the given characters, or empty text, ends here; otherwise substr would
  // be called with npos as its start and throw.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::string sortedJoined(const std::set<std::string>& names) {
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;  // std::set is sorted
  return joined;
}

}  // namespace

// Checks availability first, then the minimum length, and starts the clock after both. Audio
// longer than the window leaves through the long-audio path, which does not receive the caller's
// decoder state. For shorter audio that state goes to the decoder directly, without a copy to
// restore if a step throws.
ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState) {
  if (!isAvailable()) throw ASRError::notInitialized();
  const auto n = static_cast<std::int64_t>(samples.size());
  if (n < minimumSamples) throw ASRError::invalidAudioData();
  const auto startTime = Clock::now();
  if (n > windowSamples) return transcribeLongAudio(samples, startTime);

  // The valid length ends on a frame boundary when that still fits the window.
  const std::int64_t aligned = (n + samplesPerFrame - 1) / samplesPerFrame * samplesPerFrame;
  // Rounding up counts a partly filled last frame as a whole one. With frames of 100 samples, for
  // illustration, 250 samples become (250 + 99) / 100 * 100 = 300. A length already on a boundary
  // stays as it is, and so does one whose rounded value would exceed the window.
  const std::int64_t validLength = aligned > n && aligned <= windowSamples ? aligned : n;
  // The zeros that complete the window are written straight into the model input.
  auto [hypothesis, encoderSequenceLength] =
      executeMLInferenceWithTimings(std::span<const float>(samples), windowSamples, validLength, std::nullopt,
                                    decoderState, 0, false, 0);
  // The measured time covers inference and decoding, but neither the assembly of the result nor
  // the vocabulary rescoring below.
  const double processingTime = std::chrono::duration<double>(Clock::now() - startTime).count();
  ASRResult result = processTranscriptionResult(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                                hypothesis.tokenDurations, encoderSequenceLength, samples, processingTime);
  return vocabBoostingEnabled() ? applyVocabularyRescoring(result, samples) : result;
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(
    const std::vector<float>& samples, std::optional<std::int64_t> originalLength,
    std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
    bool isLastChunk, std::int64_t globalFrameOffset) {
  // The vector's own size becomes the window length here, so any padding must already be in it;
  // originalLength then tells how much of it is real audio.
  return executeMLInferenceWithTimings(std::span<const float>(samples), static_cast<std::int64_t>(samples.size()),
                                       originalLength, actualAudioFrames, decoderState, contextFrameAdjustment,
                                       isLastChunk, globalFrameOffset);
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(std::span<const float> samples,
                                                                      std::int64_t windowLength,
                                                  std::optional<std::int64_t> originalLength,
                                                  std::optional<std::int64_t> actualAudioFrames,
                                                  TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
                                                  bool isLastChunk, std::int64_t globalFrameOffset) {
  // Without an original length the whole window counts as audio, padding included.
  const std::int64_t audioLength = originalLength.value_or(windowLength);
  const auto input = windowInput(samples, windowLength, audioLength);
  if (!preprocessorModel_ || !encoderModel_) throw ASRError::notInitialized();
  const auto preprocessorOutput = predict(*preprocessorModel_, *input);
  // The original input is passed along because the encoder may require a feature that the
  // preprocessor does not output.
  const auto encoderInput = prepareEncoderInput(*encoderModel_, preprocessorOutput, input);
  const auto encoderOutput = predict(*encoderModel_, *encoderInput);
  const auto encoder = extractFeatureValue(*encoderOutput, "encoder", "Invalid encoder output");
  const auto lengths = extractFeatureValue(*encoderOutput, "encoder_length", "Invalid encoder output length");
  const std::int64_t encoderSequenceLength = ModelOutputs::firstInteger(*lengths, "Encoder output encoder_length");
  // The frame count for the decoder comes from the caller or is computed from the audio length.
  // The length reported by the encoder is passed beside it and returned, but does not replace it.
  const std::int64_t validFrames = actualAudioFrames.value_or(ASRConstants::calculateEncoderFrames(audioLength));
  return {tdtDecodeWithTimings(encoder, encoderSequenceLength, validFrames, samples, decoderState,
                               contextFrameAdjustment, isLastChunk, globalFrameOffset),
          encoderSequenceLength};
}

std::vector<float> AsrManager::padAudioIfNeeded(std::vector<float> samples, std::int64_t targetLength) {
  // Only ever lengthens: samples at or above the target length come back unchanged, never cut.
  if (static_cast<std::int64_t>(samples.size()) < targetLength) samples.resize(static_cast<std::size_t>(targetLength), 0.0f);
  return samples;
}

std::shared_ptr<MLFeatureProvider> AsrManager::prepareEncoderInput(const platform::ml::MLModel& encoder,
                                                                   const std::shared_ptr<MLFeatureProvider>& preprocessorOutput,
                                                                   const std::shared_ptr<MLFeatureProvider>& originalInput) {
  const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
  const auto available = preprocessorOutput->featureNames();
  if (std::all_of(inputs.begin(), inputs.end(), [&](const auto& entry) { return available.count(entry.first) > 0; })) {
    return preprocessorOutput;  // the common case: no copy
  }
  std::map<std::string, platform::ml::MLFeatureValue> features;
  for (const auto& [name, description] : inputs) {
    // The preprocessor's output takes precedence; the original input is asked only for names
    // missing there, so a name present in both keeps the preprocessor's value.
    auto value = preprocessorOutput->featureValue(name);
    if (!value) value = originalInput->featureValue(name);
    if (!value) {
      throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                       sortedJoined(available) + ", fallback inputs: " +
                                       sortedJoined(originalInput->featureNames()));
    }
    features.emplace(name, *value);
  }
  return std::make_shared<platform::ml::MLDictionaryFeatureProvider>(std::move(features));
}

std::shared_ptr<MLMultiArray> AsrManager::extractFeatureValue(const MLFeatureProvider& provider, const std::string& key,
                                                              const std::string& errorMessage) {
  return ModelOutputs::requireArray(provider, key, errorMessage);
}

ASRResult AsrManager::processTranscriptionResult(const std::vector<std::int64_t>& tokenIds,
                                                 const std::vector<std::int64_t>& timestamps,
                                                 const std::vector<float>& confidences,
                                                 const std::vector<std::int64_t>& tokenDurations, std::int64_t,
                                                 const std::vector<float>& audioSamples, double processingTime,
                                                 const std::vector<TokenTiming>& tokenTimings) const {
  // With no timings passed in, the carried list is empty and the timings are built from the frames
  // below. Otherwise the carried ones are used, already reduced to tokens that have text.
  auto [text, carried] = convertTokensWithExistingTimings(tokenIds, tokenTimings);
  ASRResult result;
  result.duration = static_cast<double>(audioSamples.size()) / static_cast<double>(config_.sampleRate);
  result.tokenTimings = tokenTimings.empty() ? createTokenTimings(tokenIds, timestamps, confidences, tokenDurations)
                                             : std::move(carried);
  // Must run before the text is moved into the result. Line breaks count as blank here, although
  // the conversion strips only spaces and tabs.
  const bool isEmpty = trim(text, " \t\n\r").empty();
  result.confidence =
      calculateConfidence(result.duration, static_cast<std::int64_t>(tokenIds.size()), isEmpty, confidences);
  result.text = std::move(text);
  result.processingTime = processingTime;
  return result;
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<std::int64_t>& tokenIds,
                                                        const std::vector<std::int64_t>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<std::int64_t>& tokenDurations) const {
  // Lists that do not match in length yield no timings instead of an error; the text is built
  // separately and is unaffected.
  if (tokenIds.empty() || timestamps.empty() || tokenIds.size() != timestamps.size() ||
      tokenIds.size() != confidences.size()) {
    return {};
  }
  const std::vector<std::int64_t> durations =
      tokenDurations.empty() ? std::vector<std::int64_t>(tokenIds.size(), 0) : tokenDurations;
  using Entry = std::tuple<std::int64_t, std::int64_t, float, std::int64_t>;  // id, frame, confidence, duration
  std::vector<Entry> entries;
  // A duration list shorter than the tokens cuts the timings to its length, which also keeps the
  // index in range.
  for (std::size_t i = 0; i < std::min(tokenIds.size(), durations.size()); ++i) {
    entries.emplace_back(tokenIds[i], timestamps[i], confidences[i], durations[i]);
  }
  // Each end time may depend on the following token, so the entries must be in frame order first.
  // The stable sort keeps tokens of the same frame in their decoded order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return std::get<1>(a) < std::get<1>(b); });

  std::vector<TokenTiming> timings;
  timings.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [id, frame, confidence, duration] = entries[i];
    const double start = static_cast<double>(frame) * frameDuration;
    double end = 0;
    // A token at frame 10 with duration 3 ends at frame 13, even if the next one starts earlier.
    // Without a positive duration it lasts until the next token, at least one frame: with the next
    // at 14 it ends at 14, with the next also at 10 it ends at 11. The last token then gets one
    // frame.
    if (!tokenDurations.empty() && duration > 0) {
      end = start + std::max(frameDuration, static_cast<double>(duration) * frameDuration);
    } else {
      end = start + frameDuration;
      if (i + 1 < entries.size()) end = std::max(end, static_cast<double>(std::get<1>(entries[i + 1])) * frameDuration);
    }
    end = std::max(end, start + 0.001);
    const auto piece = vocabulary_.find(id);
    // An id outside the vocabulary keeps its timing under a made-up name such as "token_99",
    // whereas the text conversion skips it.
    std::string token = piece == vocabulary_.end() ? "token_" + std::to_string(id) : piece->second;
    timings.push_back({normalizedTimingToken(std::move(token)), id, start, end, confidence});
  }
  return timings;
}

float AsrManager::calculateConfidence(double, std::int64_t tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
  if (isEmpty) return 0.1f;
  // Past this check the count equals the list's size and is at least one, so the division below
  // cannot be by zero.
  if (tokenConfidences.empty() || static_cast<std::int64_t>(tokenConfidences.size()) != tokenCount) {
    logger_.warning("Expected token confidences but got none - this should not happen");
    return 0.5f;
  }
  const float sum = std::accumulate(tokenConfidences.begin(), tokenConfidences.end(), 0.0f);
  const float mean = sum / static_cast<float>(tokenCount);
  // NaN has to be caught before the clamp, whose comparisons would turn it into 0.1. Ordinary
  // means are limited to 0.1 through 1: confidences 0.9 and 0.7 give 0.8.
  if (std::isnan(mean)) return 1.0f;
  return std::max(0.1f, std::min(mean, 1.0f));
}

std::pair<std::string, std::vector<TokenTiming>> AsrManager::convertTokensWithExistingTimings(
    const std::vector<std::int64_t>& tokenIds, const std::vector<TokenTiming>& timings) const {
  if (tokenIds.empty()) return {};
  std::string pieces;
  std::vector<TokenTiming> kept;
  for (std::size_t i = 0; i < tokenIds.size(); ++i) {
    const auto piece = vocabulary_.find(tokenIds[i]);
    // Unknown ids and empty pieces drop out of text and timings together. The index still counts
    // them, since the timings passed in run parallel to all token ids.
    if (piece == vocabulary_.end() || piece->second.empty()) continue;
    pieces += piece->second;
    if (i < timings.size()) {
      const TokenTiming& timing = timings[i];
      kept.push_back({normalizedTimingToken(piece->second), tokenIds[i], timing.startTime, timing.endTime, timing.confidence});
    }
  }
  // Marks are replaced after joining, so a word split over several pieces stays whole. The trim
  // then removes the space that the first word's mark leaves in front.
  return {trim(replaceAll(std::move(pieces), lowLineBlock, " "), " \t"), std::move(kept)};
}

// The token is not trimmed, so a leading space still shows where a word starts.
std::string AsrManager::normalizedTimingToken(std::string token) { return replaceAll(std::move(token), lowLineBlock, " "); }

}  // namespace tessaro
