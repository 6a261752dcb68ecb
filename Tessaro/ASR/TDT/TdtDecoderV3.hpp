#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Tessaro/ASR/ASRTypes.hpp"
#include "Tessaro/ASR/TDT/TdtHypothesis.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// Greedy token-and-duration transducer decoding of one model window with the prediction
// network (decoder model) and the joint network. One value serves one call at a time.
struct TdtDecoderV3 {
  // Tokens after which the next call recomputes the prediction network's output instead of
  // reusing the cached one; fixed whatever the model version.
  static constexpr std::int64_t boundaryTokens[] = {7883, 7952, 7948};

  explicit TdtDecoderV3(ASRConfig config);

  // Decodes frames [start, min(encoderSequenceLength, actualAudioFrames)) of the window,
  // carrying `decoderState` from the previous call and leaving it ready for the next. Every
  // failure is thrown (ASRError::processingFailed for malformed model outputs, model errors
  // unchanged) and leaves `decoderState`, recurrent array contents included, as it was.
  TdtHypothesis decodeWithTimings(const std::shared_ptr<platform::ml::MLMultiArray>& encoderOutput,
                                  std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                  const platform::ml::MLModel& decoderModel, const platform::ml::MLModel& jointModel,
                                  TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment, bool isLastChunk,
                                  std::int64_t globalFrameOffset) const;

  // Not finite -> 0; otherwise clamped to [0, 1].
  static float clampProbability(float probability) noexcept;
  // bins[index]; "Duration bin index out of range: <index>" otherwise.
  static std::int64_t mapDurationBin(std::int64_t index, const std::vector<std::int64_t>& bins);
  // Copies a [1, 640, 1] or [1, 1, 640] float32 projection (any strides inside its elements)
  // into the [1, 640, 1] float32 destination; the checks and texts of the joint's contract.
  static void populatePreparedDecoderProjection(const platform::ml::MLMultiArray& projection,
                                                platform::ml::MLMultiArray& destination);

  AppLogger logger{"TDT"};
  ASRConfig config;
};

// The dimensions joined by "x" ("1x640x1").
std::string shapeString(const platform::ml::MLMultiArray& array);

}  // namespace tessaro
