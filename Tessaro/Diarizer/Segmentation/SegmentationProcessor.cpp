/*
 * Turns a window of audio into 0/1 activity of three speakers, one triple per model frame.
 * getActivity fills an aligned input array, runs the model and hands its "segments" array to
 * activityOf, which picks the best class of a frame and looks up that class's speakers;
 * getSegments returns the same frames in nested form. A second route starts at processSegments,
 * whose nested class scores the two powersetConversion methods turn into activity. Both routes
 * decide through bestClass and speakersOf, so a change there affects them alike.
 */
#include "Tessaro/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include <algorithm>
#include <string>

#include "Platform/DSP/VectorOps.hpp"
#include "Tessaro/ASR/ANEMemoryUtils.hpp"
#include "Tessaro/ASR/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Tessaro/Diarizer/Core/DiarizerError.hpp"

namespace tessaro {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Index of the first highest score (0 for no scores): a later score wins only when strictly
// greater, so ties go to the lower class and NaN never takes the lead.
std::size_t bestClass(std::span<const float> scores) {
  std::size_t best = 0;
  for (std::size_t c = 1; c < scores.size(); ++c) {
    // Scores {0.2, 0.7, 0.7} give 1: the equal score at index 2 does not replace it.
    if (scores[c] > scores[best]) best = c;
  }
  return best;
}

// Speakers of class k; none for silence and for classes beyond the table.
const std::vector<int>& speakersOf(std::size_t k) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::vector<int> none;
  const auto& table = SegmentationProcessor::powerset();
  return k < table.size() ? table[k] : none;
}

// Batches may differ in length while the work array has one frame dimension, so the longest batch
// sets it: 3 and 5 frames give 5.
std::size_t longestBatch(const SegmentationProcessor::Segments& scores) {
  std::size_t frames = 0;
  for (const auto& batch : scores) frames = std::max(frames, batch.size());
  return frames;
}

// All-silent activity in the shape of `scores`, with three speakers in place of the classes. Each
// batch keeps its own frame count, so uneven batches stay uneven.
SegmentationProcessor::Segments silentLike(const SegmentationProcessor::Segments& scores) {
  SegmentationProcessor::Segments result;
  result.reserve(scores.size());
  for (const auto& batch : scores) {
    result.emplace_back(batch.size(), std::vector<float>(SegmentationProcessor::speakerCount, 0.0f));
  }
  return result;
}

// Frames of a "segments" output after checking its shape is [B >= 1, F >= 1, 7].
std::int64_t segmentationFrameCount(const MLMultiArray& output) {
  const auto& shape = output.shape();
  // The rank is tested first, so the three shape entries are read only when they exist.
  if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 ||
      shape[2] != static_cast<std::int64_t>(SegmentationProcessor::classCount)) {
    throw DiarizerError::processingFailed("Segmentation output \"segments\" has shape " + platform::ml::describe(shape) +
                                          "; expected [B, F, 7] with B and F at least 1");
  }
  return shape[1];
}

// The seven class scores of frame f of batch 0, through the array's own strides (padded rows
// are never read as scores).
void segmentationClassScores(const MLMultiArray& output, std::int64_t f, float* scores) {
  const auto classes = static_cast<std::int64_t>(SegmentationProcessor::classCount);
  const auto& strides = output.strides();
  if (output.dataType() == MLMultiArrayDataType::float32) {
    // Strides count elements, and batch 0 adds no offset. With strides[1] = 16 and strides[2] = 1,
    // class 3 of frame 2 is element 35.
    const float* row = output.data<float>() + f * strides[1];
    for (std::int64_t c = 0; c < classes; ++c) scores[c] = row[c * strides[2]];
    return;
  }
  // Other element types cannot be read through a float pointer, so each score is fetched by index
  // and converted.
  for (std::int64_t c = 0; c < classes; ++c) {
    scores[c] = static_cast<float>(output.value(std::vector<std::int64_t>{0, f, c}));
  }
}

}  // namespace

// The position in this table is the model's class index, so the order must not change: class 4
// means speakers 0 and 1 together. It is built on the first call, and C++ makes that
// initialisation thread-safe.
const std::array<std::vector<int>, SegmentationProcessor::classCount>& SegmentationProcessor::powerset() {
  static const std::array<std::vector<int>, classCount> table = {
      std::vector<int>{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}};
  return table;
}

// Copies of a processor share this one optimizer through the shared pointer.
SegmentationProcessor::SegmentationProcessor()
    : logger_("Segmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

SegmentationProcessor::Output SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const platform::ml::MLModel& segmentationModel,
                                                                 std::int64_t chunkSize) const {
  auto activity = getActivity(audioChunk, segmentationModel, chunkSize);
  return {nested(activity.frames), std::move(activity.featureProvider)};
}

