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
// of overlaps. Pure computation on the caller's thread; nothing fails.
class OfflineReconstruction {
 public:
  // The longest timeline reconstructed, in frames: a segmentation whose windows would end
  // further out (or at a non-finite time) is no recording this system made, and its grids would
  // not fit in memory.
  static constexpr std::int64_t maxTimelineFrames = std::int64_t{1} << 31;

  explicit OfflineReconstruction(OfflineDiarizerConfig config) : config_(std::move(config)) {}

  // Segments "S1", "S2", ... (cluster index + 1) carrying their cluster's centroid, ordered by
  // start time. `hardClusters` row w holds the cluster of each local speaker of window w (any
  // value outside the centroids' indices means none). Degenerate input gives no segment.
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
  struct Timeline;

  OfflineDiarizerConfig config_;
  AppLogger logger_{"OfflineReconstruction"};
};

}  // namespace tessaro
