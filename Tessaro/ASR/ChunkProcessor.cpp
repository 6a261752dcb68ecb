/*
 * Splits a recording into overlapping windows, decodes each on its own and folds the token lists
 * into one. process() drives everything: it reads a window's samples, has transcribeChunk() turn
 * them into records whose frames count from the recording's start, and only after the last window
 * merges the lists from left to right with mergeChunks(). Since the records share one time axis,
 * merging needs only token ids and frames, never the audio. Sizes are kept in whole encoder frames
 * so that a window's start converts to a frame number without remainder.
 */
#include "Tessaro/ASR/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>

#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/AsrManager.hpp"

namespace tessaro {

namespace {

// The largest multiple of one encoder frame not above max(frame, samples).
std::int64_t wholeFrames(std::int64_t samples) {
  // The max comes before the rounding, so the result is at least one frame: 238560 gives 186
  // frames or 238080, and 500 gives 1280. A stride built from it can therefore never be zero,
  // which would keep process() looping on one window.
  return std::max(ChunkProcessor::samplesPerFrame, samples) / ChunkProcessor::samplesPerFrame * ChunkProcessor::samplesPerFrame;
}

}  // namespace

// A non-owning source over samples the caller keeps alive.
class ChunkProcessor::SpanSource final : public StreamingAudioSampleSource {
 public:
  explicit SpanSource(std::span<const float> samples) : samples_(samples) {}
  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    copyWindow(samples_.data(), sampleCount(), destination, offset, count);
  }

 private:
  std::span<const float> samples_;
};

// sampleSource_ is initialised from ownedSource_, so ownedSource_ must stay declared first in the
// class. The raw pointer targets the shared heap object, not this one, so it stays valid in a copy
// of the processor.
ChunkProcessor::ChunkProcessor(std::span<const float> audioSamples)
    : totalSamples(static_cast<std::int64_t>(audioSamples.size())),
      ownedSource_(std::make_shared<SpanSource>(audioSamples)),
      sampleSource_(ownedSource_.get()) {}

// Nothing is owned here, so ownedSource_ stays null. The length is read once, and the window loop
// relies on that value.
ChunkProcessor::ChunkProcessor(const StreamingAudioSampleSource& sampleSource)
    : totalSamples(sampleSource.sampleCount()), sampleSource_(&sampleSource) {}

std::int64_t ChunkProcessor::chunkSamples() const noexcept {
  // With the defaults 240000 - 1280 - 160 = 238560 rounds down to 238080. Room for the context is
  // already taken off, so a later window's 238080 + 1280 = 239360 samples still fit the model.
  return wholeFrames(maxModelSamples - melContextSamples - 160);  // 160: one mel hop
}

std::int64_t ChunkProcessor::overlapSamples() const noexcept {
  // Capping the overlap at half a window keeps the stride at about half a window or more, even if
  // overlapSeconds is raised a lot. The default of 32000 samples is exactly 25 frames.
  const auto overlap = std::min(static_cast<std::int64_t>(static_cast<double>(sampleRate) * overlapSeconds), chunkSamples() / 2);
  return overlap / samplesPerFrame * samplesPerFrame;
}

std::int64_t ChunkProcessor::strideSamples() const noexcept { return wholeFrames(chunkSamples() - overlapSamples()); }

double ChunkProcessor::frameDuration() const noexcept {
  // 1280 / 16000 = 0.08 seconds, the factor that turns record timestamps into times during
  // merging.
  return static_cast<double>(samplesPerFrame) / static_cast<double>(sampleRate);
}

