#include "Tessaro/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "Platform/Runtime/FalseWarnings.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro {

namespace {

struct Accumulator {
  double start = 0;
  double end = 0;
  double scoreSum = 0;
  std::int64_t frameCount = 0;
};

double chunkStartTime(std::int64_t window, const SegmentationOutput& segmentation, double windowDuration) {
  const auto w = static_cast<std::size_t>(window);
  return w < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[w]
                                              : static_cast<double>(window) * windowDuration;
}

// The latest window end. Windows past the listed offsets start at multiples of the window
// duration, so only the first and the last of them can end latest.
double timelineEnd(const SegmentationOutput& segmentation, double windowDuration) {
  const double span = static_cast<double>(segmentation.numFrames) * segmentation.frameDuration;
  double end = 0;
  const auto listed = std::min<std::int64_t>(segmentation.numChunks,
                                             static_cast<std::int64_t>(segmentation.chunkOffsets.size()));
  const auto consider = [&](double value) { end = std::isnan(value) || std::isnan(end) ? NAN : std::max(end, value); };
  for (std::int64_t w = 0; w < listed; ++w) consider(segmentation.chunkOffsets[static_cast<std::size_t>(w)] + span);
  if (listed < segmentation.numChunks) {
    consider(static_cast<double>(listed) * windowDuration + span);
    consider(static_cast<double>(segmentation.numChunks - 1) * windowDuration + span);
  }
  return end;
}

std::size_t clampedFrame(double position, std::int64_t frames) {
  if (!(position >= 0)) return 0;
  if (position > static_cast<double>(frames - 1)) return static_cast<std::size_t>(frames - 1);
  return static_cast<std::size_t>(position);
}

void appendSegment(std::int64_t cluster, const Accumulator& run, double endTime,
                   const std::vector<std::vector<double>>& centroids, std::vector<TimedSpeakerSegment>& output) {
  if (!(endTime > run.start)) return;
  const double average = run.frameCount > 0 ? run.scoreSum / static_cast<double>(run.frameCount) : run.scoreSum;
  std::vector<float> embedding;
  if (cluster >= 0 && static_cast<std::size_t>(cluster) < centroids.size()) {
    const auto& centroid = centroids[static_cast<std::size_t>(cluster)];
    embedding.assign(centroid.begin(), centroid.end());
  } else if (!centroids.empty()) {
    embedding.assign(centroids.front().size(), 0.0f);
  }
  PLATFORM_FALSE_WARNING_BEGIN("-Wrestrict")  // GCC 12 falsely: a concatenation from a literal
  output.emplace_back("S" + std::to_string(cluster + 1), std::move(embedding), static_cast<float>(run.start),
                      static_cast<float>(endTime), static_cast<float>(std::clamp(average, 0.0, 1.0)));
  PLATFORM_FALSE_WARNING_END
}

void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    return a.startTimeSeconds() < b.startTimeSeconds();
  });
}

}  // namespace

// Per global frame: score sums and counts per cluster, activity sum and window coverage.
struct OfflineReconstruction::Timeline {
  std::int64_t frames = 0;
  std::size_t clusters = 0;
  std::vector<double> scoreSums;           // frames x clusters
  std::vector<std::int64_t> scoreCounts;   // frames x clusters
  std::vector<double> activity;
  std::vector<std::int64_t> coverage;

  Timeline(std::int64_t frames, std::size_t clusters)
      : frames(frames),
        clusters(clusters),
        scoreSums(static_cast<std::size_t>(frames) * clusters, 0.0),
        scoreCounts(static_cast<std::size_t>(frames) * clusters, 0),
        activity(static_cast<std::size_t>(frames), 0.0),
        coverage(static_cast<std::size_t>(frames), 0) {}

