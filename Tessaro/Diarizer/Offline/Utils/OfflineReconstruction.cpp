/*
 * Turns windowed speaker weights and their cluster assignments into one timeline of speaker
 * segments. buildSegments sizes the timeline and walks it in blocks that fit a memory budget: the
 * feed adds the window frames that fall in a block, then the runs object extends, opens or closes
 * one run per cluster, frame by frame. Runs carry over from block to block, so block borders leave
 * no cut. The closed runs are then merged across short gaps, filtered by length and, if
 * configured, trimmed so that they don't overlap. buildSpeakerDatabase separately averages segment
 * embeddings per speaker.
 */
#include "Tessaro/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Platform/Runtime/FalseWarnings.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Diarizer/Offline/Utils/ReconstructionFrameBlock.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro {

namespace {

// One cluster's unbroken stretch of active frames, with times in seconds. The score sum and frame
// count give the segment's average quality when the run closes.
struct Accumulator {
  double start = 0;
  double end = 0;
  double scoreSum = 0;
  std::int64_t frameCount = 0;
};

double chunkStartTime(std::int64_t window, const SegmentationOutput& segmentation, double windowDuration) {
  const auto w = static_cast<std::size_t>(window);
  // Without a listed offset, windows are laid end to end: window 3 of 10 s starts at 30 s.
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
  // A NaN has to stick so that buildSegments can refuse the timeline. Plain std::max would drop a
  // NaN `value` and hide it.
  const auto consider = [&](double value) { end = std::isnan(value) || std::isnan(end) ? NAN : std::max(end, value); };
  for (std::int64_t w = 0; w < listed; ++w) consider(segmentation.chunkOffsets[static_cast<std::size_t>(w)] + span);
  if (listed < segmentation.numChunks) {
    consider(static_cast<double>(listed) * windowDuration + span);
    consider(static_cast<double>(segmentation.numChunks - 1) * windowDuration + span);
  }
  return end;
}

std::size_t clampedFrame(double position, std::int64_t frames) {
  // The negated test sends NaN to frame 0 along with negative positions.
  if (!(position >= 0)) return 0;
  // Compared before the cast, because converting a double that does not fit the integer type is
  // undefined.
  if (position > static_cast<double>(frames - 1)) return static_cast<std::size_t>(frames - 1);
  return static_cast<std::size_t>(position);
}

void appendSegment(std::int64_t cluster, const Accumulator& run, double endTime,
                   const std::vector<std::vector<double>>& centroids, std::vector<TimedSpeakerSegment>& output) {
  // Drops runs without positive length, and runs whose times are NaN.
  if (!(endTime > run.start)) return;
  const double average = run.frameCount > 0 ? run.scoreSum / static_cast<double>(run.frameCount) : run.scoreSum;
  std::vector<float> embedding;
  if (cluster >= 0 && static_cast<std::size_t>(cluster) < centroids.size()) {
    const auto& centroid = centroids[static_cast<std::size_t>(cluster)];
    embedding.assign(centroid.begin(), centroid.end());
  } else if (!centroids.empty()) {
    // A cluster without a centroid gets zeros of the first centroid's length, so its embedding has
    // that size too. With no centroids at all the embedding stays empty.
    embedding.assign(centroids.front().size(), 0.0f);
  }
  PLATFORM_FALSE_WARNING_BEGIN("-Wrestrict")  // GCC 12 falsely: a concatenation from a literal
  output.emplace_back("S" + std::to_string(cluster + 1), std::move(embedding), static_cast<float>(run.start),
                      static_cast<float>(endTime), static_cast<float>(std::clamp(average, 0.0, 1.0)));
  PLATFORM_FALSE_WARNING_END
}

void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
  // A stable sort keeps segments with equal starts in the order they were closed, so equal input
  // gives equal output.
  std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    return a.startTimeSeconds() < b.startTimeSeconds();
  });
}

// The windows' frames, handed to the blocks in turn. A window's global frame never decreases
// from one of its frames to the next (the position is a product, a sum and a quotient by
// positive values, each rounded monotonically, then rounded and clamped), so each window keeps
// a cursor: its frames before it lie in earlier blocks. Only the windows that have reached the
// block and not yet ended are visited, in window order, so a block costs the windows that
// overlap it, not all of them. Within a block the frames thus arrive window by window, each
// window's in order, which is the order in which they would reach one grid of the whole
// recording: every sum comes out the same.
class ReconstructionWindowFeed {
 public:
  ReconstructionWindowFeed(const SegmentationOutput& segmentation,
                           const std::vector<std::vector<std::int64_t>>& hardClusters, double windowDuration,
                           std::int64_t timelineFrames)
      : segmentation_(segmentation),
        hardClusters_(hardClusters),
        windowDuration_(windowDuration),
        timelineFrames_(timelineFrames) {
    // Windows without a weight matrix are left out here, although timelineEnd still counts them in
    // the length of the timeline.
    const auto windows = static_cast<std::size_t>(
        std::min<std::int64_t>(segmentation.numChunks, static_cast<std::int64_t>(segmentation.speakerWeights.size())));
    cursors_.assign(windows, 0);
    firstFrames_.resize(windows);
    for (std::size_t w = 0; w < windows; ++w) {
      firstFrames_[w] = globalFrame(0, start(w));
      if (!segmentation.speakerWeights[w].empty()) waiting_.push_back(w);
    }
    // Offsets need not be increasing, so the windows are ordered by where they begin. fill can
    // then stop at the first one that starts beyond the block.
    std::stable_sort(waiting_.begin(), waiting_.end(),
                     [&](std::size_t a, std::size_t b) { return firstFrames_[a] < firstFrames_[b]; });
  }

