#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

// Word spotting in CTC log-probabilities: the best placement of a keyword's tokens, one frame
// each and in order, where any frame before, between or after them is passed over at no cost.
// Everything is 32-bit float on purpose: the scores are compared with thresholds tuned on
// 32-bit sums, and double precision would move decisions near them.
namespace tessaro {

// One row per CTC frame, one log-probability per output column of the CTC model.
using CtcLogProbs = std::vector<std::vector<float>>;

struct CtcDPAlgorithm {
  // The value of a cell no placement reaches: the most negative finite 32-bit float.
  static constexpr float unreachable = std::numeric_limits<float>::lowest();

  struct SpotResult {
    float score = 0;              // mean log-probability per non-wildcard token; 0 is best
    std::int64_t startFrame = 0;  // the frame the keyword's last token was placed on
    std::int64_t endFrame = 0;    // exclusive: startFrame + 1 when a placement exists
    bool operator==(const SpotResult&) const = default;
  };

  // The filled tables, (rows = T + 1) x (columns = K + 1), row-major: row t stands for the
  // first t frames, column k for the first k tokens.
  struct Tables {
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::vector<float> dp;                 // best score of k tokens within t frames
    std::vector<std::int64_t> backtrack;   // frame of the latest placing step in this column
    std::vector<std::int64_t> lastMatch;   // backtrack + 1 once a placing step happened, else 0
    float dpAt(std::int64_t t, std::int64_t k) const { return dp[index(t, k)]; }
    std::int64_t backtrackAt(std::int64_t t, std::int64_t k) const { return backtrack[index(t, k)]; }
    std::int64_t lastMatchAt(std::int64_t t, std::int64_t k) const { return lastMatch[index(t, k)]; }

   private:
    std::size_t index(std::int64_t t, std::int64_t k) const { return static_cast<std::size_t>(t * columns + k); }
  };

  // Scratch memory of the searches. A caller that searches many keywords (the keyword spotter
  // does, once per term) passes one workspace to every call so nothing is allocated per term.
  // One workspace serves one thread at a time.
  struct Workspace {
    std::vector<float> previous, current;            // dp rows t - 1 and t
    std::vector<std::int64_t> previousBacktrack, currentBacktrack;
    std::vector<std::int64_t> previousMatch, currentMatch;
    std::vector<float> lastColumn;                   // dp[t][K] for every t
    std::vector<std::int64_t> lastBacktrack, lastMatch;
  };

  // The three tables over all frames of `logProbs`. The wildcard token (-1) takes one frame and
  // adds nothing; any other negative id, or one not below the frame's entry count, never places.
  static Tables fillDPTable(std::span<const std::vector<float>> logProbs, std::span<const std::int64_t> keywordTokens);

  // The tokens other than the wildcard (other negative ids count).
  static std::int64_t nonWildcardCount(std::span<const std::int64_t> keywordTokens);

  // The best placement of the whole keyword inside frames [searchStartFrame, searchEndFrame),
  // clamped to the matrix. Negative infinity when the window is empty or shorter than the
  // keyword; unreachable / n (finite, far below any real score) when no placement exists.
  // Among rows with the same best score the earliest wins.
  static SpotResult ctcWordSpotConstrained(std::span<const std::vector<float>> logProbs,
                                           std::span<const std::int64_t> keywordTokens, std::int64_t searchStartFrame,
                                           std::int64_t searchEndFrame);
  static SpotResult ctcWordSpotConstrained(std::span<const std::vector<float>> logProbs,
                                           std::span<const std::int64_t> keywordTokens, std::int64_t searchStartFrame,
                                           std::int64_t searchEndFrame, Workspace& workspace);

  // Local maxima of the whole keyword's score over the matrix that reach `minScore` (the best
  // row when there is none), in frame order; with `mergeOverlap` overlapping spans are joined
  // keeping the better score. Since the score never falls from one frame to the next, this is
  // in practice at most one result, at the last frame.
  static std::vector<SpotResult> ctcWordSpotMultiple(std::span<const std::vector<float>> logProbs,
                                                     std::span<const std::int64_t> keywordTokens, float minScore,
                                                     bool mergeOverlap);
  static std::vector<SpotResult> ctcWordSpotMultiple(std::span<const std::vector<float>> logProbs,
                                                     std::span<const std::int64_t> keywordTokens, float minScore,
                                                     bool mergeOverlap, Workspace& workspace);
};

}  // namespace tessaro