  void addWindow(const FrameMatrix& weights, const std::vector<std::int64_t>& row, double start, double frameDuration) {
    std::vector<double> best(clusters);
    for (std::size_t f = 0; f < weights.size(); ++f) {
      const auto frame = weights[f];
      const std::size_t g = clampedFrame(std::round((static_cast<double>(f) * frameDuration + start) / frameDuration), frames);
      std::fill(best.begin(), best.end(), 0.0);
      const std::size_t speakers = std::min(row.size(), frame.size());
      for (std::size_t l = 0; l < speakers; ++l) {
        const std::int64_t k = row[l];
        if (k >= 0 && static_cast<std::size_t>(k) < clusters) {
          best[static_cast<std::size_t>(k)] = std::max(best[static_cast<std::size_t>(k)], static_cast<double>(frame[l]));
        }
      }
      for (const float weight : frame) activity[g] += weight;
      coverage[g] += 1;
      for (std::size_t k = 0; k < clusters; ++k) {
        if (best[k] > 0) {
          scoreSums[g * clusters + k] += best[k];
          scoreCounts[g * clusters + k] += 1;
        }
      }
    }
  }

  // Speakers talking in each frame: the average activity rounded half to even, within
  // 0 ... limit; 0 where no window reaches.
  std::vector<std::int64_t> speakerCounts(std::int64_t limit) const {
    std::vector<std::int64_t> counts(static_cast<std::size_t>(frames), 0);
    for (std::size_t g = 0; g < counts.size(); ++g) {
      if (coverage[g] <= 0) continue;
      const double rounded = std::nearbyint(activity[g] / static_cast<double>(coverage[g]));
      counts[g] = !(rounded > 0) ? 0 : rounded >= static_cast<double>(limit) ? limit : static_cast<std::int64_t>(rounded);
    }
    return counts;
  }

  double averageScore(std::size_t g, std::size_t k) const {
    const std::int64_t count = scoreCounts[g * clusters + k];
    return count == 0 ? 0.0 : scoreSums[g * clusters + k] / static_cast<double>(count);
  }
};

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids) const {
  const double fd = segmentation.frameDuration;
  if (segmentation.numChunks < 1 || segmentation.numFrames < 1 || !(fd > 0)) return {};
  const double windowDuration = config_.windowDuration();
  const double end = timelineEnd(segmentation, windowDuration);
  const double frameCount = std::max(1.0, std::ceil(end / fd));
  if (!std::isfinite(end) || !(frameCount <= static_cast<double>(maxTimelineFrames))) {
    logger_.warning("Reconstruction skipped: the segmentation's windows end at " + describeDouble(end) +
                    " s, which is no timeline of at most 2147483648 frames");
    return {};
  }

  const std::size_t K = std::max<std::size_t>(1, centroids.size());
  Timeline timeline(static_cast<std::int64_t>(frameCount), K);
  const std::vector<std::int64_t> unassigned(static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numSpeakers)), -2);
  const auto windows = std::min<std::int64_t>(segmentation.numChunks,
                                              static_cast<std::int64_t>(segmentation.speakerWeights.size()));
  for (std::int64_t w = 0; w < windows; ++w) {
    const FrameMatrix& weights = segmentation.speakerWeights[static_cast<std::size_t>(w)];
    if (weights.empty()) continue;
    const auto& row = static_cast<std::size_t>(w) < hardClusters.size() ? hardClusters[static_cast<std::size_t>(w)] : unassigned;
    timeline.addWindow(weights, row, chunkStartTime(w, segmentation, windowDuration), fd);
  }

  const auto counts = timeline.speakerCounts(std::min<std::int64_t>(segmentation.numSpeakers, static_cast<std::int64_t>(K)));
  std::map<std::int64_t, std::int64_t> histogram;
  for (std::size_t g = 0; g < counts.size(); ++g) {
    if (timeline.coverage[g] > 0) ++histogram[counts[g]];
  }
  if (!histogram.empty()) {
    std::string pairs;
    for (const auto& [count, frames] : histogram) {
      pairs += (pairs.empty() ? "" : ", ") + std::to_string(count) + ":" + std::to_string(frames);
    }
    logger_.debug("Speaker-count histogram " + pairs);
  }

  std::vector<TimedSpeakerSegment> segments;
  std::vector<std::optional<Accumulator>> open(K);
  std::vector<std::size_t> ranking(K);
  std::vector<char> active(K);
  for (std::size_t g = 0; g < counts.size(); ++g) {
    const double t0 = static_cast<double>(g) * fd;
    const double t1 = fd + static_cast<double>(g) * fd;
    std::fill(active.begin(), active.end(), 0);
    if (counts[g] >= 1) {
      std::iota(ranking.begin(), ranking.end(), 0);
      std::stable_sort(ranking.begin(), ranking.end(), [&](std::size_t a, std::size_t b) {
        return timeline.scoreSums[g * K + a] > timeline.scoreSums[g * K + b];
      });
      for (std::int64_t i = 0; i < counts[g]; ++i) active[ranking[static_cast<std::size_t>(i)]] = 1;
    }
    for (std::size_t k = 0; k < K; ++k) {
      if (!active[k]) {
        if (open[k]) appendSegment(static_cast<std::int64_t>(k), *open[k], t0, centroids, segments);
        open[k].reset();
        continue;
      }
      const double score = timeline.averageScore(g, k);
      if (open[k]) {
        open[k]->end = t1;
        open[k]->scoreSum += score;
        open[k]->frameCount += 1;
      } else {
        open[k] = Accumulator{t0, t1, score, 1};
      }
    }
  }
  for (std::size_t k = 0; k < K; ++k) {
    if (open[k]) appendSegment(static_cast<std::int64_t>(k), *open[k], open[k]->end, centroids, segments);
  }

  const double gap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
  return sanitize(mergeSegments(std::move(segments), gap));
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) {
  if (segments.empty()) return {};
  sortByStart(segments);
  std::vector<TimedSpeakerSegment> merged;
  TimedSpeakerSegment current = segments.front();
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const TimedSpeakerSegment& next = segments[i];
    const double gap = static_cast<double>(next.startTimeSeconds()) - static_cast<double>(current.endTimeSeconds());
    if (next.speakerId() == current.speakerId() && gap <= gapThreshold) {
      current = TimedSpeakerSegment(current.speakerId(), current.embedding(), current.startTimeSeconds(),
                                    std::max(current.endTimeSeconds(), next.endTimeSeconds()), blendedQuality(current, next));
    } else {
      merged.push_back(std::move(current));
      current = next;
    }
  }
  merged.push_back(std::move(current));
  return merged;
}

