#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Tessaro/Diarizer/Core/TimedSpeakerSegment.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// Turns a whole recording's segmentation and the cluster of every local speaker of every
// window into the final speaker timeline: windows are projected onto one global frame grid,
// each frame gets a speaker count and its most active clusters, runs of frames become
// segments, which are merged across short gaps, filtered by length and (by default) made free
// of overlaps. The global frames are worked through in blocks whose per-frame grids (one cell
// per frame and cluster) fit a memory budget, so a long recording with many clusters needs no
// more memory than a short one. Pure computation on the caller's thread.
class OfflineReconstruction {
 public:
  // The longest timeline reconstructed, in frames: a segmentation whose windows would end
  // further out (or at a non-finite time) is no recording this system made.
  static constexpr std::int64_t maxTimelineFrames = std::int64_t{1} << 31;
  // The default budget of the per-frame grids: blocks of hundreds of frames even when each of
  // an hour's thousands of embeddings keeps its own cluster.
  static constexpr std::size_t defaultMemoryBudgetBytes = std::size_t{64} << 20;
  // The longest block (about 70 s of 17 ms frames): with the usual handful of clusters a block
  // takes well under a megabyte, and a block costs only the windows that overlap it.
  static constexpr std::size_t maxBlockFrames = 4096;

  explicit OfflineReconstruction(OfflineDiarizerConfig config, std::size_t memoryBudgetBytes = defaultMemoryBudgetBytes)
      : config_(std::move(config)), memoryBudgetBytes_(memoryBudgetBytes) {}

  // Segments "S1", "S2", ... (cluster index + 1) carrying their cluster's centroid, ordered by
  // start time. `hardClusters` row w holds the cluster of each local speaker of window w (any
  // value outside the centroids' indices means none). Degenerate input gives no segment. The
  // result does not depend on the budget; so many clusters that not even a block of one frame
  // fits it are refused with OfflineDiarizationError::processingFailed, before any grid is
  // allocated.
  std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                 const std::vector<std::vector<double>>& centroids) const;

  // Each speaker id's mean embedding over its segments.
  static std::map<std::string, std::vector<float>> buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments);

  // Same-speaker neighbours in start order joined when the gap is at most `gapThreshold`.
  static std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold);
  // The duration-weighted quality of two segments' merge.
  static float blendedQuality(const TimedSpeakerSegment& a, const TimedSpeakerSegment& b);
  // Sorted, too-short segments dropped, overlaps removed when the configuration asks.
  std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
  // Every segment starts where the previous kept one ends; remainders that are too short go.
  std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

 private:
  // Frames per block for `clusters` clusters: as many as the budget holds, at most
  // maxBlockFrames and the timeline's; throws when not even one fits.
  std::size_t blockFrames(std::size_t clusters, std::size_t timelineFrames) const;

  OfflineDiarizerConfig config_;
  std::size_t memoryBudgetBytes_;
  AppLogger logger_{"OfflineReconstruction"};
};

}  // namespace tessaro
