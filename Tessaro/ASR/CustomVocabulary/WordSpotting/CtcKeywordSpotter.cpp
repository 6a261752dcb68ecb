/*
 * Spots vocabulary terms in audio: a mel model and an encoder turn samples into a matrix of
 * log-probabilities per frame, and each term's tokens are then searched in that matrix. Audio that
 * fits one model input is computed in one pass; longer audio is cut into overlapping windows whose
 * matrices are joined. Each pass pads the samples to the fixed input size, runs the two models in
 * sequence, converts the output to log-probabilities and cuts off the frames that cover padding.
 * The frame duration is derived last, from the frames that remain, and turns spotted frames into
 * seconds.
 */
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "Platform/DSP/Half.hpp"
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/AsrModels.hpp"
#include "Tessaro/ASR/MLArrayCache.hpp"

namespace tessaro {

using platform::ml::MLFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr const char* melFeaturesName = "melspectrogram_features";
constexpr const char* melLengthName = "mel_length";

std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
  auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  array->setValue(0, static_cast<double>(value));
  return array;
}

// A missing feature gives null instead of throwing, so callers can try another output or raise
// their own error.
std::shared_ptr<MLMultiArray> arrayFeature(const MLFeatureProvider& provider, const std::string& name) {
  const auto value = provider.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

// Element 0 of a model's length output, truncated as a whole number; none for an empty array.
// A value that is no number or lies beyond the integer range is a broken model, not a length.
std::optional<std::int64_t> firstElementAsInteger(const MLMultiArray& array) {
  if (array.count() < 1) return std::nullopt;
  const double value = array.value(std::int64_t{0});
  // The bound lies just under 2^63 (about 9.22e18), so the cast below cannot overflow.
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) {
    throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
  }
  return static_cast<std::int64_t>(value);
}

// Reads element `offset` (in elements from the data pointer) of any array type as a float.
template <typename Element>
float elementAt(const Element* data, std::int64_t offset) {
  // Half floats are held as raw 16-bit patterns, so a plain cast would give the pattern's integer
  // value: 0x3C00 means 1.0, not 15360.
  if constexpr (std::is_same_v<Element, std::uint16_t>) {
    return platform::dsp::halfToFloat(data[offset]);
  } else {
    return static_cast<float>(data[offset]);
  }
}

// Calls `visit(const Element* data)` with the array's memory typed by its data type.
template <typename Visit>
void withTypedData(const MLMultiArray& array, Visit&& visit) {
  // `visit` is compiled once for each element type, which keeps the type switch out of the
  // per-element loops. A data type without a case here would leave `visit` uncalled.
  switch (array.dataType()) {
    case MLMultiArrayDataType::float16: visit(array.data<std::uint16_t>()); break;
    case MLMultiArrayDataType::float32: visit(array.data<float>()); break;
    case MLMultiArrayDataType::float64: visit(array.data<double>()); break;
    case MLMultiArrayDataType::int32: visit(array.data<std::int32_t>()); break;
  }
}

// Subtracting the maximum first makes the largest exponent 0, so `exp` cannot overflow as it would
// for raw values above about 88, and the sum is at least 1. {4, 0} at temperature 2 becomes {2,
// 0}; the sum is 1 + e^-2 = 1.135, its log 0.127, and the row ends as {-0.127, -2.127}. The
// temperature divides and so must not be 0.
void logSoftmaxInPlace(std::vector<float>& row, float temperature) {
  if (row.empty()) return;
  if (temperature != 1.0f) {
    for (float& value : row) value /= temperature;
  }
  const float maximum = *std::max_element(row.begin(), row.end());
  float sum = 0;
  for (const float value : row) sum += std::exp(value - maximum);
  const float logSum = std::log(sum);
  for (float& value : row) value = (value - maximum) - logSum;
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, std::int64_t blankId)
    : models_(std::move(models)), blankId_(blankId) {}

