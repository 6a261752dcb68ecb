#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Tessaro/ASR/Streaming/DecodeResult.hpp"

namespace tessaro {

// Greedy decoder of the cache-aware streaming transducer: per encoder frame, up to two symbol
// steps of the prediction network (a one-layer LSTM over the last token) and the joint network
// (which answers the chosen token id). The LSTM state and the last token are committed only
// when a real token is emitted, and carry over from call to call, so consecutive calls decode
// one stream. The end-of-utterance token stops the call.
//
// Not synchronised: one caller at a time (its owner is a serialised object). Every model output
// is checked before it is read: a model that breaks its contract gives
// ASRError::processingFailed saying what, never an out-of-bounds read.
class RnntDecoder {
 public:
  static constexpr std::int32_t blankId = 1026;
  static constexpr std::int32_t eouId = 1024;
  static constexpr std::int64_t maxSymbolsPerStep = 2;
  static constexpr std::int64_t hiddenSize = 640;
  static constexpr std::int64_t layers = 1;

  RnntDecoder(std::shared_ptr<platform::ml::MLModel> decoderModel, std::shared_ptr<platform::ml::MLModel> jointModel);

  // Zero states (in place) and the blank as last token.
  void resetState();

  // Decodes frames skipFrames ... min(T, validOutLen) - 1 of an encoder output [1, D, T] of
  // 32-bit floats (any strides). `timeOffset` is accepted and not used. A negative skipFrames,
  // an output of rank below 3 or not float32, and model outputs missing or too small fail with
  // ASRError::processingFailed; the state committed for tokens before a failure stays.
  DecodeResult decodeWithEOU(const platform::ml::MLMultiArray& encoderOutput, std::int64_t timeOffset,
                             std::int64_t skipFrames, std::optional<std::int64_t> validOutLen);
  std::vector<std::int64_t> decode(const platform::ml::MLMultiArray& encoderOutput, std::int64_t timeOffset,
                                   std::int64_t skipFrames, std::optional<std::int64_t> validOutLen);

  // The committed state, for its owner's checks and tests.
  const platform::ml::MLMultiArray& hState() const noexcept { return *hState_; }
  const platform::ml::MLMultiArray& cState() const noexcept { return *cState_; }
  std::int32_t lastToken() const noexcept { return lastToken_; }

 private:
  struct Step {
    std::int32_t token;
    std::shared_ptr<platform::ml::MLMultiArray> hOut;
    std::shared_ptr<platform::ml::MLMultiArray> cOut;
  };

  // One symbol step from the committed state on `encoderStep`; nothing is committed here.
  Step runStep(const std::shared_ptr<platform::ml::MLMultiArray>& encoderStep) const;
  std::shared_ptr<platform::ml::MLMultiArray> prepareDecoderStep(const platform::ml::MLFeatureProvider& prediction) const;

  std::shared_ptr<platform::ml::MLModel> decoderModel_;
  std::shared_ptr<platform::ml::MLModel> jointModel_;
  std::shared_ptr<platform::ml::MLMultiArray> hState_;
  std::shared_ptr<platform::ml::MLMultiArray> cState_;
  std::int32_t lastToken_ = blankId;
};

}  // namespace tessaro
