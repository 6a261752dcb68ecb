#pragma once

#include "Tessaro/ASR/TDT/TdtDecoderV3.hpp"

namespace tessaro {

// The decoder of every model version but v3: the same decoding with the model set's own blank
// id (its vocabulary size minus one) in place of the configured one.
struct TdtDecoderV2 {
  TdtDecoderV2(const ASRConfig& config, std::int64_t blankId);

  TdtHypothesis decodeWithTimings(const std::shared_ptr<platform::ml::MLMultiArray>& encoderOutput,
                                  std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                  const platform::ml::MLModel& decoderModel, const platform::ml::MLModel& jointModel,
                                  TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment, bool isLastChunk,
                                  std::int64_t globalFrameOffset) const;

  ASRConfig config;
};

}  // namespace tessaro
