#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessaro {

// One block of consecutive global frames of an offline reconstruction: per frame and cluster
// the sum and the count of the cluster's scores, per frame the activity sum, the number of
// windows covering it and the clusters it has scores for. A recording is reconstructed block
// after block, so its memory is bounded by the block and the number of clusters, never by
// frames x clusters (an hour in which every embedding keeps its own cluster would ask for
// tens of gigabytes at once).
class ReconstructionFrameBlock {
 public:
  // Bytes a block takes whatever its length, and bytes per frame it holds.
  static std::size_t fixedBytes(std::size_t clusters);
  static std::size_t bytesPerFrame(std::size_t clusters);

  // Room for `capacity` frames of `clusters` clusters, allocated once.
  ReconstructionFrameBlock(std::size_t clusters, std::size_t capacity);

  // Starts the block of `frames` (at most the capacity) global frames from `first`.
  void start(std::size_t first, std::size_t frames);
  std::size_t first() const noexcept { return first_; }
  std::size_t frames() const noexcept { return frames_; }

  // One frame of a window at global frame `g` (inside the block): the frame's weights, one per
  // local speaker, and the cluster of each local speaker (`row`; values outside the clusters
  // mean none). Each cluster scores its largest positive weight; every weight counts towards
  // the activity.
  void addFrame(std::size_t g, std::span<const float> weights, const std::vector<std::int64_t>& row);

  // Frames of the block are numbered from 0 below.
  bool covered(std::size_t frame) const { return coverage_[frame] > 0; }
  // Speakers talking: the average activity rounded half to even, within 0 ... limit; 0 where no
  // window reaches.
  std::int64_t speakerCount(std::size_t frame, std::int64_t limit) const;
  // The first `count` clusters ranked by score sum, largest first (equal sums in increasing
  // index, clusters without a score after all scored ones), in increasing index order.
  // `count` is at most the number of clusters.
  void activeClusters(std::size_t frame, std::int64_t count, std::vector<std::size_t>& active);
  // The cluster's mean score in the frame; 0 without scores.
  double averageScore(std::size_t frame, std::size_t cluster) const;

 private:
  std::size_t cell(std::size_t frame, std::size_t cluster) const { return frame * clusters_ + cluster; }

  std::size_t clusters_;
  std::size_t first_ = 0;
  std::size_t frames_ = 0;
  std::vector<double> scoreSums_;           // capacity x clusters
  std::vector<std::int64_t> scoreCounts_;   // capacity x clusters
  std::vector<std::size_t> scored_;         // capacity x clusters: each frame's scored clusters
  std::vector<std::size_t> scoredCount_;    // per frame
  std::vector<double> activity_;            // per frame
  std::vector<std::int64_t> coverage_;      // per frame
  std::vector<double> best_;                // per cluster: its largest weight in the frame being added
  std::vector<std::size_t> bestClusters_;   // the clusters with a positive best_
};

}  // namespace tessaro
