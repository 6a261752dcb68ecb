// Offline segmentation: chunk probabilities to padded speech ranges, then to segments or audio.
#include <algorithm>

#include "Platform/Runtime/FalseWarnings.hpp"
#include "Tessaro/VAD/SampleArithmetic.hpp"
#include "Tessaro/VAD/VadManager.hpp"

namespace tessaro {

using SampleRange = VadManager::SampleRange;

namespace {

// The configuration's durations as sample counts, checked in field order before any work.
struct SegmentationCounts {
  std::int64_t minSpeech;
  std::int64_t minSilence;
  std::optional<std::int64_t> maxSpeech;  // none: no limit
  std::int64_t pad;
  std::int64_t minSplitSilence;
};

SegmentationCounts countsOf(const VadSegmentationConfig& config) {
  SegmentationCounts counts{};
  counts.minSpeech = config.minSpeechSamples();
  counts.minSilence = config.minSilenceSamples();
  const auto maxSpeech = config.maxSpeechSamples();
  counts.pad = config.paddingSamples();
  counts.minSplitSilence = config.minSplitSilenceSamples();
  // A split must leave room for the chunk that triggers it and for both paddings.
  if (maxSpeech) {
    const auto room = saturatingAdd(VadManager::chunkSize, saturatingAdd(counts.pad, counts.pad));
    counts.maxSpeech = std::max<std::int64_t>(0, saturatingSubtract(*maxSpeech, room));
  }
  return counts;
}

// Refuses, before any work, a configuration whose durations have no sample count.
void requireSampleCounts(const VadSegmentationConfig& config) { static_cast<void>(countsOf(config)); }

// A silence inside speech that is long enough to split at.
struct CandidateSilence {
  std::int64_t start;
  std::int64_t duration;  // up to the chunk where speech came back
  float minProbability;   // the quietest low chunk of the silence
};

// The first pass: hysteresis over the chunks, ending speech after enough silence and
// splitting speech that grows beyond the maximum.
class SpeechTracker {
 public:
  SpeechTracker(const SegmentationCounts& counts, float upper, float lower, const VadSegmentationConfig& config,
                std::int64_t length)
      : counts_(counts), upper_(upper), lower_(lower), config_(config), length_(length) {}

  // A NaN probability is neither speech nor low: it changes nothing.
  void step(float probability, std::int64_t position) {
    if (probability >= upper_) {
      if (silence_ && position - silence_->start > counts_.minSplitSilence) {
        PLATFORM_FALSE_WARNING_BEGIN("-Wmaybe-uninitialized")  // GCC 12 falsely: silence_ holds a value here
        candidates_.push_back({silence_->start, position - silence_->start, silence_->minProbability});
        PLATFORM_FALSE_WARNING_END
      }
      silence_.reset();
      if (!triggered_) {
        triggered_ = true;
        start_ = position;
        return;
      }
    }
    if (!triggered_) return;
    if (counts_.maxSpeech && position - start_ > *counts_.maxSpeech) {
      split(probability, position);
      return;
    }
    if (probability < lower_) lowChunk(probability, position);
  }

  // Speech still running at the end is kept when long enough.
  std::vector<SampleRange> finish() {
    if (triggered_ && length_ > start_ && length_ - start_ >= counts_.minSpeech) ranges_.push_back({start_, length_});
    return std::move(ranges_);
  }

 private:
  struct OpenSilence {
    std::int64_t start;
    float minProbability;
  };

  void lowChunk(float probability, std::int64_t position) {
    if (!silence_) silence_ = OpenSilence{position, probability};
    if (position - silence_->start >= counts_.minSilence) {
      keepSpeechUntil(silence_->start);
      stopSpeech();
      return;
    }
    silence_->minProbability = std::min(probability, silence_->minProbability);
  }

  void split(float probability, std::int64_t position) {
    const auto candidate = chooseCandidate();
    keepSpeechUntil(candidate ? candidate->start : position);
    // A candidate that ended before this chunk leaves speech behind it to go on with; one
    // that this very chunk closed, or a plain cut, ends the speech here.
    if (candidate && candidate->start + candidate->duration < position) {
      start_ = candidate->start + candidate->duration;
      candidates_.clear();
      silence_.reset();
      if (probability < lower_) lowChunk(probability, position);
    } else {
      stopSpeech();
    }
  }

