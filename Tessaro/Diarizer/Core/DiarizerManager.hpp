#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Tessaro/Diarizer/Clustering/Speaker.hpp"
#include "Tessaro/Diarizer/Clustering/SpeakerManager.hpp"
#include "Tessaro/Diarizer/Core/AudioValidation.hpp"
#include "Tessaro/Diarizer/Core/AudioValidationResult.hpp"
#include "Tessaro/Diarizer/Core/DiarizationResult.hpp"
#include "Tessaro/Diarizer/Core/DiarizerConfig.hpp"
#include "Tessaro/Diarizer/Core/DiarizerModels.hpp"
#include "Tessaro/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "Tessaro/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// The online speaker diarizer: splits audio into fixed chunks, finds who talks in each frame
// with the segmentation model, embeds each local speaker with the embedding model, assigns the
// embeddings to the speakers of a store that lives as long as the manager (so ids "1", "2"...
// carry over from call to call) and turns the active frames into timed segments.
//
// A plain object used from one task at a time: its operations are synchronous and not
// reentrant. The speaker store guards itself, so another thread may read it during a call.
class DiarizerManager {
 public:
  // The three stage durations of one chunk, in seconds.
  struct ChunkTimings {
    double segmentation = 0;
    double embeddingExtraction = 0;
    double speakerClustering = 0;
  };

  // Chunk length, overlap and step in samples of one call.
  struct ChunkGeometry {
    std::int64_t chunkLength = 0;
    std::int64_t overlap = 0;
    std::int64_t step = 0;
    bool operator==(const ChunkGeometry&) const = default;
  };

  static constexpr std::int64_t modelWindowSamples = 160000;  // what both models hear of a chunk
  static constexpr double frameStep = SegmentationProcessor::frameStep;

  // The store's assignment threshold is 1.2 x clusteringThreshold and its update threshold
  // 0.8 x, both in single precision.
  explicit DiarizerManager(DiarizerConfig config = {});
  DiarizerManager(const DiarizerManager&) = delete;
  DiarizerManager& operator=(const DiarizerManager&) = delete;

  // Takes the set and makes a new embedding extractor on its embedding model; the speakers stay.
  void initialize(DiarizerModels models);
  // Drops the models; the extractor and every speaker stay.
  void cleanup();

  bool isAvailable() const noexcept { return models_.has_value(); }
  std::shared_ptr<platform::ml::MLModel> segmentationModel() const;

  AudioValidationResult validateAudio(std::span<const float> samples) const;
  bool validateEmbedding(const std::vector<float>& embedding) const;

  // Seeds the store; an id already stored keeps its record.
  void initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers);

  // Diarizes `samples` (at `sampleRate`; the models expect 16000 Hz) whose first sample lies
  // `atTime` seconds into the caller's time line. Segments come chunk by chunk, each chunk's by
  // start time; nothing is merged across chunks. Throws DiarizerError::notInitialized without
  // models (or, after a chunk's segmentation, without an extractor);
  // DiarizerError::processingFailed for a chunk geometry chunkGeometry() refuses, before any
  // work; and any model error of a chunk, which ends the call (speakers of earlier chunks stay).
  DiarizationResult performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate = 16000,
                                               double atTime = 0);

  // Chunk length = round(chunkDuration) x sampleRate, overlap likewise (whole seconds, halves
  // away from zero), step = length - overlap. Throws DiarizerError::processingFailed naming the
  // value when the rate is not positive, a duration is not finite or its count leaves 64 bits,
  // the chunk length lies outside 1...160000 samples (the models hear one 160000-sample
  // window), or the overlap is negative or not shorter than the chunk (a step that would never
  // advance, or go backwards).
  static ChunkGeometry chunkGeometry(const DiarizerConfig& config, std::int64_t sampleRate);

  // The segments of one chunk's binarized activity: per slot with at least minActiveFramesCount
  // active frames, runs of frames above 0.3 (0.15 where another slot is above 0.3), each at
  // least minSpeechDuration long, for slots that were given an id; sorted stably by start.
  std::vector<TimedSpeakerSegment> createTimedSegments(const SegmentationProcessor::Segments& binarizedSegments,
                                                       const SlidingWindow& slidingWindow,
                                                       const std::vector<std::vector<float>>& embeddings,
                                                       const std::vector<float>& activities,
                                                       const std::vector<std::string>& speakerIds) const;

  const DiarizerConfig config;
  SegmentationProcessor segmentationProcessor;
  // Made by initialize(); the host may replace or clear it between calls.
  std::shared_ptr<EmbeddingExtractor> embeddingExtractor;
  SpeakerManager& speakerManager() noexcept { return speakerManager_; }
  const SpeakerManager& speakerManager() const noexcept { return speakerManager_; }

 private:
  struct ChunkResult {
    std::vector<TimedSpeakerSegment> segments;
    ChunkTimings timings;
  };

  ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                              const DiarizerModels& models, std::int64_t chunkLength,
                                              std::vector<float>& chunkBuffer);
  std::vector<std::string> assignSpeakers(const std::vector<std::vector<float>>& embeddings,
                                          const std::vector<float>& activities);
  std::map<std::string, std::vector<float>> speakerDatabase() const;
  // createTimedSegments over one chunk's frames, nested or flat.
  template <class Frames>
  std::vector<TimedSpeakerSegment> timedSegments(const Frames& frames, const SlidingWindow& slidingWindow,
                                                 const std::vector<std::vector<float>>& embeddings,
                                                 const std::vector<float>& activities,
                                                 const std::vector<std::string>& speakerIds) const;

  AppLogger logger_;  // category "Diarizer"
  std::optional<DiarizerModels> models_;
  AudioValidation audioValidation_;
  SpeakerManager speakerManager_;
};

}  // namespace tessaro