float OfflineReconstruction::blendedQuality(const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
  const auto durationA = static_cast<double>(a.endTimeSeconds() - a.startTimeSeconds());
  const auto durationB = static_cast<double>(b.endTimeSeconds() - b.startTimeSeconds());
  const double total = durationA + durationB;
  const double blended = total > 0 ? (durationA * a.qualityScore() + durationB * b.qualityScore()) / total
                                   : (static_cast<double>(a.qualityScore()) + b.qualityScore()) * 0.5;
  return static_cast<float>(std::clamp(blended, 0.0, 1.0));
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
  sortByStart(segments);
  const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                 static_cast<float>(config_.segmentation.minDurationOn));
  std::erase_if(segments, [&](const TimedSpeakerSegment& segment) {
    return !(segment.endTimeSeconds() - segment.startTimeSeconds() >= minimum);
  });
  return config_.embedding.excludeOverlap ? excludeOverlaps(segments) : segments;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
  const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
  std::vector<TimedSpeakerSegment> kept;
  for (const auto& segment : segments) {
    const float start = segment.startTimeSeconds();
    const float end = segment.endTimeSeconds();
    const float begin = kept.empty() ? start : std::max(start, kept.back().endTimeSeconds());
    if (end <= begin || end - begin < minimum) continue;
    const float ratio = end - start > 0 ? (end - begin) / (end - start) : 1.0f;
    kept.emplace_back(segment.speakerId(), segment.embedding(), begin, end,
                      std::clamp(segment.qualityScore() * ratio, 0.0f, 1.0f));
  }
  return kept;
}

std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
  std::map<std::string, std::pair<std::vector<float>, std::int64_t>> sums;
  for (const auto& segment : segments) {
    auto& [sum, count] = sums[segment.speakerId()];
    if (count == 0) sum.assign(segment.embedding().size(), 0.0f);
    for (std::size_t d = 0; d < sum.size() && d < segment.embedding().size(); ++d) sum[d] += segment.embedding()[d];
    ++count;
  }
  std::map<std::string, std::vector<float>> database;
  for (auto& [id, entry] : sums) {
    const float scale = 1.0f / static_cast<float>(entry.second);
    for (float& value : entry.first) value *= scale;
    database.emplace(id, std::move(entry.first));
  }
  return database;
}

}  // namespace tessaro
