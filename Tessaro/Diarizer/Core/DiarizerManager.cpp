/*
 * Runs online diarization: a call is cut into chunks, and each chunk passes through segmentation,
 * embedding, speaker assignment and segment building. The models must be set by initialize()
 * first. The speaker store is the state that links chunks and calls, so chunks are processed in
 * time order and a speaker met in one can be recognised in the next. Per-slot vectors (activity
 * counts, embeddings, ids) share the slot index from stage to stage, and an empty id marks a slot
 * that yields no segments.
 */
#include "Tessaro/Diarizer/Core/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Platform/DSP/VectorOps.hpp"
#include "Platform/Runtime/FalseWarnings.hpp"
#include "Tessaro/Diarizer/Core/DiarizerError.hpp"
#include "Tessaro/Shared/ElapsedTime.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"
#include "Tessaro/Shared/SampleCount.hpp"

namespace tessaro {
namespace {

using Clock = std::chrono::steady_clock;


// A chunk's frames come either nested (one vector per frame) or flat (three slots per frame):
// the helpers below take both.

// Slot s of a frame; a frame shorter than the first one has nothing there.
template <class Frame>
float slotValue(const Frame& frame, std::size_t s) {
  return s < frame.size() ? frame[s] : 0.0f;
}

// The first frame's width stands for the whole chunk; no frames means zero slots, so the per-slot
// loops do not run.
template <class Frames>
std::size_t slotCount(const Frames& frames) {
  return frames.empty() ? 0 : frames[0].size();
}

float norm(const std::vector<float>& values) {
  float sum = 0;
  for (const float value : values) sum += value * value;
  return std::sqrt(sum);
}

// Per slot, the frame's value where fewer than two slots are active in that frame, else 0:
// frames of overlapping speech would blend two voices into one embedding.
template <class Frames>
std::vector<std::vector<float>> overlapFreeMasks(const Frames& frames) {
  const std::size_t slots = slotCount(frames);
  // Turns the layout round, from frames of slots to one row per slot, and starts at zero so that a
  // skipped frame stays silent in each row.
  std::vector<std::vector<float>> masks(slots, std::vector<float>(frames.size(), 0.0f));
  for (std::size_t f = 0; f < frames.size(); ++f) {
    float sum = 0;
    for (const float value : frames[f]) sum += value;
    // A frame of 1, 0, 0 sums to 1 and is kept; 1, 1, 0 sums to 2 and is left out. The negated
    // test also leaves out a frame whose sum is NaN.
    if (!(sum < 2.0f)) continue;
    for (std::size_t s = 0; s < slots; ++s) masks[s][f] = slotValue(frames[f], s);
  }
  return masks;
}

// Sums each slot over the chunk, which is its number of active frames when the values are 0 or 1.
// Unlike the masks, this counts overlapped frames too.
template <class Frames>
std::vector<float> activities(const Frames& frames) {
  std::vector<float> counts(slotCount(frames), 0.0f);
  for (const auto& frame : frames) {
    for (std::size_t s = 0; s < counts.size(); ++s) counts[s] += slotValue(frame, s);
  }
  return counts;
}

// One frame's threshold for slot s: lower while another slot is clearly active, so a voice
// under an overlap still counts.
template <class Frame>
float activityThreshold(const Frame& frame, std::size_t s) {
  // For a frame of 0.2, 0.9, 0 slot 0 gets 0.15 and counts as active, while slot 1 sees no other
  // slot above 0.3 and keeps the higher threshold.
  for (std::size_t k = 0; k < frame.size(); ++k) {
    if (k != s && frame[k] > 0.3f) return 0.15f;
  }
  return 0.3f;
}

DiarizerError refused(const std::string& message) { return DiarizerError::processingFailed(message); }

std::string durationAt(const char* field, float seconds, std::int64_t sampleRate) {
  return std::string(field) + " " + describeFloat(seconds) + " s at " + std::to_string(sampleRate) + " Hz";
}

std::int64_t durationSamples(const char* field, float seconds, std::int64_t sampleRate) {
  // Refused before the conversion, so that NaN and infinity get their own message instead of the
  // one about the 64-bit count.
  if (!std::isfinite(seconds)) throw refused(std::string(field) + " " + describeFloat(seconds) + " is not a finite duration");
  // Seconds are rounded before they are multiplied: 2.5 s at 16000 Hz becomes 3 s, or 48000
  // samples.
  const auto count = wholeSecondsSampleCount(seconds, sampleRate);
  if (!count) throw refused(durationAt(field, seconds, sampleRate) + " has no 64-bit sample count");
  return *count;
}

}  // namespace

// The initializers read the parameter, not the member of the same name. With the default
// clusteringThreshold of 0.7 the store assigns below about 0.84 and updates below about 0.56.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : config(config),
      logger_("Diarizer"),
      speakerManager_(1.2f * config.clusteringThreshold, 0.8f * config.clusteringThreshold, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

void DiarizerManager::initialize(DiarizerModels models) {
  logger_.info("Initializing diarization system");
  // Has to read the argument before it is moved from below. If building the extractor throws, the
  // previous extractor and models are both still in place.
  embeddingExtractor = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
  logger_.info("EmbeddingExtractor initialized with embedding model");
  models_ = std::move(models);
}

// From here isAvailable() is false and performCompleteDiarization() throws until initialize() is
// called again.
void DiarizerManager::cleanup() {
  models_.reset();
  logger_.info("Diarization resources cleaned up");
}

std::shared_ptr<platform::ml::MLModel> DiarizerManager::segmentationModel() const {
  return models_ ? models_->segmentationModel : nullptr;
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
  return audioValidation_.validateAudio(samples);
}

bool DiarizerManager::validateEmbedding(const std::vector<float>& embedding) const {
  return audioValidation_.validateEmbedding(embedding);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers) {
  speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

// The chunk length is checked before the overlap, which is measured against it. At 16000 Hz, 10 s
// with 2 s of overlap gives 160000, 32000 and a step of 128000; the default 10 s at 48000 Hz gives
// 480000 samples and is refused.
DiarizerManager::ChunkGeometry DiarizerManager::chunkGeometry(const DiarizerConfig& config, std::int64_t sampleRate) {
  if (sampleRate < 1) throw refused("sampleRate " + std::to_string(sampleRate) + " Hz is not a positive rate");
  ChunkGeometry geometry;
  geometry.chunkLength = durationSamples("chunkDuration", config.chunkDuration, sampleRate);
  if (geometry.chunkLength < 1 || geometry.chunkLength > modelWindowSamples) {
    throw refused(durationAt("chunkDuration", config.chunkDuration, sampleRate) + " gives " +
                  std::to_string(geometry.chunkLength) + " samples per chunk; a chunk must hold 1 to 160000 samples");
  }
  geometry.overlap = durationSamples("chunkOverlap", config.chunkOverlap, sampleRate);
  if (geometry.overlap < 0 || geometry.overlap >= geometry.chunkLength) {
    throw refused(durationAt("chunkOverlap", config.chunkOverlap, sampleRate) + " gives " +
                  std::to_string(geometry.overlap) + " samples; the overlap must be 0 or more and shorter than the " +
                  std::to_string(geometry.chunkLength) + "-sample chunk");
  }
  // At least 1, because the overlap was just shown to be shorter than the chunk; the loop over the
  // chunks relies on this to end.
  geometry.step = geometry.chunkLength - geometry.overlap;
  return geometry;
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate,
                                                              double atTime) {
  if (!models_) throw DiarizerError::notInitialized();
  const ChunkGeometry geometry = chunkGeometry(config, sampleRate);
  const DiarizerModels models = *models_;

  std::vector<float> chunkBuffer;  // sized by the first chunk that needs padding
  std::vector<TimedSpeakerSegment> segments;
  ChunkTimings sums;
  const auto total = static_cast<std::int64_t>(samples.size());
  // With the default geometry, 400000 samples give starts at 0, 160000 and 320000, the last chunk
  // holding 80000. Empty input runs no chunk and gives a result without segments.
  for (std::int64_t start = 0; start < total; start += geometry.step) {
    const auto count = static_cast<std::size_t>(std::min(geometry.chunkLength, total - start));
    // Kept in double until the segments are made: a start of 160000 at 16000 Hz with atTime 5
    // gives 15 s.
    const double offset = static_cast<double>(start) / static_cast<double>(sampleRate) + atTime;
    auto chunk = processChunkWithSpeakerTracking(samples.subspan(static_cast<std::size_t>(start), count), offset, models,
                                                 geometry.chunkLength, chunkBuffer);
    segments.insert(segments.end(), std::make_move_iterator(chunk.segments.begin()),
                    std::make_move_iterator(chunk.segments.end()));
    sums.segmentation += chunk.timings.segmentation;
    sums.embeddingExtraction += chunk.timings.embeddingExtraction;
    sums.speakerClustering += chunk.timings.speakerClustering;
  }

  // The segments are final: post-processing does no work, its time is what it takes to say so.
  const auto postStart = Clock::now();
  const double postProcessing = secondsSince(postStart);

  PLATFORM_FALSE_WARNING_BEGIN("-Wmaybe-uninitialized")  // GCC 12 falsely: an empty optional map
  if (!config.debugMode) return DiarizationResult(std::move(segments));
  PLATFORM_FALSE_WARNING_END
  PipelineTimings timings(models.compilationDuration, 0, sums.segmentation, sums.embeddingExtraction,
                          sums.speakerClustering, postProcessing);
  // Read after the last chunk, so it reflects all updates of this call; as the store outlives the
  // call, speakers from earlier calls can appear too.
  return DiarizationResult(std::move(segments), speakerDatabase(), timings);
}

DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk,
                                                                              double chunkOffset,
                                                                              const DiarizerModels& models,
                                                                              std::int64_t chunkLength,
                                                                              std::vector<float>& chunkBuffer) {
  ChunkResult result;
  const auto chunkStart = Clock::now();
  const auto length = static_cast<std::size_t>(chunkLength);
  // A short (last) chunk is padded with zeros at its end in the call's buffer; a full one is
  // read where it lies, which is what a copy would hold.
  std::span<const float> audio = chunk;
  if (chunk.size() != length) {
    // The length is fixed for the call, so the buffer is allocated at most once and reused by
    // later short chunks.
    if (chunkBuffer.size() != length) chunkBuffer.assign(length, 0.0f);
    platform::dsp::copy(chunk.data(), chunkBuffer.data(), chunk.size());
    // Needed because overlap can produce several short chunks in a call. With 160000-sample
    // chunks, a step of 80000 and 200000 samples, the second chunk holds 120000 and the third
    // 40000, which would otherwise be followed by 80000 samples left from the second.
    platform::dsp::clear(chunkBuffer.data() + chunk.size(), length - chunk.size());
    audio = std::span<const float>(chunkBuffer.data(), length);
  }

  const auto frames = segmentationProcessor.getActivity(audio, *models.segmentationModel, modelWindowSamples).frames;
  result.timings.segmentation = secondsSince(chunkStart);

  const auto embeddingStart = Clock::now();
  // Having models does not prove there is an extractor, since the host can clear that public
  // member separately.
  if (!embeddingExtractor) throw DiarizerError::notInitialized();
  // The masks leave overlapped frames out of the voice print, but the counts taken below from the
  // raw frames keep them as speech time.
  const auto embeddings = embeddingExtractor->getEmbeddings(audio, overlapFreeMasks(frames), config.minActiveFramesCount);
  result.timings.embeddingExtraction = secondsSince(embeddingStart);

  const auto clusteringStart = Clock::now();
  const auto counts = activities(frames);
  const auto speakerIds = assignSpeakers(embeddings, counts);
  result.timings.speakerClustering = secondsSince(clusteringStart);

  // Starting the window at the chunk's offset puts segment times on the caller's time line instead
  // of the chunk's own.
  const SlidingWindow window{chunkOffset, SegmentationProcessor::frameDuration, SegmentationProcessor::frameStep};
  result.segments = timedSegments(frames, window, embeddings, counts, speakerIds);
  return result;
}

// Returns one id per slot, empty where the slot was skipped or the store gave no speaker. Slots
// are offered in index order and the store may change with each, so the order can affect the ids.
std::vector<std::string> DiarizerManager::assignSpeakers(const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<float>& activities) {
  std::vector<std::string> ids(activities.size());
  for (std::size_t s = 0; s < activities.size(); ++s) {
    // Strictly more than the minimum is needed, and NaN fails as well. The index test must stand
    // before the embedding is read, as there may be fewer embeddings than slots.
    if (!(activities[s] > config.minActiveFramesCount) || s >= embeddings.size() || !validateEmbedding(embeddings[s])) {
      continue;
    }
    // Active frames times the frame step gives the slot's speech in seconds, the unit of the
    // store's minimum speech duration.
    const auto speaker = speakerManager_.assignSpeaker(embeddings[s], activities[s] * static_cast<float>(frameStep));
    if (speaker) ids[s] = speaker->id();
  }
  return ids;
}

std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const SegmentationProcessor::Segments& binarizedSegments, const SlidingWindow& slidingWindow,
    const std::vector<std::vector<float>>& embeddings, const std::vector<float>& activities,
    const std::vector<std::string>& speakerIds) const {
  // Guards front(), which is undefined on an empty container. Only the first entry is used;
  // further ones are ignored.
  if (binarizedSegments.empty()) return {};
  return timedSegments(binarizedSegments.front(), slidingWindow, embeddings, activities, speakerIds);
}

template <class Frames>
std::vector<TimedSpeakerSegment> DiarizerManager::timedSegments(const Frames& frames, const SlidingWindow& slidingWindow,
                                                                const std::vector<std::vector<float>>& embeddings,
                                                                const std::vector<float>& activities,
                                                                const std::vector<std::string>& speakerIds) const {
  std::vector<TimedSpeakerSegment> segments;
  const auto frameCount = static_cast<std::int64_t>(frames.size());

  // Turns one run into a segment if it qualifies; end is exclusive, the first frame after the run.
  const auto offer = [&](std::size_t s, std::int64_t first, std::int64_t end) {
    // These vectors can come straight from a caller of createTimedSegments() with differing
    // lengths, so each is checked before it is indexed.
    if (s >= speakerIds.size() || speakerIds[s].empty() || s >= embeddings.size()) return;
    const double start = slidingWindow.time(first);
    const double stop = slidingWindow.time(end);
    // A run of exactly the minimum duration is kept. The difference is narrowed to float so both
    // sides compare in the same precision.
    if (config.minSpeechDuration > static_cast<float>(stop - start)) return;
    // The embedding's norm scales the score up to a cap: a norm of 5 gives 0.5, and 10 or more
    // gives 1.
    const float quality = std::min(norm(embeddings[s]) / 10.0f, 1.0f);
    segments.emplace_back(speakerIds[s], embeddings[s], static_cast<float>(start), static_cast<float>(stop),
                          activities[s] / static_cast<float>(end - first) * quality);
  };

  for (std::size_t s = 0; s < slotCount(frames); ++s) {
    // Skips slots with too little activity, with a NaN count, or with no count at all.
    if (s >= activities.size() || !(activities[s] >= config.minActiveFramesCount)) continue;
    // A run starts at a frame above the threshold and ends at the next frame at or below it (or
    // at the end). NaN is neither: it changes nothing.
    const auto above = [&](std::int64_t f) {
      const auto& frame = frames[static_cast<std::size_t>(f)];
      return slotValue(frame, s) > activityThreshold(frame, s);
    };
    const auto atOrBelow = [&](std::int64_t f) {
      const auto& frame = frames[static_cast<std::size_t>(f)];
      return slotValue(frame, s) <= activityThreshold(frame, s);
    };
    // Values 0, 0.9, NaN, 0.9, 0 with the other slots silent give one run, from frame 1 to the
    // exclusive end 4. The frame that opens a run cannot also close it, so a run holds at least
    // one frame and the division by its length in offer() is never by zero.
    for (std::int64_t f = 0;;) {
      while (f < frameCount && !above(f)) ++f;
      if (f == frameCount) break;
      const std::int64_t runStart = f;
      while (f < frameCount && !atOrBelow(f)) ++f;
      // Also reached when the frames run out, so speech still active at the chunk's end is offered
      // with frameCount as its end.
      offer(s, runStart, f);
    }
  }
  // Runs were gathered slot by slot, so they need ordering by time; the stable sort keeps equal
  // starts in slot order.
  std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    return a.startTimeSeconds() < b.startTimeSeconds();
  });
  return segments;
}

// Builds a separate map for the result, so later changes to the map leave the store alone. Ids are
// ordered as text, which puts "10" before "2".
std::map<std::string, std::vector<float>> DiarizerManager::speakerDatabase() const {
  std::map<std::string, std::vector<float>> database;
  for (const auto& [id, speaker] : speakerManager_.getAllSpeakers()) database.emplace(id, speaker->currentEmbedding());
  return database;
}

}  // namespace tessaro