ASRResult ChunkProcessor::process(AsrManager& manager, Clock::time_point startTime,
                                  const ProgressHandler& progressHandler) const {
  TdtDecoderState decoderState = TdtDecoderState::make();
  std::vector<std::vector<TokenRecord>> windows;
  // An empty recording skips the loop, and the empty token lists still go through the manager
  // below.
  for (std::int64_t chunkStart = 0, number = 0; chunkStart < totalSamples; chunkStart += strideSamples(), ++number) {
    const std::int64_t candidateEnd = chunkStart + chunkSamples();
    // For 300000 samples the first window is [0, 238080). The second starts at 206080 and would
    // reach 444160, so it is cut to 300000 and marked last.
    const Window window{chunkStart, std::min(candidateEnd, totalSamples), number == 0 ? 0 : melContextSamples,
                        candidateEnd >= totalSamples};
    decoderState.reset();  // every window starts from a fresh prediction-network state
    // The context is read in front of the window: the second window of that example reads 95200
    // samples from 204800 on. The first window has no audio before it, hence its zero context.
    const auto samples = readSamples(window.start - window.context, window.end - (window.start - window.context));
    windows.push_back(transcribeChunk(samples, window, manager, decoderState));
    // Without this stop, a recording of 238080 samples would get a second window at 206080 holding
    // only audio already decoded.
    if (window.isLast) break;
    if (progressHandler) {
      progressHandler(std::clamp(static_cast<double>(window.end) / static_cast<double>(totalSamples), 0.0, 1.0));
    }
  }

  std::vector<TokenRecord> merged;
  // A window without tokens is harmless: an empty left side is replaced by the next list, and
  // mergeChunks() returns the left list when the right one is empty.
  for (auto& window : windows) merged = merged.empty() ? std::move(window) : mergeChunks(merged, window);
  // A gap taken from the right list can carry frames slightly earlier than the matched left token
  // before it, because matches tolerate a time difference. Stability keeps tokens of the same
  // frame in merged order.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const TokenRecord& a, const TokenRecord& b) { return a.timestamp < b.timestamp; });

  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> timestamps;
  std::vector<float> confidences;
  for (const auto& record : merged) {
    ids.push_back(record.token);
    timestamps.push_back(record.timestamp);
    confidences.push_back(record.confidence);
  }
  const double processingTime = std::chrono::duration<double>(Clock::now() - startTime).count();
  ASRResult result = manager.processTranscriptionResult(ids, timestamps, confidences, {}, 0, {}, processingTime);
  // The result covers the whole recording, though no samples were handed over for its length.
  result.duration = static_cast<double>(totalSamples) / static_cast<double>(sampleRate);
  return result;
}

std::vector<ChunkProcessor::TokenRecord> ChunkProcessor::transcribeChunk(const std::vector<float>& samples,
                                                                         const Window& window, AsrManager& manager,
                                                                         TdtDecoderState& decoderState) const {
  const auto n = static_cast<std::int64_t>(samples.size());
  if (n == 0) return {};
  // Context samples are not counted, and a partly filled last frame counts as a whole one: 95200 -
  // 1280 = 93920 samples give 73.375, so 74 frames.
  const auto actualFrames = static_cast<std::int64_t>(
      std::ceil(static_cast<double>(n - window.context) / static_cast<double>(samplesPerFrame)));
  // Frame t of the window (its context frame included) lies at sample (start - context) + 1280 t
  // of the recording, so that is where its frames are counted from.
  const std::int64_t frameOffset = (window.start - window.context) / samplesPerFrame;
  const auto [hypothesis, encoderSequenceLength] = manager.executeMLInferenceWithTimings(
      samples, std::max(n, maxModelSamples), n, actualFrames, decoderState, window.context / samplesPerFrame,
      window.isLast, frameOffset);
  // The loop below reads the three lists with one index, so unequal lengths must be rejected
  // first.
  if (hypothesis.ySequence.size() != hypothesis.timestamps.size() ||
      hypothesis.ySequence.size() != hypothesis.tokenConfidences.size()) {
    throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
  }
  std::vector<TokenRecord> records;
  if (hypothesis.isEmpty() || encoderSequenceLength == 0) return records;
  for (std::size_t i = 0; i < hypothesis.ySequence.size(); ++i) {
    records.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i], hypothesis.tokenConfidences[i]});
  }
  return records;
}

std::vector<float> ChunkProcessor::readSamples(std::int64_t offset, std::int64_t count) const {
  std::vector<float> samples(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), 0.0f);
  sampleSource_->copySamples(samples.data(), offset, count);
  return samples;
}

// ---- merging -----------------------------------------------------------------------------------
//
// Neighbouring windows share two seconds. Token lists that do not overlap in time are joined;
// otherwise the tokens near the seam are matched (same id, start times less than a second
// apart): the longest contiguous run when it covers at least half of the left side, else the
// longest common subsequence; with no matches, or too few tokens near the seam, the lists are
// cut at the midpoint between the left's end and the right's start.