  // Adds every window frame whose global frame lies in the block.
  void fill(ReconstructionFrameBlock& block) {
    // `end` is exclusive. Blocks must be passed in increasing order without gaps, since the
    // cursors and nextWaiting_ only move forward.
    const std::size_t end = block.first() + block.frames();
    for (; nextWaiting_ < waiting_.size() && firstFrames_[waiting_[nextWaiting_]] < end; ++nextWaiting_) {
      const std::size_t w = waiting_[nextWaiting_];
      // Inserted by window index, not by arrival, because the order in which frames are added
      // affects the rounding of the sums.
      live_.insert(std::lower_bound(live_.begin(), live_.end(), w), w);
    }
    for (const std::size_t w : live_) {
      const FrameMatrix& weights = segmentation_.speakerWeights[w];
      // A window without a cluster row has no clustered speaker; its weights still count.
      const std::vector<std::int64_t>& row = w < hardClusters_.size() ? hardClusters_[w] : noClusters_;
      const double windowStart = start(w);
      // A reference, so that breaking out of the loop leaves the cursor on the first frame of the
      // next block. If a window's frames fall on 990 onwards and the block ends at 1000, ten are
      // added and the cursor stays at 10.
      std::size_t& f = cursors_[w];
      for (; f < weights.size(); ++f) {
        const std::size_t g = globalFrame(f, windowStart);
        if (g >= end) break;
        block.addFrame(g, weights[f], row);
      }
    }
    // A window leaves once its last frame is added, so later blocks do not visit it.
    std::erase_if(live_, [&](std::size_t w) { return cursors_[w] >= segmentation_.speakerWeights[w].size(); });
  }

 private:
  double start(std::size_t w) const { return chunkStartTime(static_cast<std::int64_t>(w), segmentation_, windowDuration_); }

  std::size_t globalFrame(std::size_t f, double windowStart) const {
    const double fd = segmentation_.frameDuration;
    // With frames of 0.5 s and a window starting at 1.2 s, frame 3 lies at 2.7 s, which is 5.4
    // frames and rounds to global frame 5.
    return clampedFrame(std::round((static_cast<double>(f) * fd + windowStart) / fd), timelineFrames_);
  }

  // Segmentation and clusters are held by reference and must outlive the feed.
  const SegmentationOutput& segmentation_;
  const std::vector<std::vector<std::int64_t>>& hardClusters_;
  // A member rather than a temporary, so that the row reference in fill has something lasting to
  // bind to.
  const std::vector<std::int64_t> noClusters_;
  double windowDuration_;
  std::int64_t timelineFrames_;
  std::vector<std::size_t> cursors_;      // per window: its first frame not yet added
  std::vector<std::size_t> firstFrames_;  // per window: the global frame of its first frame
  std::vector<std::size_t> waiting_;      // windows with frames, by first frame
  std::size_t nextWaiting_ = 0;           // the first of them not yet reached
  std::vector<std::size_t> live_;         // reached and not ended, in window order
};

// The open runs: one per cluster active in the last frame, in increasing cluster order.
class ReconstructionRuns {
 public:
  // Segments reach `output` in the order their runs close, not by start time. mergeSegments sorts
  // them later.
  ReconstructionRuns(const std::vector<std::vector<double>>& centroids, std::vector<TimedSpeakerSegment>& output)
      : centroids_(centroids), output_(output) {}