SegmentationProcessor::Activity SegmentationProcessor::getActivity(std::span<const float> audioChunk,
                                                                   const platform::ml::MLModel& segmentationModel,
                                                                   std::int64_t chunkSize) const {
  // [1, 1, n] is one row: the aligned array keeps it contiguous, so one move and one fill that
  // also covers the row's padding; zero-filling it first would write it all twice.
  const auto audio = memoryOptimizer_->createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32,
                                                          ANEMemoryOptimizer::Fill::unfilled);
  // A longer chunk is cut at chunkSize; a shorter one leaves a tail for the clear below, which the
  // unfilled array makes necessary.
  const std::size_t copied = std::min(audioChunk.size(), static_cast<std::size_t>(chunkSize));
  float* input = audio->data<float>();
  platform::dsp::copy(audioChunk.data(), input, copied);
  platform::dsp::clear(input + copied, ANEMemoryOptimizer::paddedCount(*audio) - copied);

  const ZeroCopyDiarizerFeatureProvider provider({{"audio", MLFeatureValue(audio)}});
  prefetchToNeuralEngine(*audio);
  auto output = segmentationModel.prediction(provider);

  const auto value = output->featureValue("segments");
  // An absent output and one that is not an array end in the same error.
  if (!value || !value->multiArrayValue()) {
    throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  }
  // Braced initialisers run left to right, so the scores are read before ownership of the model's
  // output moves into the result.
  return {activityOf(*value->multiArrayValue()), std::move(output)};
}

SlidingWindowFeature SegmentationProcessor::createSlidingWindowFeature(Segments binarizedSegments,
                                                                       double chunkOffset) const {
  // Frame f then starts at chunkOffset + f x 0.016875 s: with an offset of 10 s, frame 100 starts
  // at 11.6875 s.
  return {std::move(binarizedSegments), SlidingWindow{chunkOffset, frameDuration, frameStep}};
}

SegmentationProcessor::Segments SegmentationProcessor::processSegments(const MLMultiArray& output) {
  const std::int64_t frames = segmentationFrameCount(output);
  // Rows get their full seven values here because segmentationClassScores writes through a bare
  // pointer and cannot grow them.
  Segments scores(1, std::vector<std::vector<float>>(static_cast<std::size_t>(frames), std::vector<float>(classCount)));
  for (std::int64_t f = 0; f < frames; ++f) {
    segmentationClassScores(output, f, scores[0][static_cast<std::size_t>(f)].data());
  }
  return scores;
}

SegmentationProcessor::Frames SegmentationProcessor::activityOf(const MLMultiArray& output) {
  Frames frames(static_cast<std::size_t>(segmentationFrameCount(output)), {0.0f, 0.0f, 0.0f});
  // One buffer serves all frames; each read overwrites all seven scores, so nothing carries over
  // from the frame before.
  std::array<float, classCount> scores{};
  for (std::size_t f = 0; f < frames.size(); ++f) {
    segmentationClassScores(output, static_cast<std::int64_t>(f), scores.data());
    // Frames start at zero, so only the active speakers are written: class 5 gives {1, 0, 1}.
    for (const int speaker : speakersOf(bestClass(scores))) frames[f][static_cast<std::size_t>(speaker)] = 1.0f;
  }
  return frames;
}

SegmentationProcessor::Segments SegmentationProcessor::nested(const Frames& frames) {
  Segments result(1);
  result[0].reserve(frames.size());
  for (const auto& frame : frames) result[0].emplace_back(frame.begin(), frame.end());
  return result;
}

SegmentationProcessor::Segments SegmentationProcessor::powersetConversionOptimized(const Segments& scores) const {
  const std::int64_t batches = static_cast<std::int64_t>(scores.size());
  const std::int64_t frames = static_cast<std::int64_t>(longestBatch(scores));
  // With no batches or no frames there is nothing to allocate; empty batches still appear in the
  // result.
  if (batches == 0 || frames == 0) return silentLike(scores);
  std::shared_ptr<MLMultiArray> work;
  try {
    // The loop below writes only ones, so it relies on this array starting out zeroed.
    work = memoryOptimizer_->createAlignedArray({batches, frames, static_cast<std::int64_t>(speakerCount)},
                                                MLMultiArrayDataType::float32);
  } catch (const DiarizerError&) {
    // Only a DiarizerError leads to the fallback; other exceptions reach the caller.
    return powersetConversionFallback(scores);
  }
  // The aligned layout pads each frame's three values to a row of 16.
  float* activity = work->data<float>();
  const auto& strides = work->strides();
  for (std::size_t b = 0; b < scores.size(); ++b) {
    for (std::size_t f = 0; f < scores[b].size(); ++f) {
      // The offset must use the strides, not frames x 3, because rows are padded: with strides[1]
      // = 16, speaker 1 of frame 2 lies 33 elements into its batch.
      float* row = activity + static_cast<std::int64_t>(b) * strides[0] + static_cast<std::int64_t>(f) * strides[1];
      for (const int speaker : speakersOf(bestClass(scores[b][f]))) row[speaker] = 1.0f;
    }
  }
  // The result takes its shape from `scores`, so the row padding and the unused frames of shorter
  // batches are left behind.
  Segments result = silentLike(scores);
  for (std::size_t b = 0; b < result.size(); ++b) {
    for (std::size_t f = 0; f < result[b].size(); ++f) {
      const float* row = activity + static_cast<std::int64_t>(b) * strides[0] + static_cast<std::int64_t>(f) * strides[1];
      std::copy(row, row + speakerCount, result[b][f].begin());
    }
  }
  return result;
}

SegmentationProcessor::Segments SegmentationProcessor::powersetConversionFallback(const Segments& scores) {
  Segments result = silentLike(scores);
  for (std::size_t b = 0; b < scores.size(); ++b) {
    for (std::size_t f = 0; f < scores[b].size(); ++f) {
      // bestClass would give class 0, silence, for an empty frame, so skipping it leaves the same
      // zeros.
      if (scores[b][f].empty()) continue;
      for (const int speaker : speakersOf(bestClass(scores[b][f]))) result[b][f][static_cast<std::size_t>(speaker)] = 1.0f;
    }
  }
  return result;
}

}  // namespace tessaro
