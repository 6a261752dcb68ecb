/*
 * Greedy transducer decoding of one encoder output, frame by frame. decodeWithEOU copies a frame
 * into a packed column and calls runStep on it, which feeds the last token and LSTM state to the
 * prediction network and its output, with the frame, to the joint network. A real token is
 * recorded and its new state committed, which changes the input of the next step; a blank moves on
 * to the next frame, and the end-of-utterance token ends the call. State lives in the instance
 * between calls, so a new stream needs resetState first.
 */
#include "Tessaro/ASR/Streaming/RnntDecoder.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/ModelOutputs.hpp"

namespace tessaro {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;

// Runs before an array's elements are read through a float pointer, which would misread any other
// element type.
void requireFloat32(const MLMultiArray& array, const std::string& what) {
  if (array.dataType() != f32) {
    throw ASRError::processingFailed(what + " has type " + std::string(platform::ml::dataTypeName(array.dataType())) +
                                     ", expected float32");
  }
}

// A new [1, count, 1] array holding source[first + i * stride] for i < count; the caller has
// checked that every index lies within the source's shape.
std::shared_ptr<MLMultiArray> gatherColumn(const MLMultiArray& source, std::int64_t first, std::int64_t stride,
                                           std::int64_t count) {
  auto column = MLMultiArray::make({1, count, 1}, f32);
  const float* from = source.data<float>() + first;
  float* to = column->data<float>();
  // Strides count elements. In a packed [1, 512, 10] array frame 3 starts at element 3 and
  // continues at 13, 23 and so on; the copy is contiguous whatever the source's strides.
  for (std::int64_t i = 0; i < count; ++i) to[i] = from[i * stride];
  return column;
}

std::shared_ptr<MLMultiArray> int32Scalar(platform::ml::Shape shape, std::int32_t value) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
  array->data<std::int32_t>()[0] = value;
  return array;
}

// The next LSTM state from the prediction network: it must hold layers x hidden values, or the
// following step would hand the network a state of the wrong size.
std::shared_ptr<MLMultiArray> requireState(const MLFeatureProvider& prediction, const std::string& name, std::int64_t count) {
  // A missing output is reported by name before its size is looked at.
  auto state = ModelOutputs::requireArray(prediction, name, "Missing decoder output \"" + name + "\"");
  if (state->count() != count) {
    throw ASRError::processingFailed("Decoder output \"" + name + "\" holds " + std::to_string(state->count()) + " values, expected " +
                                     std::to_string(count));
  }
  return state;
}

void fillZeros(MLMultiArray& array) {
  const std::vector<float> zeros(static_cast<std::size_t>(array.count()), 0.0f);
  array.writeFloats(zeros.data());
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<platform::ml::MLModel> decoderModel,
                         std::shared_ptr<platform::ml::MLModel> jointModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      hState_(MLMultiArray::make({layers, 1, hiddenSize}, f32)),
      cState_(MLMultiArray::make({layers, 1, hiddenSize}, f32)) {
  // Needs both arrays in place, since it writes zeros through their pointers.
  resetState();
}

// Decoding does not call this by itself, not even after an end-of-utterance token: until the owner
// does, the next call continues from the committed state.
void RnntDecoder::resetState() {
  fillZeros(*hState_);
  fillZeros(*cState_);
  lastToken_ = blankId;
}

// Picks what the joint network gets from the prediction network. A single step, or an output that
// is not of rank 3, is handed on as it is, without a copy; from [1, H, S] with S of 2 or more, the
// last step is gathered into [1, H, 1].
std::shared_ptr<MLMultiArray> RnntDecoder::prepareDecoderStep(const MLFeatureProvider& prediction) const {
  auto output = ModelOutputs::requireArray(prediction, "decoder", "Missing decoder output \"decoder\"");
  // Also ensures that no dimension is zero when the gather below indexes the array.
  if (output->count() == 0) throw ASRError::processingFailed("Decoder output \"decoder\" has no step");
  if (output->shape().size() != 3 || output->shape()[2] < 2) return output;
  // Several steps: the joint network takes the last one.
  requireFloat32(*output, "Decoder output \"decoder\"");
  const auto& strides = output->strides();
  return gatherColumn(*output, (output->shape()[2] - 1) * strides[2], strides[1], output->shape()[1]);
}

RnntDecoder::Step RnntDecoder::runStep(const std::shared_ptr<MLMultiArray>& encoderStep) const {
  // The state arrays are passed by shared pointer, not copied, and one token is given per step,
  // hence a target length of 1.
  const MLDictionaryFeatureProvider decoderInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"targets", int32Scalar({1, 1}, lastToken_)},
      {"target_length", int32Scalar({1}, 1)},
      {"h_in", hState_},
      {"c_in", cState_},
  });
  const auto prediction = decoderModel_->prediction(decoderInput);
  const MLDictionaryFeatureProvider jointInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"encoder_step", encoderStep},
      {"decoder_step", prepareDecoderStep(*prediction)},
  });
  const auto joint = jointModel_->prediction(jointInput);
  const auto tokenArray = ModelOutputs::requireArray(*joint, "token_id", "Missing joint output \"token_id\"");
  const std::int64_t token = ModelOutputs::firstInteger(*tokenArray, "Joint output \"token_id\"");
  // Checked before narrowing: 4294968322, for example, would wrap to 1026 and pass for a blank.
  if (token < std::numeric_limits<std::int32_t>::min() || token > std::numeric_limits<std::int32_t>::max()) {
    throw ASRError::processingFailed("Joint output \"token_id\" " + std::to_string(token) + " is outside the 32-bit range");
  }
  Step step{static_cast<std::int32_t>(token), nullptr, nullptr};
  // The new state matters only for a token that will be committed, so a blank or end-of-utterance
  // step succeeds without looking at these outputs.
  if (step.token != blankId && step.token != eouId) {
    step.hOut = requireState(*prediction, "h_out", layers * hiddenSize);
    step.cOut = requireState(*prediction, "c_out", layers * hiddenSize);
  }
  return step;
}

DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, std::int64_t /*timeOffset*/,
                                        std::int64_t skipFrames, std::optional<std::int64_t> validOutLen) {
  if (skipFrames < 0) throw ASRError::processingFailed("skipFrames " + std::to_string(skipFrames) + " is negative");
  const auto& shape = encoderOutput.shape();
  // One batch of D x T values is what the frame reads below index; any other batch size (an
  // empty one above all) would send them past the array's elements.
  if (shape.size() != 3 || shape[0] != 1) {
    throw ASRError::processingFailed("Encoder output has shape " + platform::ml::describe(shape) + ", expected [1, D, T]");
  }
  requireFloat32(encoderOutput, "Encoder output");
  const std::int64_t features = shape[1];
  const std::int64_t frames = shape[2];
  // With 10 frames, a valid length of 7 and skipFrames 2, frames 2 to 6 are decoded. A valid
  // length of zero or less leaves nothing to decode.
  const std::int64_t limit = validOutLen ? std::min(frames, *validOutLen) : frames;
  DecodeResult result;
  // Comes before the feature check, so an output with no frames to decode gives an empty result
  // and no error.
  if (skipFrames >= limit) return result;
  if (features < 1) throw ASRError::processingFailed("Encoder output has no features per frame");

  const auto& strides = encoderOutput.strides();
  for (std::int64_t t = skipFrames; t < limit; ++t) {
    // Copied once per frame and shared by its symbol steps.
    const auto encoderStep = gatherColumn(encoderOutput, t * strides[2], strides[1], features);
    // The cap bounds the work per frame when the joint network keeps answering tokens; after two,
    // decoding goes on with the next frame from the state reached.
    for (std::int64_t symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
      Step step = runStep(encoderStep);
      // The token itself is not added to the result, nothing is committed for it, and the
      // remaining frames of this output are left undecoded.
      if (step.token == eouId) {
        result.eouDetected = true;
        return result;
      }
      // Last token and state stay as they were, so the next frame is scored against the same
      // prediction input.
      if (step.token == blankId) break;
      result.tokenIds.push_back(step.token);
      // Token and state advance together: runStep has already checked both arrays, so a bad model
      // output throws before any of the three changes.
      lastToken_ = step.token;
      hState_ = std::move(step.hOut);
      cState_ = std::move(step.cOut);
    }
  }
  return result;
}

std::vector<std::int64_t> RnntDecoder::decode(const MLMultiArray& encoderOutput, std::int64_t timeOffset,
                                              std::int64_t skipFrames, std::optional<std::int64_t> validOutLen) {
  // Drops eouDetected, so callers of this form cannot tell an early stop from a fully decoded
  // output.
  return decodeWithEOU(encoderOutput, timeOffset, skipFrames, validOutLen).tokenIds;
}

}  // namespace tessaro
