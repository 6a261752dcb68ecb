/*
 * Turns rows of per-speaker probabilities into segments. addChunk first scans the confirmed rows,
 * which advance each speaker's Track and the finalized lists, then scans the look-ahead rows on
 * copies of those tracks, so the look-ahead pass must come second. Both passes share scanSpeaker,
 * and the presence of a horizon tells it whether it may touch the finalized lists.
 * publishTentative then rebuilds the provisional lists from the pending slot and the pass's own
 * segments. The private helpers do not lock: std::mutex is not recursive, so a public method takes
 * it once and calls them under it.
 */
#include "Tessaro/Diarizer/Sortformer/SortformerTimeline.hpp"

#include <algorithm>
#include <limits>

namespace tessaro {
namespace {

constexpr std::int64_t kTimelineSpeakers = SortformerPostProcessingConfig::numSpeakers;

// Frame arithmetic with configured pads saturates instead of overflowing: a pad near the 64-bit
// limit is absurd but must not make the arithmetic undefined.
std::int64_t plus(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // limit was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t minus(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  // The sign test is the reverse of the one in plus(): subtracting a negative b can only overflow
  // upwards.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Whole rows a chunk really holds: a frame count larger than its values is never read past.
std::int64_t rowsIn(const std::vector<float>& values, std::int64_t frameCount) {
  // The division drops an incomplete last row. With 4 speakers, 10 values make 2 rows, so a
  // frameCount of 3 gives 2 and a negative one gives 0.
  return std::clamp<std::int64_t>(frameCount, 0, static_cast<std::int64_t>(values.size()) / kTimelineSpeakers);
}

float valueAt(const std::vector<float>& values, std::int64_t speaker, std::int64_t row, std::int64_t rows) {
  if (speaker < 0 || speaker >= kTimelineSpeakers || row < 0 || row >= rows) return 0.0f;
  return values[static_cast<std::size_t>(row * kTimelineSpeakers + speaker)];
}

}  // namespace

SortformerTimeline::SortformerTimeline(const SortformerPostProcessingConfig& config) : config_(config) {
  // The scans index the per-speaker lists without checking, so these must have their full size
  // before any pass runs.
  resetUnlocked();
}

SortformerTimeline::SortformerTimeline(const std::vector<float>& allPredictions,
                                       const SortformerPostProcessingConfig& config, bool isComplete)
    : SortformerTimeline(config) {
  const std::int64_t n = static_cast<std::int64_t>(allPredictions.size()) / kTimelineSpeakers;
  // The whole input is one confirmed block starting at frame 0. No tentative pass follows, so
  // trailing is set to list a speaker still talking at the end; finalizeUnlocked() then turns that
  // entry into a segment.
  confirmedPass(allPredictions.data(), n, 0, true);
  framePredictions_.assign(allPredictions.begin(), allPredictions.begin() + n * kTimelineSpeakers);
  numFrames_ = n;
  trimPredictions();
  if (isComplete) finalizeUnlocked();
}

void SortformerTimeline::addChunk(const SortformerChunkResult& chunk) {
  std::lock_guard lock(mutex_);
  const std::int64_t n = rowsIn(chunk.speakerPredictions, chunk.frameCount);
  const std::int64_t tentativeRows = rowsIn(chunk.tentativePredictions, chunk.tentativeFrameCount);
  framePredictions_.insert(framePredictions_.end(), chunk.speakerPredictions.begin(),
                           chunk.speakerPredictions.begin() + n * kTimelineSpeakers);
  tentativePredictions_.assign(chunk.tentativePredictions.begin(),
                               chunk.tentativePredictions.begin() + tentativeRows * kTimelineSpeakers);
  // The scan needs the count before it is raised. With 100 frames so far and 6 new rows, the
  // confirmed pass covers frames 100 to 105 and the look-ahead starts at 106.
  confirmedPass(chunk.speakerPredictions.data(), n, numFrames_, false);
  numFrames_ += n;
  tentativePass(tentativePredictions_.data(), tentativeRows, numFrames_);
  trimPredictions();
}

void SortformerTimeline::finalize() {
  std::lock_guard lock(mutex_);
  finalizeUnlocked();
}

void SortformerTimeline::reset() {
  std::lock_guard lock(mutex_);
  resetUnlocked();
}

void SortformerTimeline::resetUnlocked() {
  framePredictions_.clear();
  tentativePredictions_.clear();
  numFrames_ = 0;
  segments_.assign(kTimelineSpeakers, {});
  tentativeSegments_.assign(kTimelineSpeakers, {});
  tracks_.assign(kTimelineSpeakers, Track{});
}

void SortformerTimeline::finalizeUnlocked() {
  // The look-ahead rows are stored as confirmed but not scanned again: their segments are already
  // in the tentative lists, which are moved below.
  framePredictions_.insert(framePredictions_.end(), tentativePredictions_.begin(), tentativePredictions_.end());
  numFrames_ += static_cast<std::int64_t>(tentativePredictions_.size()) / kTimelineSpeakers;
  tentativePredictions_.clear();
  for (std::int64_t s = 0; s < kTimelineSpeakers; ++s) {
    // The published list already holds the pending segment unless the look-ahead continued it.
    auto& finalized = segments_[s];
    finalized.insert(finalized.end(), tentativeSegments_[s].begin(), tentativeSegments_[s].end());
    tentativeSegments_[s].clear();
    Track& track = tracks_[s];
    if (track.pending) {
      // Only the slot is emptied. Pushing its segment here would list it twice, or list it next to
      // its own longer continuation.
      track.pending.reset();
      track.place = RecentPlace::finalized;
    }
    // Checking the last entry is enough: scanSpeaker tested the earlier ones when they closed,
    // while a segment still open at the end of the block was published without a length test.
    if (!finalized.empty() && finalized.back().length() < config_.minFramesOn) finalized.pop_back();
  }
  trimPredictions();
}

// Example of the horizon: for frames 100 to 105, pads of 1 and 1 and minFramesOff 2, it is 106 - 4
// = 102. A segment ending at 101 is finalized at once; one ending at 102 waits in the pending
// slot.
void SortformerTimeline::confirmedPass(const float* predictions, std::int64_t n, std::int64_t first, bool trailing) {
  if (n <= 0) return;
  // A segment ending at or past the horizon could still be continued by an onset in the next
  // block (within minFramesOff of its end, onset padding included).
  const std::int64_t horizon =
      minus(plus(first, n), plus(plus(config_.onsetPadFrames, config_.offsetPadFrames), config_.minFramesOff));
  for (std::int64_t s = 0; s < kTimelineSpeakers; ++s) {
    std::vector<SortformerSegment> trailingSegments;
    scanSpeaker(s, tracks_[s], predictions, n, first, horizon, trailingSegments);
    // When streaming, tentativePass publishes the lists right afterwards, starting from the tracks
    // left here.
    if (!trailing) continue;
    const std::int64_t end = plus(first + n, config_.offsetPadFrames);
    if (tracks_[s].active && tracks_[s].start < end) {
      trailingSegments.emplace_back(s, tracks_[s].start, end, false, config_.frameDurationSeconds);
    }
    publishTentative(s, tracks_[s], std::move(trailingSegments));
  }
}

// Runs its loop even with n = 0, because publishing is also what removes the previous chunk's
// look-ahead segments and shows a newly pending one.
void SortformerTimeline::tentativePass(const float* predictions, std::int64_t n, std::int64_t first) {
  for (std::int64_t s = 0; s < kTimelineSpeakers; ++s) {
    // The look-ahead explores from the confirmed state without changing it.
    Track track = tracks_[s];
    std::vector<SortformerSegment> tentative;
    if (n > 0) {
      scanSpeaker(s, track, predictions, n, first, std::nullopt, tentative);
      const std::int64_t end = plus(first + n, config_.offsetPadFrames);
      if (track.active && track.start < end) {
        tentative.emplace_back(s, track.start, end, false, config_.frameDurationSeconds);
      }
    }
    // Publishes from the copy. If look-ahead speech continued the pending segment, the copy's slot
    // is empty and only the longer version is listed, while tracks_[s] keeps the original for the
    // next confirmed pass.
    publishTentative(s, track, std::move(tentative));
  }
}

// Example with pads of 1 (onset) and 2 (offset), and minFramesOff 2: an onset at frame 10 gives
// start 9, and a drop at frame 20 gives end 22. A new onset at frame 24 has padded start 23, a gap
// of 1, so the first segment is taken out and speech goes on from start 9. An onset at frame 26
// has a gap of 3 and opens a separate segment.
void SortformerTimeline::scanSpeaker(std::int64_t s, Track& track, const float* predictions, std::int64_t n,
                                     std::int64_t first, std::optional<std::int64_t> horizon,
                                     std::vector<SortformerSegment>& tentative) {
  const bool confirmed = horizon.has_value();
  for (std::int64_t i = 0; i < n; ++i) {
    const float p = predictions[i * kTimelineSpeakers + s];
    const std::int64_t t = first + i;
    if (track.active) {
      if (!(p < config_.offsetThreshold)) continue;  // at or above the offset (or NaN): still speaking
      track.active = false;
      const std::int64_t end = plus(t, config_.offsetPadFrames);
      // A dropped segment leaves track.recent alone, so the next gap is still measured from the
      // last segment that was kept.
      if (minus(end, track.start) <= config_.minFramesOn) continue;  // too short: dropped
      // confirmed is tested first, so the horizon is read only when it holds a value.
      SortformerSegment segment(s, track.start, end, confirmed && end < *horizon, config_.frameDurationSeconds);
      track.recent = {track.start, end};
      if (segment.isFinalized) {
        segments_[s].push_back(std::move(segment));
        track.place = RecentPlace::finalized;
      } else if (confirmed) {
        // The slot is free here: the onset that opened this segment either finalized the earlier
        // pending one or took it out to continue it.
        track.pending = std::move(segment);
        track.place = RecentPlace::pending;
      } else {
        tentative.push_back(std::move(segment));
        track.place = RecentPlace::tentative;
      }
    } else if (p > config_.onsetThreshold) {
      track.active = true;
      // Padding cannot reach back before the start of the stream.
      const std::int64_t newStart = std::max<std::int64_t>(0, minus(t, config_.onsetPadFrames));
      // The gap runs between padded edges, so it can be negative when the pads overlap; that
      // counts as a continuation too.
      if (minus(newStart, track.recent.end) > config_.minFramesOff) {
        track.start = newStart;
        // Nothing later can continue the waiting segment any more.
        if (confirmed) finalizePending(s, track);
        continue;
      }
      // The speech continues the last closed segment: take out that one (and no other); it is
      // made again, longer, when the speech ends.
      if (track.place == RecentPlace::pending) {
        track.pending.reset();
      } else if (track.place == RecentPlace::tentative && !tentative.empty()) {
        // Segments are appended as they close, so the last entry is the one being continued.
        tentative.pop_back();
      } else if (track.place == RecentPlace::finalized && confirmed && !segments_[s].empty() &&
                 segments_[s].back().startFrame == track.recent.start &&
                 segments_[s].back().endFrame == track.recent.end) {
        // Reached, for instance, when a pause lies well inside one block: the segment ended before
        // the horizon and was finalized at once, then speech resumed in the same block.
        segments_[s].pop_back();
      }
      track.place = RecentPlace::none;
      // Before any segment has closed, recent is (0, 0), so an onset whose padded start is at most
      // minFramesOff starts at frame 0.
      track.start = track.recent.start;
    }
  }
  // This also runs after a silent block, which is how a waiting segment gets released. One ending
  // at 102 with horizon 102 is finalized when the next 6 frames move the horizon to 108.
  if (confirmed && track.pending && track.pending->endFrame < *horizon) finalizePending(s, track);
}

void SortformerTimeline::finalizePending(std::int64_t s, Track& track) {
  if (!track.pending) return;
  track.pending->isFinalized = true;
  // Moving it before the next segment can close keeps the speaker's list in closing order.
  segments_[s].push_back(std::move(*track.pending));
  track.pending.reset();
  track.place = RecentPlace::finalized;
}

void SortformerTimeline::publishTentative(std::int64_t s, const Track& track,
                                          std::vector<SortformerSegment> tentative) {
  auto& published = tentativeSegments_[s];
  published.clear();  // keeps its capacity: the lists are rebuilt with every chunk
  // Copied rather than moved, since the track still needs it in later chunks. It goes first
  // because it closed before any look-ahead segment.
  if (track.pending) published.push_back(*track.pending);
  published.insert(published.end(), std::make_move_iterator(tentative.begin()),
                   std::make_move_iterator(tentative.end()));
}

void SortformerTimeline::trimPredictions() {
  if (!config_.maxStoredFrames) return;
  const std::int64_t storedFrames = static_cast<std::int64_t>(framePredictions_.size()) / kTimelineSpeakers;
  // With a limit of 100 and 106 stored rows, the oldest 6 go. numFrames_ is left alone, so
  // absolute frame numbers stay valid.
  const std::int64_t keep = std::clamp<std::int64_t>(*config_.maxStoredFrames, 0, storedFrames);
  framePredictions_.erase(framePredictions_.begin(), framePredictions_.begin() + (storedFrames - keep) * kTimelineSpeakers);
}

float SortformerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
  std::lock_guard lock(mutex_);
  const std::int64_t stored = static_cast<std::int64_t>(framePredictions_.size()) / kTimelineSpeakers;
  const std::int64_t firstStored = numFrames_ - stored;
  // Tested before the subtraction below, which could overflow for an extremely negative frame.
  // With 106 frames counted and 100 stored, frame 6 is row 0 and frame 5 gives 0.
  if (frame < firstStored) return 0.0f;
  return valueAt(framePredictions_, speaker, frame - firstStored, stored);
}

float SortformerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
  std::lock_guard lock(mutex_);
  return valueAt(tentativePredictions_, speaker, frame, static_cast<std::int64_t>(tentativePredictions_.size()) / kTimelineSpeakers);
}

