/*
 * Accumulates the scores of overlapping windows for one block of frames, then answers per-frame
 * queries from the sums. A block begins with start, takes its window frames through addFrame, and
 * is queried after that. The grids are flat, one frame's clusters after another, and each frame's
 * list of scored clusters spares clearing and ranking a walk over the whole row.
 */
#include "Tessaro/Diarizer/Offline/Utils/ReconstructionFrameBlock.hpp"

#include <algorithm>
#include <cmath>

namespace tessaro {

std::size_t ReconstructionFrameBlock::fixedBytes(std::size_t clusters) {
  return clusters * (sizeof(double) + sizeof(std::size_t));
}

std::size_t ReconstructionFrameBlock::bytesPerFrame(std::size_t clusters) {
  // A cell is a score sum, a count and a list slot; the per-frame rest is scoredCount_, activity_
  // and coverage_. Keep this in step with the vectors sized by capacity. With 8-byte types, 4
  // clusters take 4 * 24 + 24 = 120 bytes per frame.
  const std::size_t perCell = sizeof(double) + sizeof(std::int64_t) + sizeof(std::size_t);
  return clusters * perCell + sizeof(std::size_t) + sizeof(double) + sizeof(std::int64_t);
}

ReconstructionFrameBlock::ReconstructionFrameBlock(std::size_t clusters, std::size_t capacity)
    : clusters_(clusters),
      scoreSums_(capacity * clusters, 0.0),
      scoreCounts_(capacity * clusters, 0),
      scored_(capacity * clusters),
      scoredCount_(capacity, 0),
      activity_(capacity, 0.0),
      coverage_(capacity, 0),
      best_(clusters, 0.0) {}

void ReconstructionFrameBlock::start(std::size_t first, std::size_t frames) {
  // Only the cells the last block scored are cleared: a frame scores a handful of clusters out
  // of possibly thousands.
  for (std::size_t frame = 0; frame < frames_; ++frame) {
    for (std::size_t i = 0; i < scoredCount_[frame]; ++i) {
      const std::size_t at = cell(frame, scored_[cell(frame, i)]);
      scoreSums_[at] = 0.0;
      scoreCounts_[at] = 0;
    }
    scoredCount_[frame] = 0;
    activity_[frame] = 0.0;
    coverage_[frame] = 0;
  }
  // Replaced only now, because the clearing above runs over the previous block's frame count.
  first_ = first;
  frames_ = frames;
}

void ReconstructionFrameBlock::addFrame(std::size_t g, std::span<const float> weights,
                                        const std::vector<std::int64_t>& row) {
  const std::size_t frame = g - first_;
  const std::size_t speakers = std::min(row.size(), weights.size());
  for (std::size_t l = 0; l < speakers; ++l) {
    const std::int64_t k = row[l];
    if (k < 0 || static_cast<std::size_t>(k) >= clusters_) continue;
    double& best = best_[static_cast<std::size_t>(k)];
    // Two local speakers can share a cluster, which must be listed once: weights 0.2 and 0.7 on
    // the same cluster leave one entry with 0.7.
    const bool unlisted = !(best > 0);
    best = std::max(best, static_cast<double>(weights[l]));
    if (unlisted && best > 0) bestClusters_.push_back(static_cast<std::size_t>(k));
  }
  for (const float weight : weights) activity_[frame] += weight;
  coverage_[frame] += 1;
  for (const std::size_t k : bestClusters_) {
    const std::size_t at = cell(frame, k);
    // A zero count marks the frame's first score for this cluster, so later windows add to the sum
    // without listing it again.
    if (scoreCounts_[at] == 0) scored_[cell(frame, scoredCount_[frame]++)] = k;
    scoreSums_[at] += best_[k];
    scoreCounts_[at] += 1;
    // best_ must be all zero when the next call starts.
    best_[k] = 0.0;
  }
  bestClusters_.clear();
}

std::int64_t ReconstructionFrameBlock::speakerCount(std::size_t frame, std::int64_t limit) const {
  if (coverage_[frame] <= 0) return 0;
  // Activity 5.0 over 2 windows averages 2.5 and gives 2 in the default rounding mode; 7.0 over 2
  // gives 4.
  const double rounded = std::nearbyint(activity_[frame] / static_cast<double>(coverage_[frame]));
  return !(rounded > 0) ? 0 : rounded >= static_cast<double>(limit) ? limit : static_cast<std::int64_t>(rounded);
}

void ReconstructionFrameBlock::activeClusters(std::size_t frame, std::int64_t count, std::vector<std::size_t>& active) {
  active.clear();
  if (count < 1) return;
  const auto wanted = static_cast<std::size_t>(count);
  // Scored clusters have positive sums (only positive weights are added), the others 0: the
  // ranking is the scored ones by sum, then the unscored ones by index.
  const auto scored = scored_.begin() + static_cast<std::ptrdiff_t>(cell(frame, 0));
  const auto scoredEnd = scored + static_cast<std::ptrdiff_t>(scoredCount_[frame]);
  const auto taken = scored + static_cast<std::ptrdiff_t>(std::min(wanted, scoredCount_[frame]));
  // This reorders the frame's list in place, which is harmless because clearing and appending do
  // not depend on its order.
  std::partial_sort(scored, taken, scoredEnd, [&](std::size_t a, std::size_t b) {
    const double sumA = scoreSums_[cell(frame, a)];
    const double sumB = scoreSums_[cell(frame, b)];
    return sumA > sumB || (sumA == sumB && a < b);
  });
  active.assign(scored, taken);
  // With clusters 5 and 2 scored and three wanted, index 0 fills the gap and the result is 0, 2,
  // 5.
  for (std::size_t k = 0; active.size() < wanted && k < clusters_; ++k) {
    if (scoreCounts_[cell(frame, k)] == 0) active.push_back(k);
  }
  std::sort(active.begin(), active.end());
}

double ReconstructionFrameBlock::averageScore(std::size_t frame, std::size_t cluster) const {
  // The mean is over the windows that scored the cluster, not all that cover the frame.
  const std::int64_t count = scoreCounts_[cell(frame, cluster)];
  return count == 0 ? 0.0 : scoreSums_[cell(frame, cluster)] / static_cast<double>(count);
}

}  // namespace tessaro
