/*
 * Stores one call's confirmed and tentative probabilities and looks up single values in them. Both
 * getters go through valueAt with their own vector and frame count, so they share the same bounds
 * rules.
 */
#include "Tessaro/Diarizer/Sortformer/SortformerChunkResult.hpp"

namespace tessaro {
namespace {

// A frame count that disagrees with the stored values never reads past them.
float valueAt(const std::vector<float>& values, std::int64_t frames, std::int64_t speaker, std::int64_t frame,
              std::int64_t numSpeakers) {
  // Passing this test also means numSpeakers is at least 1, so the division below cannot be by
  // zero.
  if (frame < 0 || frame >= frames || speaker < 0 || speaker >= numSpeakers) return 0.0f;
  // Checked in this order so that no product can overflow, whatever the caller passes.
  const auto stored = static_cast<std::int64_t>(values.size());
  // With 10 stored values and 4 speakers, frame 2 has only two: speaker 1 reads index 9, speaker 2
  // gives 0.
  if (frame > stored / numSpeakers || speaker >= stored - frame * numSpeakers) return 0.0f;
  return values[static_cast<std::size_t>(frame * numSpeakers + speaker)];
}

}  // namespace

// Takes over both vectors and keeps the frame counts as given, without comparing them with the
// vector sizes; valueAt copes with a mismatch.
SortformerChunkResult::SortformerChunkResult(std::int64_t startFrameValue, std::vector<float> speakerPredictionsValue,
                                             std::int64_t frameCountValue, std::vector<float> tentativePredictionsValue,
                                             std::int64_t tentativeFrameCountValue)
    : speakerPredictions(std::move(speakerPredictionsValue)),
      frameCount(frameCountValue),
      startFrame(startFrameValue),
      tentativePredictions(std::move(tentativePredictionsValue)),
      tentativeFrameCount(tentativeFrameCountValue) {}

float SortformerChunkResult::getSpeakerPrediction(std::int64_t speaker, std::int64_t frame,
                                                  std::int64_t numSpeakers) const {
  return valueAt(speakerPredictions, frameCount, speaker, frame, numSpeakers);
}

float SortformerChunkResult::getTentativePrediction(std::int64_t speaker, std::int64_t frame,
                                                    std::int64_t numSpeakers) const {
  return valueAt(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

}  // namespace tessaro