std::vector<float> SortformerTimeline::framePredictions() const {
  std::lock_guard lock(mutex_);
  return framePredictions_;
}

std::vector<float> SortformerTimeline::tentativePredictions() const {
  std::lock_guard lock(mutex_);
  return tentativePredictions_;
}

std::int64_t SortformerTimeline::numFrames() const {
  std::lock_guard lock(mutex_);
  return numFrames_;
}

std::int64_t SortformerTimeline::numTentative() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(tentativePredictions_.size()) / kTimelineSpeakers;
}

float SortformerTimeline::duration() const {
  std::lock_guard lock(mutex_);
  // Counts every confirmed frame, including those whose probabilities were trimmed.
  return static_cast<float>(numFrames_) * config_.frameDurationSeconds;
}

float SortformerTimeline::tentativeDuration() const {
  std::lock_guard lock(mutex_);
  const std::int64_t tentativeRows = static_cast<std::int64_t>(tentativePredictions_.size()) / kTimelineSpeakers;
  return static_cast<float>(numFrames_ + tentativeRows) * config_.frameDurationSeconds;
}

std::vector<std::vector<SortformerSegment>> SortformerTimeline::segments() const {
  std::lock_guard lock(mutex_);
  return segments_;
}

std::vector<std::vector<SortformerSegment>> SortformerTimeline::tentativeSegments() const {
  std::lock_guard lock(mutex_);
  return tentativeSegments_;
}

std::vector<bool> SortformerTimeline::activeSpeakers() const {
  std::lock_guard lock(mutex_);
  std::vector<bool> active;
  // Reads the confirmed tracks only; speech that begins in the look-ahead does not show here.
  for (const Track& track : tracks_) active.push_back(track.active);
  return active;
}

std::vector<std::int64_t> SortformerTimeline::activeStarts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> starts;
  // For an inactive speaker this is the start of an earlier stretch. Each accessor locks
  // separately, so a chunk may arrive between this call and activeSpeakers().
  for (const Track& track : tracks_) starts.push_back(track.start);
  return starts;
}

std::vector<SortformerTimeline::FrameRange> SortformerTimeline::recentSegments() const {
  std::lock_guard lock(mutex_);
  std::vector<FrameRange> recent;
  for (const Track& track : tracks_) recent.push_back(track.recent);
  return recent;
}

}  // namespace tessaro
