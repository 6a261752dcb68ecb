#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Tessaro/ASR/ANEMemoryOptimizer.hpp"
#include "Tessaro/Diarizer/Segmentation/SlidingWindowFeature.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// Runs the online diarizer's powerset segmentation model on one window of 16 kHz mono audio and
// turns its per-frame class scores into hard activity of three local speakers: each frame's
// best class (of the seven sets of at most two of three speakers) decides who talks.
//
// A copyable value; every call allocates its own arrays, so calls may run on any thread.
class SegmentationProcessor {
 public:
  using Segments = std::vector<std::vector<std::vector<float>>>;  // [batch][frame][speaker or class]

  static constexpr std::size_t speakerCount = 3;
  static constexpr std::size_t classCount = 7;
  static constexpr double frameDuration = 0.0619375;  // seconds one frame hears (991 samples)
  static constexpr double frameStep = 0.016875;       // seconds between frame starts (270 samples)

  // Class index to its speakers: silence, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}.
  static const std::array<std::vector<int>, classCount>& powerset();

  // One chunk's speaker activity in one block: F frames of three 0/1 values.
  using Frames = std::vector<std::array<float, speakerCount>>;

  struct Output {
    Segments segments;  // one batch entry, F frames of three 0/1 values
    std::shared_ptr<platform::ml::MLFeatureProvider> featureProvider;  // the model's output
  };
  struct Activity {
    Frames frames;
    std::shared_ptr<platform::ml::MLFeatureProvider> featureProvider;  // the model's output
  };

  SegmentationProcessor();

  // Copies the first chunkSize samples of `audioChunk` (zero-padding a shorter chunk) into an
  // aligned "audio" [1, 1, chunkSize] input and runs the model once. Throws
  // DiarizerError::memoryAllocationFailed when the input cannot be made, the model's error
  // unchanged, and DiarizerError::processingFailed for a missing "segments" output ("Missing
  // segments output from segmentation model") or one whose shape is not [B >= 1, F >= 1, 7].
  Output getSegments(std::span<const float> audioChunk, const platform::ml::MLModel& segmentationModel,
                     std::int64_t chunkSize) const;
  // The same prediction with its activity kept flat: one allocation per chunk where the nested
  // segments take one per frame. The diarization pipeline works on this form.
  Activity getActivity(std::span<const float> audioChunk, const platform::ml::MLModel& segmentationModel,
                       std::int64_t chunkSize) const;

  // The segments with the window start = chunkOffset, duration 0.0619375 s, step 0.016875 s.
  SlidingWindowFeature createSlidingWindowFeature(Segments binarizedSegments, double chunkOffset) const;

  // Batch 0 of a checked "segments" array as F rows of 7 class scores, read through its strides.
  static Segments processSegments(const platform::ml::MLMultiArray& output);
  // Batch 0 of a checked "segments" array straight to speaker activity, without the nested
  // class scores; the same result as converting processSegments.
  static Frames activityOf(const platform::ml::MLMultiArray& output);
  static Segments nested(const Frames& frames);  // as one batch entry

  // Class scores to speaker activity: per frame the first highest score's class (a frame whose
  // scores are all equal, or empty, is silence) sets its speakers to 1. The optimised form
  // writes into one aligned work array and falls back to the plain loops when that array
  // cannot be made; both give the same result.
  Segments powersetConversionOptimized(const Segments& scores) const;
  static Segments powersetConversionFallback(const Segments& scores);

 private:
  AppLogger logger_;  // category "Segmentation"; nothing here writes to it
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace tessaro