std::vector<ChunkProcessor::TokenRecord> ChunkProcessor::mergeChunks(const std::vector<TokenRecord>& left,
                                                                     const std::vector<TokenRecord>& right) const {
  if (left.empty()) return right;
  if (right.empty()) return left;
  const double frame = frameDuration();
  // The end of the left list is the end of its last token's frame, not its start. With frame 185
  // last on the left and frame 161 first on the right, the times are 14.88 and 12.88 seconds, so
  // the lists overlap.
  const double leftEndTime = static_cast<double>(left.back().timestamp) * frame + frame;
  const double rightStartTime = static_cast<double>(right.front().timestamp) * frame;
  if (rightStartTime >= leftEndTime) {
    std::vector<TokenRecord> joined = left;
    joined.insert(joined.end(), right.begin(), right.end());
    return joined;
  }

  std::vector<IndexedToken> overlapLeft;
  std::vector<IndexedToken> overlapRight;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double start = static_cast<double>(left[i].timestamp) * frame;
    // The zone reaches overlapSeconds past the other list's edge on each side. In that example
    // left tokens ending after 10.88 seconds and right tokens starting before 16.88 seconds take
    // part.
    if (start + frame > rightStartTime - overlapSeconds) overlapLeft.push_back({i, left[i], start, start + frame});
  }
  for (std::size_t i = 0; i < right.size(); ++i) {
    const double start = static_cast<double>(right[i].timestamp) * frame;
    if (start < leftEndTime + overlapSeconds) overlapRight.push_back({i, right[i], start, start + frame});
  }
  if (overlapLeft.size() < 2 || overlapRight.size() < 2) return mergeByMidpoint(left, right, leftEndTime, rightStartTime);

  // One second with the default overlap, so equal ids up to 12 frames apart (0.96 seconds) can
  // match.
  const double tolerance = 0.5 * overlapSeconds;
  Pairs matches = findBestContiguousPairs(overlapLeft, overlapRight, tolerance);
  // The division rounds down, so a run of 2 is enough for 5 left tokens. Both zones hold at least
  // two tokens here, so the bound is at least 1 and an empty result goes on to the subsequence
  // search.
  if (matches.size() < overlapLeft.size() / 2) {
    matches = findLongestCommonSubsequencePairs(overlapLeft, overlapRight, tolerance);
    if (matches.empty()) return mergeByMidpoint(left, right, leftEndTime, rightStartTime);
  }
  return mergeUsingMatches(matches, overlapLeft, overlapRight, left, right);
}

bool ChunkProcessor::tokensMatch(const IndexedToken& a, const IndexedToken& b, double tolerance) const {
  return a.token.token == b.token.token && std::fabs(a.start - b.start) < tolerance;
}

// Tries each pair of starting positions and follows the run in step through both lists until a
// pair fails. Left ids 5 7 9 against right ids 7 9 4 give (1,0), (2,1) if the times agree.
ChunkProcessor::Pairs ChunkProcessor::findBestContiguousPairs(const std::vector<IndexedToken>& overlapLeft,
                                                              const std::vector<IndexedToken>& overlapRight,
                                                              double tolerance) const {
  Pairs best;
  for (std::size_t i = 0; i < overlapLeft.size(); ++i) {
    for (std::size_t j = 0; j < overlapRight.size(); ++j) {
      if (!tokensMatch(overlapLeft[i], overlapRight[j], tolerance)) continue;
      Pairs run;
      for (std::size_t k = 0; i + k < overlapLeft.size() && j + k < overlapRight.size() &&
                              tokensMatch(overlapLeft[i + k], overlapRight[j + k], tolerance);
           ++k) {
        run.emplace_back(i + k, j + k);
      }
      if (run.size() > best.size()) best = std::move(run);  // among equal lengths the first wins
    }
  }
  return best;
}

