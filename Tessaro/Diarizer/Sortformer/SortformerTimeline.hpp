#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "Tessaro/Diarizer/Sortformer/SortformerChunkResult.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerPostProcessingConfig.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerSegment.hpp"

namespace tessaro {

// Turns the diarizer's per-frame speaker probabilities into speaker segments: per speaker a
// hysteresis (onset strictly above onsetThreshold, staying active at or above offsetThreshold),
// start and end padding, a minimum segment length and gap merging. Confirmed frames make
// segments no later audio can change; the look-ahead frames of the last chunk make provisional
// ones, rebuilt with every chunk. Frames are model frames counted from the start of the stream.
//
// A segment closed in confirmed frames but so near their end that speech in the next chunk
// could still continue it waits in a per-speaker pending slot: listed among the tentative
// segments, kept across chunks, continued by an onset within minFramesOff, and moved to the
// finalized segments once a later chunk's confirmed frames rule a continuation out (or an onset
// starts a separate segment); finalize() moves it too.
//
// Thread safety: the timeline has its own mutex; every operation takes it, and the accessors
// return copies, so a host may read a live timeline from any thread while the diarizer feeds
// it. (The diarizer takes this mutex after its own, never before.)
class SortformerTimeline {
 public:
  struct FrameRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const FrameRange&) const = default;
  };

  explicit SortformerTimeline(const SortformerPostProcessingConfig& config = SortformerPostProcessingConfig());
  // Batch: segments over all predictions at once (frame-major, numSpeakers per frame); with
  // isComplete the stream is finalized at once.
  SortformerTimeline(const std::vector<float>& allPredictions, const SortformerPostProcessingConfig& config,
                     bool isComplete);
  SortformerTimeline(const SortformerTimeline&) = delete;
  SortformerTimeline& operator=(const SortformerTimeline&) = delete;

  // Streaming step: the chunk's confirmed rows extend the timeline (its startFrame is not
  // consulted: the timeline counts its own frames) and its tentative rows replace the look-ahead.
  void addChunk(const SortformerChunkResult& chunk);
  // End of stream: the look-ahead becomes confirmed and every tentative segment a segment.
  void finalize();
  // Back to an empty timeline with the same configuration.
  void reset();

  // Confirmed probability at an absolute frame; 0 outside the stored frames or speakers.
  float probability(std::int64_t speaker, std::int64_t frame) const;
  // Look-ahead probability, frames counted from the first tentative frame; 0 outside.
  float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

  const SortformerPostProcessingConfig& config() const noexcept { return config_; }
  std::vector<float> framePredictions() const;
  std::vector<float> tentativePredictions() const;
  std::int64_t numFrames() const;
  std::int64_t numTentative() const;
  float duration() const;
  float tentativeDuration() const;
  // One list per speaker, in closing order.
  std::vector<std::vector<SortformerSegment>> segments() const;
  // One list per speaker: the pending segment (if any), then those of the look-ahead.
  std::vector<std::vector<SortformerSegment>> tentativeSegments() const;
  std::vector<bool> activeSpeakers() const;
  std::vector<std::int64_t> activeStarts() const;
  // Per speaker the last segment closed in confirmed frames; (0, 0) initially.
  std::vector<FrameRange> recentSegments() const;

 private:
  // Where the last closed segment of a speaker is kept, so that a continuation takes out that
  // segment and no other.
  enum class RecentPlace { none, finalized, pending, tentative };

  struct Track {
    bool active = false;
    std::int64_t start = 0;
    FrameRange recent;
    RecentPlace place = RecentPlace::none;
    std::optional<SortformerSegment> pending;
  };

  // One block of n frames from absolute frame `first`: confirmed passes change the tracks and
  // the finalized segments; a look-ahead pass works on copies and only rebuilds the tentative
  // lists. trailing adds, per speaker still active, a segment to the end of the block.
  void confirmedPass(const float* predictions, std::int64_t n, std::int64_t first, bool trailing);
  void tentativePass(const float* predictions, std::int64_t n, std::int64_t first);
  void scanSpeaker(std::int64_t speaker, Track& track, const float* predictions, std::int64_t n, std::int64_t first,
                   std::optional<std::int64_t> horizon, std::vector<SortformerSegment>& tentative);
  void publishTentative(std::int64_t speaker, const Track& track, std::vector<SortformerSegment> tentative);
  // Moves the waiting segment, now beyond continuation, to the finalized segments.
  void finalizePending(std::int64_t speaker, Track& track);
  void trimPredictions();
  void resetUnlocked();
  void finalizeUnlocked();

  const SortformerPostProcessingConfig config_;
  mutable std::mutex mutex_;
  std::vector<float> framePredictions_;
  std::vector<float> tentativePredictions_;
  std::int64_t numFrames_ = 0;
  std::vector<std::vector<SortformerSegment>> segments_;
  std::vector<std::vector<SortformerSegment>> tentativeSegments_;
  std::vector<Track> tracks_;
};

}  // namespace tessaro