  // The longest quiet candidate, else the longest (or the most recent) of all; earliest on ties.
  std::optional<CandidateSilence> chooseCandidate() const {
    if (candidates_.empty()) return std::nullopt;
    const CandidateSilence* best = nullptr;
    for (const auto& candidate : candidates_) {
      if (candidate.minProbability <= config_.silenceThresholdForSplit && (!best || candidate.duration > best->duration)) {
        best = &candidate;
      }
    }
    if (best) return *best;
    if (!config_.useMaxPossibleSilenceAtMaxSpeech) return candidates_.back();
    return *std::max_element(candidates_.begin(), candidates_.end(),
                             [](const auto& a, const auto& b) { return a.duration < b.duration; });
  }

  void keepSpeechUntil(std::int64_t end) {
    if (start_ < end && end - start_ >= counts_.minSpeech) ranges_.push_back({start_, std::min(end, length_)});
  }

  void stopSpeech() {
    triggered_ = false;
    candidates_.clear();
    silence_.reset();
  }

  const SegmentationCounts& counts_;
  const float upper_;
  const float lower_;
  const VadSegmentationConfig& config_;
  const std::int64_t length_;

  bool triggered_ = false;
  std::int64_t start_ = 0;
  std::optional<OpenSilence> silence_;
  std::vector<CandidateSilence> candidates_;
  std::vector<SampleRange> ranges_;
};

// The second pass: `pad` samples around every range, half the gap each where neighbours are
// closer than two paddings; ranges stay inside [0, length) and empty ones go.
void padRanges(std::vector<SampleRange>& ranges, std::int64_t pad, std::int64_t length) {
  if (ranges.empty()) return;
  ranges.front().start = std::max<std::int64_t>(0, saturatingSubtract(ranges.front().start, pad));
  for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
    const std::int64_t gap = ranges[i + 1].start - ranges[i].end;
    const std::int64_t shift = gap < saturatingAdd(pad, pad) ? gap / 2 : pad;
    ranges[i].end = std::min(saturatingAdd(ranges[i].end, shift), length);
    ranges[i + 1].start = std::max<std::int64_t>(0, saturatingSubtract(ranges[i + 1].start, shift));
  }
  ranges.back().end = std::min(saturatingAdd(ranges.back().end, pad), length);
  for (auto& range : ranges) {
    range.start = std::max<std::int64_t>(0, std::min(range.start, length));
    range.end = std::max(range.start, std::min(range.end, length));
  }
  std::erase_if(ranges, [](const SampleRange& range) { return range.start >= range.end; });
}

}  // namespace

std::vector<SampleRange> VadManager::detectSpeechSampleRanges(std::span<const float> probabilities,
                                                              std::int64_t audioLengthSamples, float threshold,
                                                              const VadSegmentationConfig& config) {
  if (probabilities.empty()) return {};
  const SegmentationCounts counts = countsOf(config);
  // GCC 12 falsely, once more where step() is inlined: the open silence is read only when it is there.
  PLATFORM_FALSE_WARNING_BEGIN("-Wmaybe-uninitialized")
  SpeechTracker tracker(counts, threshold, config.effectiveNegativeThreshold(threshold), config, audioLengthSamples);
  PLATFORM_FALSE_WARNING_END
  std::int64_t position = 0;
  for (const float probability : probabilities) {
    tracker.step(probability, position);
    position += chunkSize;
  }
  auto ranges = tracker.finish();
  padRanges(ranges, counts.pad, audioLengthSamples);
  return ranges;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  requireSampleCounts(config);
  if (results.empty() || totalSamples <= 0) return {};
  std::vector<float> probabilities;
  probabilities.reserve(results.size());
  for (const auto& result : results) probabilities.push_back(result.probability);
  const auto ranges = detectSpeechSampleRanges(probabilities, totalSamples, config.upperThreshold(config_.defaultThreshold),
                                               config);
  std::vector<VadSegment> segments;
  segments.reserve(ranges.size());
  const auto rate = static_cast<double>(sampleRate);
  for (const auto& range : ranges) {
    const auto start = std::min(std::max<std::int64_t>(range.start, 0), totalSamples);
    const auto end = std::min(std::max(range.end, start), totalSamples);
    segments.push_back({static_cast<double>(start) / rate, static_cast<double>(end) / rate});
  }
  return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
  requireSampleCounts(config);
  const auto results = processAudioSamples(samples);
  return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
  const auto segments = segmentSpeech(samples, config);
  const auto count = static_cast<std::int64_t>(samples.size());
  std::vector<std::vector<float>> pieces;
  pieces.reserve(segments.size());
  for (const auto& segment : segments) {
    // Cut at the truncated times, as a caller converting the segment's seconds would.
    const auto lower = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, count);
    const auto upper = std::clamp<std::int64_t>(segment.endSample(sampleRate), lower, count);
    pieces.emplace_back(samples.begin() + lower, samples.begin() + upper);
  }
  return pieces;
}

}  // namespace tessaro