ChunkProcessor::Pairs ChunkProcessor::findLongestCommonSubsequencePairs(const std::vector<IndexedToken>& overlapLeft,
                                                                        const std::vector<IndexedToken>& overlapRight,
                                                                        double tolerance) const {
  const std::size_t rows = overlapLeft.size();
  const std::size_t columns = overlapRight.size();
  // dp[i][j] is the longest match count between the first i left and the first j right tokens. Row
  // and column 0 stand for an empty prefix and stay 0.
  std::vector<std::vector<int>> dp(rows + 1, std::vector<int>(columns + 1, 0));
  for (std::size_t i = 1; i <= rows; ++i) {
    for (std::size_t j = 1; j <= columns; ++j) {
      dp[i][j] = tokensMatch(overlapLeft[i - 1], overlapRight[j - 1], tolerance) ? dp[i - 1][j - 1] + 1
                                                                                  : std::max(dp[i - 1][j], dp[i][j - 1]);
    }
  }
  Pairs pairs;
  // Walks back from the full lists by the same choices that filled the table. Left ids 1 2 3 and
  // right ids 1 3, close in time, yield (2,1), then skip the 2, then yield (0,0).
  for (std::size_t i = rows, j = columns; i > 0 && j > 0;) {
    if (tokensMatch(overlapLeft[i - 1], overlapRight[j - 1], tolerance)) {
      pairs.emplace_back(i - 1, j - 1);
      --i;
      --j;
    } else if (dp[i][j - 1] < dp[i - 1][j]) {
      --i;
    } else {
      --j;  // ties move along the right list
    }
  }
  // mergeUsingMatches() needs ascending pairs, as it cuts the lists at the first and last one.
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

// Takes the left list up to the first match, the right list after the last, and the matches with
// their gaps between. Left A B C D and right X B C E matched on B and C give A B C E; D and X are
// dropped. At least one match is required, since front() and back() are read.
std::vector<ChunkProcessor::TokenRecord> ChunkProcessor::mergeUsingMatches(const Pairs& matches,
                                                                           const std::vector<IndexedToken>& overlapLeft,
                                                                           const std::vector<IndexedToken>& overlapRight,
                                                                           const std::vector<TokenRecord>& left,
                                                                           const std::vector<TokenRecord>& right) {
  std::vector<std::size_t> leftIndices;
  std::vector<std::size_t> rightIndices;
  for (const auto& [l, r] : matches) {
    // Matches hold positions within the overlap zones; the cuts below need positions in the full
    // lists.
    leftIndices.push_back(overlapLeft[l].index);
    rightIndices.push_back(overlapRight[r].index);
  }
  std::vector<TokenRecord> merged(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(leftIndices.front()));
  for (std::size_t k = 0; k < matches.size(); ++k) {
    // A matched token is kept once, with the left window's frame and confidence.
    merged.push_back(left[leftIndices[k]]);
    if (k + 1 == matches.size()) break;
    // Between two matches keep the longer gap; on equal length the left one.
    const auto gap = [](const std::vector<TokenRecord>& list, std::size_t from, std::size_t to) {
      // Both ends are exclusive: from 3 to 6 gives tokens 4 and 5, and neighbouring matches give
      // an empty gap.
      return to > from + 1 ? std::vector<TokenRecord>(list.begin() + static_cast<std::ptrdiff_t>(from + 1),
                                                      list.begin() + static_cast<std::ptrdiff_t>(to))
                           : std::vector<TokenRecord>{};
    };
    const auto leftGap = gap(left, leftIndices[k], leftIndices[k + 1]);
    const auto rightGap = gap(right, rightIndices[k], rightIndices[k + 1]);
    const auto& kept = rightGap.size() > leftGap.size() ? rightGap : leftGap;
    merged.insert(merged.end(), kept.begin(), kept.end());
  }
  merged.insert(merged.end(), right.begin() + static_cast<std::ptrdiff_t>(rightIndices.back() + 1), right.end());
  return merged;
}

std::vector<ChunkProcessor::TokenRecord> ChunkProcessor::mergeByMidpoint(const std::vector<TokenRecord>& left,
                                                                         const std::vector<TokenRecord>& right,
                                                                         double leftEndTime, double rightStartTime) const {
  // For ends of 14.88 and 12.88 seconds the cutoff is 13.88, so the left list gives frames up to
  // 173 and the right list those from 174. Both tests include the cutoff, so a token starting
  // exactly on it is not lost.
  const double cutoff = (leftEndTime + rightStartTime) / 2;
  const double frame = frameDuration();
  std::vector<TokenRecord> merged;
  for (const auto& record : left) {
    if (static_cast<double>(record.timestamp) * frame <= cutoff) merged.push_back(record);
  }
  for (const auto& record : right) {
    if (static_cast<double>(record.timestamp) * frame >= cutoff) merged.push_back(record);
  }
  return merged;
}

}  // namespace tessaro
