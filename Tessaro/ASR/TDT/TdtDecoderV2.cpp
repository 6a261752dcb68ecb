/*
 * Runs the V3 search with another blank id. The id is put into a copy of the configuration at
 * construction, so the caller's configuration stays as it was, and every decoding call goes
 * through that copy.
 */
#include "Tessaro/ASR/TDT/TdtDecoderV2.hpp"

namespace tessaro {

namespace {

ASRConfig withBlank(const ASRConfig& config, std::int64_t blankId) {
  ASRConfig copy = config;
  copy.tdtConfig.blankId = blankId;
  return copy;
}

}  // namespace

TdtDecoderV2::TdtDecoderV2(const ASRConfig& config, std::int64_t blankId) : config(withBlank(config, blankId)) {}

TdtHypothesis TdtDecoderV2::decodeWithTimings(const std::shared_ptr<platform::ml::MLMultiArray>& encoderOutput,
                                              std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                              const platform::ml::MLModel& decoderModel,
                                              const platform::ml::MLModel& jointModel, TdtDecoderState& decoderState,
                                              std::int64_t contextFrameAdjustment, bool isLastChunk,
                                              std::int64_t globalFrameOffset) const {
  // A temporary decoder is enough, because what one call hands to the next travels in decoderState
  // and not in the decoder object.
  return TdtDecoderV3(config).decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, decoderModel,
                                                jointModel, decoderState, contextFrameAdjustment, isLastChunk,
                                                globalFrameOffset);
}

}  // namespace tessaro