  // Frame `frame` of the block, [t0, t1), with its active clusters in increasing order: runs of
  // clusters no longer active end at t0 (in increasing cluster order), the active ones extend
  // or open.
  void advance(const ReconstructionFrameBlock& block, std::size_t frame, double t0, double t1,
               const std::vector<std::size_t>& active) {
    // Walks two lists sorted by cluster side by side. With clusters 0 and 2 open and 1 and 2
    // active, 0 closes at t0, 1 opens and 2 is extended. An unsorted `active` would close runs
    // that are still going.
    next_.clear();
    auto open = open_.begin();
    for (const std::size_t k : active) {
      for (; open != open_.end() && open->first < k; ++open) close(*open, t0);
      const double score = block.averageScore(frame, k);
      if (open != open_.end() && open->first == k) {
        Accumulator run = open->second;
        run.end = t1;
        run.scoreSum += score;
        run.frameCount += 1;
        next_.emplace_back(k, run);
        ++open;
      } else {
        next_.emplace_back(k, Accumulator{t0, t1, score, 1});
      }
    }
    for (; open != open_.end(); ++open) close(*open, t0);
    // Swapping lets both vectors keep their storage from frame to frame. The old runs left in
    // next_ are cleared on the next call.
    std::swap(open_, next_);
  }

  // After the last frame: every open run ends with its last frame.
  void finish() {
    // No later frame supplies a closing time here, so each run ends at the t1 of its own last
    // frame.
    for (const auto& run : open_) close(run, run.second.end);
    open_.clear();
  }

 private:
  void close(const std::pair<std::size_t, Accumulator>& run, double endTime) {
    appendSegment(static_cast<std::int64_t>(run.first), run.second, endTime, centroids_, output_);
  }

  const std::vector<std::vector<double>>& centroids_;
  std::vector<TimedSpeakerSegment>& output_;
  std::vector<std::pair<std::size_t, Accumulator>> open_;
  std::vector<std::pair<std::size_t, Accumulator>> next_;
};

}  // namespace

