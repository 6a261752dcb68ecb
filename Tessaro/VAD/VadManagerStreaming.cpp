// Streaming: one chunk at a time, at most one speech-start or speech-end event per chunk.
#include <cmath>

#include "Tessaro/VAD/SampleArithmetic.hpp"
#include "Tessaro/VAD/VadManager.hpp"

namespace tessaro {
namespace {

// Seconds rounded to `decimals` places, halves away from zero.
double roundedSeconds(std::int64_t sampleIndex, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(static_cast<double>(sampleIndex) / static_cast<double>(VadManager::sampleRate) * scale) / scale;
}

}  // namespace

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
  // Refused before the model runs, so a bad configuration costs nothing and advances nothing.
  static_cast<void>(config.minSilenceSamples());
  static_cast<void>(config.paddingSamples());
  VadResult result = processChunk(chunk, state.modelState);
  return streamingStateMachine(result.probability, static_cast<std::int64_t>(chunk.size()),
                               std::move(result.outputState), state, config, returnSeconds, timeResolution);
}

VadStreamResult VadManager::streamingStateMachine(float probability, std::int64_t chunkSampleCount, VadState modelState,
                                                  const VadStreamState& state, const VadSegmentationConfig& config,
                                                  bool returnSeconds, int timeResolution) const {
  const std::int64_t minSilence = config.minSilenceSamples();
  const std::int64_t pad = config.paddingSamples();
  const float upper = config.upperThreshold(config_.defaultThreshold);
  const float lower = config.effectiveNegativeThreshold(upper);
  const std::int64_t end = saturatingAdd(state.processedSamples, chunkSampleCount);

  VadStreamResult result{state, std::nullopt, probability};
  result.state.modelState = std::move(modelState);
  result.state.processedSamples = end;
  auto emit = [&](VadStreamEvent::Kind kind, std::int64_t sampleIndex) {
    std::optional<double> time;
    if (returnSeconds) time = roundedSeconds(sampleIndex, timeResolution);
    result.event = VadStreamEvent{kind, sampleIndex, time};
  };

  // A NaN probability passes neither test below: nothing changes.
  if (probability >= upper) {
    if (!state.triggered) {
      // The chunk's first sample, moved back by the padding.
      emit(VadStreamEvent::Kind::speechStart,
           std::max<std::int64_t>(0, saturatingSubtract(saturatingSubtract(end, pad), chunkSampleCount)));
      result.state.triggered = true;
    }
    result.state.tempEndSample.reset();
  } else if (probability < lower && state.triggered) {
    const std::int64_t pendingEnd = state.tempEndSample.value_or(end);
    if (saturatingSubtract(end, pendingEnd) >= minSilence) {
      emit(VadStreamEvent::Kind::speechEnd,
           std::max<std::int64_t>(0, saturatingSubtract(saturatingAdd(pendingEnd, pad), chunkSampleCount)));
      result.state.triggered = false;
      result.state.tempEndSample.reset();
    } else {
      result.state.tempEndSample = pendingEnd;
    }
  }
  return result;
}

}  // namespace tessaro
