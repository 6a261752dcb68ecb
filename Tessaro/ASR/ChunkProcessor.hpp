#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "Tessaro/ASR/ASRTypes.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/Shared/StreamingAudioSampleSource.hpp"

namespace tessaro {

class AsrManager;
struct TdtDecoderState;

// Transcribes recordings longer than one model window: overlapping windows of at most 238080
// samples (plus 1280 samples of context before every window but the first), each decoded from
// a fresh decoder state, whose token lists are merged where they overlap. Reads one window at
// a time from its source, so a memory-mapped recording is never loaded whole. Built per
// transcription and used once, on the caller's thread.
class ChunkProcessor {
 public:
  using Clock = std::chrono::steady_clock;
  using ProgressHandler = std::function<void(double fraction)>;

  // One token between windows: its id, its encoder frame from the recording's start and its
  // probability.
  struct TokenRecord {
    std::int64_t token = 0;
    std::int64_t timestamp = 0;
    float confidence = 0;
    bool operator==(const TokenRecord&) const = default;
  };
  using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;  // (position in left, position in right)

  // Over samples the caller keeps alive until process() returns.
  explicit ChunkProcessor(std::span<const float> audioSamples);
  // Over any source the caller keeps alive until process() returns.
  explicit ChunkProcessor(const StreamingAudioSampleSource& sampleSource);

  // Decodes every window with `manager`, reports progress after each window but the last, and
  // returns the merged result; its duration is the recording's. Errors of the source, the
  // models and the decoder are passed on; ASRError::processingFailed when a window's token
  // lists are misaligned.
  ASRResult process(AsrManager& manager, Clock::time_point startTime, const ProgressHandler& progressHandler = {}) const;

  std::int64_t chunkSamples() const noexcept;    // 238080 with the defaults
  std::int64_t overlapSamples() const noexcept;  // 32000
  std::int64_t strideSamples() const noexcept;   // 206080

  // Merges the token lists of two neighbouring windows (see the rules in the source).
  std::vector<TokenRecord> mergeChunks(const std::vector<TokenRecord>& left, const std::vector<TokenRecord>& right) const;

  std::int64_t totalSamples = 0;
  AppLogger logger{"ChunkProcessor"};
  std::int64_t sampleRate = 16000;
  double overlapSeconds = 2.0;
  std::int64_t melContextSamples = 1280;
  static constexpr std::int64_t maxModelSamples = 240000;
  static constexpr std::int64_t samplesPerFrame = 1280;

 private:
  struct IndexedToken {
    std::size_t index;  // position in its own window's list
    TokenRecord token;
    double start;
    double end;
  };
  struct Window {
    std::int64_t start;
    std::int64_t end;
    std::int64_t context;
    bool isLast;
  };

  std::vector<TokenRecord> transcribeChunk(const std::vector<float>& samples, const Window& window, AsrManager& manager,
                                           TdtDecoderState& decoderState) const;
  std::vector<float> readSamples(std::int64_t offset, std::int64_t count) const;
  double frameDuration() const noexcept;
  bool tokensMatch(const IndexedToken& a, const IndexedToken& b, double tolerance) const;
  Pairs findBestContiguousPairs(const std::vector<IndexedToken>& overlapLeft, const std::vector<IndexedToken>& overlapRight,
                                double tolerance) const;
  Pairs findLongestCommonSubsequencePairs(const std::vector<IndexedToken>& overlapLeft,
                                          const std::vector<IndexedToken>& overlapRight, double tolerance) const;
  static std::vector<TokenRecord> mergeUsingMatches(const Pairs& matches, const std::vector<IndexedToken>& overlapLeft,
                                                    const std::vector<IndexedToken>& overlapRight,
                                                    const std::vector<TokenRecord>& left,
                                                    const std::vector<TokenRecord>& right);
  std::vector<TokenRecord> mergeByMidpoint(const std::vector<TokenRecord>& left, const std::vector<TokenRecord>& right,
                                           double leftEndTime, double rightStartTime) const;

  class SpanSource;
  std::shared_ptr<const StreamingAudioSampleSource> ownedSource_;  // the span form's adapter
  const StreamingAudioSampleSource* sampleSource_;
};

}  // namespace tessaro