std::size_t OfflineReconstruction::blockFrames(std::size_t clusters, std::size_t timelineFrames) const {
  const std::size_t fixed = ReconstructionFrameBlock::fixedBytes(clusters);
  const std::size_t perFrame = ReconstructionFrameBlock::bytesPerFrame(clusters);
  // The first comparison guards the subtraction, which is unsigned and would wrap to a huge budget
  // if the fixed part alone did not fit.
  if (memoryBudgetBytes_ < fixed || (memoryBudgetBytes_ - fixed) / perFrame == 0) {
    throw OfflineDiarizationError::processingFailed(
        "Reconstruction of " + std::to_string(clusters) + " clusters needs " + std::to_string(fixed + perFrame) +
        " bytes for a block of one frame, more than its memory budget of " + std::to_string(memoryBudgetBytes_) +
        " bytes");
  }
  // With 100 fixed bytes, 40 per frame and a budget of 500, the budget allows 10 frames. A shorter
  // timeline or maxBlockFrames can lower that.
  return std::min({timelineFrames, maxBlockFrames, (memoryBudgetBytes_ - fixed) / perFrame});
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids) const {
  const double fd = segmentation.frameDuration;
  // The negated comparison refuses a NaN frame duration as well as zero and negative ones, before
  // it is used as a divisor.
  if (segmentation.numChunks < 1 || segmentation.numFrames < 1 || !(fd > 0)) return {};
  const double windowDuration = config_.windowDuration();
  const double end = timelineEnd(segmentation, windowDuration);
  // A partly filled last frame counts as a whole one: 10.2 s at 0.5 s per frame gives 21 frames.
  const double frameCount = std::max(1.0, std::ceil(end / fd));
  // This has to come before the cast to an integer below. The negated comparison also catches a
  // NaN frame count.
  if (!std::isfinite(end) || !(frameCount <= static_cast<double>(maxTimelineFrames))) {
    logger_.warning("Reconstruction skipped: the segmentation's windows end at " + describeDouble(end) +
                    " s, which is no timeline of at most 2147483648 frames");
    return {};
  }

  const auto frames = static_cast<std::size_t>(frameCount);
  // At least one cluster, so the block still has a column to work with when there are no
  // centroids.
  const std::size_t K = std::max<std::size_t>(1, centroids.size());
  const std::size_t capacity = blockFrames(K, frames);
  ReconstructionFrameBlock block(K, capacity);
  ReconstructionWindowFeed feed(segmentation, hardClusters, windowDuration, static_cast<std::int64_t>(frames));
  std::vector<TimedSpeakerSegment> segments;
  ReconstructionRuns runs(centroids, segments);
  // The limit on simultaneous speakers is the smaller of slots per window and clusters: 3 slots
  // and 2 clusters give 2.
  const std::int64_t limit = std::min<std::int64_t>(segmentation.numSpeakers, static_cast<std::int64_t>(K));
  std::map<std::int64_t, std::int64_t> histogram;
  std::vector<std::size_t> active;
  for (std::size_t first = 0; first < frames; first += capacity) {
    // The block must be started at its new position, then filled, before any frame is read. 2500
    // frames with a capacity of 1000 run as 1000, 1000 and 500.
    block.start(first, std::min(capacity, frames - first));
    feed.fill(block);
    for (std::size_t frame = 0; frame < block.frames(); ++frame) {
      const std::int64_t count = block.speakerCount(frame, limit);
      // The histogram leaves out frames that the block reports as not covered, but those frames
      // still go through advance, where open runs can end.
      if (block.covered(frame)) ++histogram[count];
      block.activeClusters(frame, count, active);
      // Times come from the frame's place on the whole timeline, not in the block, so a run can
      // continue across a block border.
      const auto g = static_cast<double>(first + frame);
      runs.advance(block, frame, g * fd, fd + g * fd, active);
    }
  }
  // Has to run before `segments` is moved below, or speakers still active in the last frame would
  // be missing.
  runs.finish();
  if (!histogram.empty()) {
    std::string pairs;
    for (const auto& [count, covered] : histogram) {
      pairs += (pairs.empty() ? "" : ", ") + std::to_string(count) + ":" + std::to_string(covered);
    }
    logger_.debug("Speaker-count histogram " + pairs);
  }

  // The larger of the two settings decides which pauses are bridged.
  const double gap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
  // Merging comes before the length filter, so short pieces of one speaker can join into a segment
  // long enough to keep.
  return sanitize(mergeSegments(std::move(segments), gap));
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) {
  if (segments.empty()) return {};
  // Only neighbours in start order are compared, so another speaker starting in between prevents a
  // merge: S1 0-2, S2 1-3 and S1 2.1-4 stay three segments, whatever the threshold.
  sortByStart(segments);
  std::vector<TimedSpeakerSegment> merged;
  TimedSpeakerSegment current = segments.front();
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const TimedSpeakerSegment& next = segments[i];
    // Negative when the segments overlap, which merges them for any threshold of 0 or more.
    const double gap = static_cast<double>(next.startTimeSeconds()) - static_cast<double>(current.endTimeSeconds());
    if (next.speakerId() == current.speakerId() && gap <= gapThreshold) {
      // Taking the later end keeps a segment nested inside `current` from shortening it. The
      // embedding stays that of the earlier segment, while the quality is blended from both.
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
  // Weighted by duration: 2 s at 0.9 and 1 s at 0.6 give 2.4 / 3 = 0.8. Without any duration to
  // weight by, the plain mean is used.
  const double blended = total > 0 ? (durationA * a.qualityScore() + durationB * b.qualityScore()) / total
                                   : (static_cast<double>(a.qualityScore()) + b.qualityScore()) * 0.5;
  return static_cast<float>(std::clamp(blended, 0.0, 1.0));
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
  sortByStart(segments);
  // A segment has to meet both minimum durations, so the larger one is applied.
  const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                 static_cast<float>(config_.segmentation.minDurationOn));
  std::erase_if(segments, [&](const TimedSpeakerSegment& segment) {
    // Written as a negated comparison so that a NaN duration is removed too.
    return !(segment.endTimeSeconds() - segment.startTimeSeconds() >= minimum);
  });
  return config_.embedding.excludeOverlap ? excludeOverlaps(segments) : segments;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
  const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
  std::vector<TimedSpeakerSegment> kept;
  // Needs segments sorted by start. The earlier segment keeps the contested time and the later one
  // loses its beginning, so the last kept segment has the latest end and is the only one to
  // compare with.
  for (const auto& segment : segments) {
    const float start = segment.startTimeSeconds();
    const float end = segment.endTimeSeconds();
    const float begin = kept.empty() ? start : std::max(start, kept.back().endTimeSeconds());
    // A segment lying wholly inside kept time is dropped. The first test does this even when the
    // minimum duration is 0.
    if (end <= begin || end - begin < minimum) continue;
    // Quality shrinks with the share that is left. If kept time ends at 5 s, a segment from 4 to 8
    // s with quality 0.8 becomes 5 to 8 s, with ratio 0.75 and quality 0.6.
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
    // The first mention of a speaker creates an empty sum with count 0, which the next line uses
    // to set the vector's length. Every segment weighs the same, however long it is.
    auto& [sum, count] = sums[segment.speakerId()];
    if (count == 0) sum.assign(segment.embedding().size(), 0.0f);
    // The speaker's first segment fixes the length. Extra values in later embeddings are ignored,
    // and a shorter one adds what it has but still counts as a full segment.
    for (std::size_t d = 0; d < sum.size() && d < segment.embedding().size(); ++d) sum[d] += segment.embedding()[d];
    ++count;
  }
  std::map<std::string, std::vector<float>> database;
  for (auto& [id, entry] : sums) {
    // The count is at least 1, because an entry is created only when a segment is added to it.
    const float scale = 1.0f / static_cast<float>(entry.second);
    for (float& value : entry.first) value *= scale;
    database.emplace(id, std::move(entry.first));
  }
  return database;
}

}  // namespace tessaro