platform::ml::MLPredictionOptions CtcKeywordSpotter::predictionOptions() { return AsrModels::optimizedPredictionOptions(); }

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  // The models run once per call; each term's search reads this same matrix.
  CtcLogProbResult matrix = computeLogProbs(audioSamples);
  SpotKeywordsResult result;
  if (matrix.logProbs.empty()) return result;
  CtcDPAlgorithm::Workspace workspace;  // shared by every term's search
  for (const CustomVocabularyTerm& term : customVocabulary.terms) {
    // Length is counted in graphemes, so an accented letter counts as one however it is encoded.
    if (static_cast<std::int64_t>(platform::text::graphemeCount(term.text)) < customVocabulary.minTermLength) continue;
    // `tokenIds` is used only when `ctcTokenIds` is absent. A `ctcTokenIds` that is present but
    // empty skips the term without falling back.
    const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!tokens || tokens->empty()) continue;
    // The floor depends on the term's token count, so it is worked out per term and not once for
    // the call.
    const float floor =
        ContextBiasingConstants::minimumSpotterScore(minScore, static_cast<std::int64_t>(tokens->size()));
    for (const auto& spot : CtcDPAlgorithm::ctcWordSpotMultiple(matrix.logProbs, *tokens, floor, true, workspace)) {
      // The spot's start is the frame of the last token, so the times mark the end of the keyword,
      // not its first sound. At 0.04 s per frame, frames 25 to 26 become 1.00 to 1.04 s.
      result.detections.push_back({term, spot.score, matrix.totalFrames, spot.startFrame, spot.endFrame,
                                   static_cast<double>(spot.startFrame) * matrix.frameDuration,
                                   static_cast<double>(spot.endFrame) * matrix.frameDuration});
    }
  }
  // Moved out only after the loop, because the searches read the matrix until then.
  result.logProbs = std::move(matrix.logProbs);
  result.frameDuration = matrix.frameDuration;
  result.totalFrames = matrix.totalFrames;
  return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbs(std::span<const float> audioSamples) const {
  if (audioSamples.empty()) return {};
  // Audio of exactly `maxModelSamples` still fits one pass, so the chunked path gets longer audio
  // only and its first window is always full.
  if (static_cast<std::int64_t>(audioSamples.size()) <= maxModelSamples) return computeWithStagedModels(audioSamples);
  return computeLogProbsChunked(audioSamples);
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(std::span<const float> audioSamples) const {
  const auto total = static_cast<std::int64_t>(audioSamples.size());
  // Each window starts `chunkOverlapSamples` before the previous one ends. As an illustration, a
  // window of 10, an overlap of 2 and 25 samples give a stride of 8 and the windows 0-10, 8-18 and
  // 16-25.
  constexpr std::int64_t stride = maxModelSamples - chunkOverlapSamples;
  CtcLogProbs merged;
  double frameDuration = 0;
  std::int64_t overlapFrames = 0;
  for (std::int64_t start = 0, window = 0; start < total; start += stride, ++window) {
    const std::int64_t end = std::min(total, start + maxModelSamples);
    CtcLogProbResult part = computeWithStagedModels(
        audioSamples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    if (window == 0) {
      // The first window sets the frame duration for the whole matrix. Without one there is
      // no matrix, but the later windows still run: any failure of theirs is the call's.
      if (part.frameDuration > 0) {
        frameDuration = part.frameDuration;
        const double overlap = (static_cast<double>(chunkOverlapSamples) / sampleRate) / frameDuration;
        // Rounded down to whole frames: 1 s of overlap at 0.3 s per frame is 3 frames. The cap
        // keeps the cast in range when the frame duration is tiny.
        overlapFrames = static_cast<std::int64_t>(std::min(overlap, 1e15));
        merged = std::move(part.logProbs);
      }
    } else if (frameDuration > 0 && !part.logProbs.empty()) {
      // The last frames joined so far and the window's first frames cover the same audio.
      const auto shared = std::min<std::int64_t>(static_cast<std::int64_t>(merged.size()), overlapFrames);
      // Limited by both sides so that neither matrix is read out of bounds. With 100 joined
      // frames, an overlap of 25 and a window of 100, `base` is 75: joined frames 75 to 99 are
      // averaged with window frames 0 to 24, and the other 75 are appended, giving 175.
      const auto averaged = std::min<std::int64_t>(static_cast<std::int64_t>(part.logProbs.size()), shared);
      const std::size_t base = merged.size() - static_cast<std::size_t>(averaged);
      for (std::size_t j = 0; j < static_cast<std::size_t>(averaged); ++j) {
        std::vector<float>& into = merged[base + j];
        const std::vector<float>& from = part.logProbs[j];
        const std::size_t columns = std::min(into.size(), from.size());
        // Averages logarithms, not probabilities: -2 and -4 give -3. An averaged row therefore
        // need not sum to exactly 1 as probabilities.
        for (std::size_t v = 0; v < columns; ++v) into[v] = (into[v] + from[v]) * 0.5f;
      }
      std::move(part.logProbs.begin() + averaged, part.logProbs.end(), std::back_inserter(merged));
    }
    // Stops once a window has reached the end of the audio. In the illustration above, start 16 +
    // 10 covers 25; without the break a further window from 24 would run on audio already covered.
    if (start + maxModelSamples >= total) break;
  }
  if (frameDuration == 0) return {};
  CtcLogProbResult result;
  result.totalFrames = static_cast<std::int64_t>(merged.size());
  result.logProbs = std::move(merged);
  result.frameDuration = frameDuration;
  result.audioSamplesUsed = total;
  return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(std::span<const float> audioSamples) const {
  // `valid` counts the real samples; the array itself always has the full model size, with the
  // rest as padding.
  const auto [audio, valid] = prepareAudioArray(audioSamples);
  const auto melOutput = compatPrediction(*models_.melSpectrogram, *makeAudioFeatureProvider(audio, valid), predictionOptions());
  const auto mel = arrayFeature(*melOutput, melFeaturesName);
  if (!mel) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

  // The reported length comes first, then the last dimension. It stays unset when the model
  // reports an empty array, and `makeEncoderInput` then falls back to the last dimension.
  std::optional<std::int64_t> melLength;
  if (const auto lengthOutput = arrayFeature(*melOutput, melLengthName)) {
    melLength = firstElementAsInteger(*lengthOutput);
  } else if (!mel->shape().empty()) {
    melLength = mel->shape().back();
  }
  // A four-dimensional front end carries its frame count in dimension 2, whatever it reports.
  if (mel->shape().size() == 4) melLength = mel->shape()[2];

  const auto encoderOutput = compatPrediction(*models_.encoder, *makeEncoderInput(mel, melLength), predictionOptions());
  CtcLogProbs logProbs;
  // The raw output is preferred because temperature can only be applied before normalising. The
  // other output is read as probabilities and only needs the logarithm.
  if (const auto raw = arrayFeature(*encoderOutput, "ctc_head_raw_output")) {
    logProbs = makeLogProbs(*raw, temperature, blankBias);
  } else if (const auto probabilities = arrayFeature(*encoderOutput, "ctc_head_output")) {
    logProbs = makeLogProbs(*probabilities, temperature, blankBias, true);
  } else {
    throw ASRError::processingFailed(
        "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
  }
  // Must come before the frame duration is computed, which divides the real samples by the frames
  // kept.
  logProbs = trimLogProbs(std::move(logProbs), valid);

  CtcLogProbResult result;
  result.totalFrames = static_cast<std::int64_t>(logProbs.size());
  // Spreads the real samples evenly over the kept frames, so the last frame ends exactly where the
  // audio does: 250 samples in 3 frames make 83.3 samples per frame. With no frames it is 0, which
  // the chunked path takes as "no matrix".
  result.frameDuration = logProbs.empty() ? 0.0
                                          : static_cast<double>(valid) / static_cast<double>(logProbs.size()) /
                                                static_cast<double>(sampleRate);
  result.logProbs = std::move(logProbs);
  result.audioSamplesUsed = valid;
  return result;
}

std::pair<std::shared_ptr<MLMultiArray>, std::int64_t> CtcKeywordSpotter::prepareAudioArray(
    std::span<const float> audioSamples) const {
  const std::int64_t valid = std::min<std::int64_t>(static_cast<std::int64_t>(audioSamples.size()), maxModelSamples);
  std::size_t dimensions = 1;
  auto dataType = MLMultiArrayDataType::float32;
  const auto& inputs = models_.melSpectrogram->modelDescription().inputDescriptionsByName;
  // The model's own description decides the rank and element type. Without one for "audio", or
  // with a type other than float16, a flat float32 array is built.
  if (const auto found = inputs.find("audio"); found != inputs.end() && found->second.multiArrayConstraint) {
    dimensions = found->second.multiArrayConstraint->shape.size();
    if (found->second.multiArrayConstraint->dataType == MLMultiArrayDataType::float16) {
      dataType = MLMultiArrayDataType::float16;
    }
  }
  const platform::ml::Shape shape =
      dimensions == 2 ? platform::ml::Shape{1, maxModelSamples} : platform::ml::Shape{maxModelSamples};
  // A new array is zero-filled, so the positions after the valid samples read as silence.
  auto array = MLMultiArray::make(shape, dataType);
  const auto count = static_cast<std::size_t>(valid);
  if (dataType == MLMultiArrayDataType::float16) {
    // Both shapes are filled as one run of samples from the data pointer, since {1, N} only adds a
    // leading dimension of 1.
    platform::dsp::floatToHalf(audioSamples.data(), array->data<std::uint16_t>(), count);
  } else if (count > 0) {
    std::memcpy(array->data<float>(), audioSamples.data(), count * sizeof(float));
  }
  return {std::move(array), valid};
}

// `length` is the number of real samples, not the padded size of `array`.
std::shared_ptr<MLFeatureProvider> CtcKeywordSpotter::makeAudioFeatureProvider(const std::shared_ptr<MLMultiArray>& array,
                                                                              std::int64_t length) {
  return std::make_shared<platform::ml::MLDictionaryFeatureProvider>(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"audio", array}, {"audio_length", int32Scalar(length)}});
}

std::shared_ptr<MLFeatureProvider> CtcKeywordSpotter::makeEncoderInput(const std::shared_ptr<MLMultiArray>& melFeatures,
                                                                      std::optional<std::int64_t> melLength) {
  // Applies when no length could be read from the mel model. A length below 1 is refused before
  // the encoder runs.
  const std::int64_t length =
      melLength.value_or(melFeatures->shape().empty() ? std::int64_t{0} : melFeatures->shape().back());
  if (length < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
  std::map<std::string, std::shared_ptr<MLMultiArray>> features{{melFeaturesName, melFeatures},
                                                               {melLengthName, int32Scalar(length)}};
  // A constant 1.0 that goes with every encoder call and does not depend on the audio.
  auto one = MLMultiArray::make({1, 1, 1, 1}, MLMultiArrayDataType::float16);
  one->setValue(0, 1.0);
  features.emplace("input_1", std::move(one));
  return std::make_shared<platform::ml::MLDictionaryFeatureProvider>(features);
}

CtcLogProbs CtcKeywordSpotter::makeLogProbs(const MLMultiArray& ctcOutput, float temperature, float blankBias,
                                            bool fromProbabilities) const {
  const auto& shape = ctcOutput.shape();
  const auto& strides = ctcOutput.strides();
  std::int64_t frames = 0, columns = 0, frameStride = 0, columnStride = 0;
  // Rank 3 is read as [0, frame, column] and rank 4 as [0, column, 0, frame]; the remaining
  // dimensions are read at index 0 only.
  if (shape.size() == 3) {
    frames = shape[1], columns = shape[2], frameStride = strides[1], columnStride = strides[2];
  } else if (shape.size() == 4) {
    columns = shape[1], frames = shape[3], columnStride = strides[1], frameStride = strides[3];
  } else {
    throw ASRError::processingFailed("Unexpected CTC output rank: " + platform::ml::describe(shape));
  }
  // An array with an empty leading dimension has no element [0, ...] to read.
  if (frames <= 0 || columns <= 0 || ctcOutput.count() == 0) return {};

  CtcLogProbs logProbs(static_cast<std::size_t>(frames));
  withTypedData(ctcOutput, [&](const auto* data) {
    for (std::int64_t t = 0; t < frames; ++t) {
      std::vector<float>& row = logProbs[static_cast<std::size_t>(t)];
      row.resize(static_cast<std::size_t>(columns));
      // Positions come from the strides, not from the shape, so rows with padding between them are
      // read correctly. With a frame stride of 16 and a column stride of 1, frame 2 and column 3
      // is element 35.
      const std::int64_t base = t * frameStride;
      for (std::int64_t v = 0; v < columns; ++v) row[static_cast<std::size_t>(v)] = elementAt(data, base + v * columnStride);
      if (fromProbabilities) {
        // A probability of 0 would give negative infinity, so it is raised to the smallest normal
        // float, whose log is about -87.3. Temperature has no effect on this path.
        for (float& value : row) value = std::log(std::max(value, FLT_MIN));
      } else {
        logSoftmaxInPlace(row, temperature);
      }
      // Applied after normalising, so a positive bias lowers the blank alone and leaves the other
      // columns as they are. The range check keeps a blank id outside the row from being used as
      // an index.
      if (blankBias != 0 && blankId_ >= 0 && blankId_ < columns) row[static_cast<std::size_t>(blankId_)] -= blankBias;
    }
  });
  return logProbs;
}

// Assumes the frames divide the full padded input evenly. For a window of 1000 samples and 10
// frames, 250 real samples at 100 per frame give 2.5, rounded up to 3 so that a partly filled
// frame is kept.
CtcLogProbs CtcKeywordSpotter::trimLogProbs(CtcLogProbs logProbs, std::int64_t audioSampleCount) {
  const auto frames = static_cast<std::int64_t>(logProbs.size());
  if (frames == 0 || audioSampleCount >= maxModelSamples) return logProbs;
  const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(frames);
  const auto validFrames = static_cast<std::int64_t>(std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame));
  // The upper limit keeps `resize` from adding empty rows, and the lower one keeps at least one
  // frame of a matrix that had any.
  logProbs.resize(static_cast<std::size_t>(std::max<std::int64_t>(1, std::min(frames, validFrames))));
  return logProbs;
}

// Works on a copy with the same routine as the matrix rows, so both give equal results for equal
// input; empty input gives an empty row.
std::vector<float> CtcKeywordSpotter::logSoftmax(std::span<const float> values, float temperature) {
  std::vector<float> row(values.begin(), values.end());
  logSoftmaxInPlace(row, temperature);
  return row;
}

}  // namespace tessaro
