/*
 * Finds where a token sequence fits best in a matrix of per-frame log-probabilities, by dynamic
 * programming over frames and tokens. One routine computes the rows and hands each to a callback;
 * the full tables and the two searches differ only in what that callback stores. The searches then
 * read the last column, where the whole keyword is placed, and divide its score by the number of
 * non-wildcard tokens. All intermediate rows live in the workspace, and each fill resets or
 * overwrites what it reads, so a workspace can be reused with other sizes.
 */
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <algorithm>

#include "Tessaro/ASR/CustomVocabulary/ContextBiasingConstants.hpp"

namespace tessaro {

namespace {

using Frames = std::span<const std::vector<float>>;
using Tokens = std::span<const std::int64_t>;
using Workspace = CtcDPAlgorithm::Workspace;

constexpr float unreachable = CtcDPAlgorithm::unreachable;
// Marks a search that was never run, as opposed to `unreachable` / n from one that ran and found
// no placement.
constexpr float noPathLogProbability = -std::numeric_limits<float>::infinity();

// The recurrence, one row at a time: only rows t - 1 and t are held, and `keep(t, workspace)`
// sees every finished row (row 0 first), so a caller keeps what it needs: all cells for the
// tables, the last column for the searches. Row t places token k on frame t - 1 when that beats
// passing the frame over; cells a token can never reach keep the initial values.
template <bool everyColumn, typename Keep>
void fillRows(Frames frames, Tokens tokens, Workspace& w, Keep keep) {
  const std::size_t columns = tokens.size() + 1;
  w.previous.assign(columns, unreachable);
  // Column 0 stands for no token placed yet. It is 0 in both row buffers and the loop below never
  // writes it, so a keyword may begin at any frame without a penalty.
  w.previous[0] = 0;
  w.previousBacktrack.assign(columns, 0);
  w.previousMatch.assign(columns, 0);
  w.current.assign(columns, unreachable);
  w.current[0] = 0;
  w.currentBacktrack.assign(columns, 0);
  w.currentMatch.assign(columns, 0);
  keep(0, w);
  for (std::size_t t = 1; t <= frames.size(); ++t) {
    const std::vector<float>& frame = frames[t - 1];
    const auto placedFrame = static_cast<std::int64_t>(t - 1);
    // Taken anew for each row, because the swap at the end exchanges the buffers behind these
    // pointers.
    const float* above = w.previous.data();
    float* cell = w.current.data();
    for (std::size_t k = 0; k + 1 < columns; ++k) {
      const std::int64_t token = tokens[k];
      bool placed = false;
      if (token == ContextBiasingConstants::wildcardTokenId) {
        const float f = above[k];
        const float g = above[k + 1];
        cell[k + 1] = f <= g ? g : f;
        // A tie counts as placing here, while for an ordinary token a tie passes the frame over.
        // The wildcard's span therefore moves to the latest frame that gives the same score.
        placed = cell[k + 1] == f;
      } else if (token < 0 || static_cast<std::uint64_t>(token) >= frame.size()) {
        // Written out even though nothing is placed: after the swaps this buffer still holds the
        // row from two steps back.
        cell[k + 1] = unreachable;
        w.currentBacktrack[k + 1] = 0;
        w.currentMatch[k + 1] = 0;
        continue;
      } else {
        const float p = frame[static_cast<std::size_t>(token)];
        const float a = above[k] + p;
        // Puts the token on this frame as well as on an earlier one. With log-probabilities of 0
        // or less this cannot beat `above[k + 1]`, so in effect the choice is between a fresh
        // placement and passing over.
        const float b = p + above[k + 1];
        const float e = a <= b ? b : a;
        // For one token with -2, -0.5 and -1 on frames 0 to 2, the cell becomes -2 (frame 0), then
        // -0.5 (frame 1, as -0.5 > -2), then stays -0.5, as -1 does not beat it. The result is
        // backtrack 1 and match 2. If `above[k]` is `unreachable`, adding a non-positive value
        // cannot exceed `unreachable`, so no token is placed before its predecessor.
        placed = e > above[k + 1];
        cell[k + 1] = placed ? e : above[k + 1];
      }
      // A column's frames come only from its own cells above, so the searches, which read the
      // last column alone, skip the others.
      if (everyColumn || k + 2 == columns) {
        w.currentBacktrack[k + 1] = placed ? placedFrame : w.previousBacktrack[k + 1];
        w.currentMatch[k + 1] = placed ? placedFrame + 1 : w.previousMatch[k + 1];
      }
    }
    keep(static_cast<std::int64_t>(t), w);
    // Must follow `keep`, which expects the finished row in `current`. Swapping exchanges buffers
    // without copying cells.
    std::swap(w.previous, w.current);
    std::swap(w.previousBacktrack, w.currentBacktrack);
    std::swap(w.previousMatch, w.currentMatch);
  }
}

// Fills and keeps the last column of every row in the workspace.
void fillLastColumn(Frames frames, Tokens tokens, Workspace& w) {
  const std::size_t rows = frames.size() + 1;
  const std::size_t last = tokens.size();
  // Old values left by an earlier search may survive the resize, but `keep` runs once for each row
  // from 0 to T and overwrites them all.
  w.lastColumn.resize(rows);
  w.lastBacktrack.resize(rows);
  w.lastMatch.resize(rows);
  fillRows<false>(frames, tokens, w, [last](std::int64_t t, Workspace& filled) {
    // Row 0 is still in `previous`; every later row is in `current` when it is kept.
    const bool first = t == 0;
    const auto row = static_cast<std::size_t>(t);
    filled.lastColumn[row] = first ? filled.previous[last] : filled.current[last];
    filled.lastBacktrack[row] = first ? filled.previousBacktrack[last] : filled.currentBacktrack[last];
    filled.lastMatch[row] = first ? filled.previousMatch[last] : filled.currentMatch[last];
  });
}

// Frames are relative to the span that was filled, so this suits only a search over the whole
// matrix; the constrained search adds its window start itself.
CtcDPAlgorithm::SpotResult lastColumnResult(const Workspace& w, std::size_t row, float score) {
  return {score, w.lastBacktrack[row], w.lastMatch[row]};
}

}  // namespace

CtcDPAlgorithm::Tables CtcDPAlgorithm::fillDPTable(std::span<const std::vector<float>> logProbs,
                                                   std::span<const std::int64_t> keywordTokens) {
  Tables tables;
  tables.rows = static_cast<std::int64_t>(logProbs.size()) + 1;
  tables.columns = static_cast<std::int64_t>(keywordTokens.size()) + 1;
  const auto cells = static_cast<std::size_t>(tables.rows * tables.columns);
  tables.dp.reserve(cells);
  tables.backtrack.reserve(cells);
  tables.lastMatch.reserve(cells);
  Workspace workspace;
  // Rows arrive in order of t, so appending them gives the row-major layout `index` relies on.
  // With 3 frames and 2 tokens there are 4 x 3 = 12 cells, and (t 2, k 1) is cell 2 * 3 + 1 = 7.
  fillRows<true>(logProbs, keywordTokens, workspace, [&tables](std::int64_t t, Workspace& w) {
    const bool first = t == 0;
    const auto& dp = first ? w.previous : w.current;
    const auto& backtrack = first ? w.previousBacktrack : w.currentBacktrack;
    const auto& match = first ? w.previousMatch : w.currentMatch;
    tables.dp.insert(tables.dp.end(), dp.begin(), dp.end());
    tables.backtrack.insert(tables.backtrack.end(), backtrack.begin(), backtrack.end());
    tables.lastMatch.insert(tables.lastMatch.end(), match.begin(), match.end());
  });
  return tables;
}

// The divisor for the mean score: wildcards add nothing to the sum, so counting them would make it
// look better. {7, -1, 9} gives 2.
std::int64_t CtcDPAlgorithm::nonWildcardCount(std::span<const std::int64_t> keywordTokens) {
  return std::count_if(keywordTokens.begin(), keywordTokens.end(),
                       [](std::int64_t token) { return token != ContextBiasingConstants::wildcardTokenId; });
}

CtcDPAlgorithm::SpotResult CtcDPAlgorithm::ctcWordSpotConstrained(std::span<const std::vector<float>> logProbs,
                                                                  std::span<const std::int64_t> keywordTokens,
                                                                  std::int64_t searchStartFrame,
                                                                  std::int64_t searchEndFrame) {
  Workspace workspace;
  return ctcWordSpotConstrained(logProbs, keywordTokens, searchStartFrame, searchEndFrame, workspace);
}

CtcDPAlgorithm::SpotResult CtcDPAlgorithm::ctcWordSpotConstrained(std::span<const std::vector<float>> logProbs,
                                                                  std::span<const std::int64_t> keywordTokens,
                                                                  std::int64_t searchStartFrame,
                                                                  std::int64_t searchEndFrame, Workspace& workspace) {
  const auto frameCount = static_cast<std::int64_t>(logProbs.size());
  const std::int64_t start = std::max<std::int64_t>(0, searchStartFrame);
  const std::int64_t end = std::min(frameCount, searchEndFrame);
  const auto tokenCount = static_cast<std::int64_t>(keywordTokens.size());
  // Each token needs a frame of its own, so a window with fewer frames than tokens cannot hold the
  // keyword. The span returned is empty, at the clamped start.
  if (tokenCount == 0 || start >= end || end - start < tokenCount) return {noPathLogProbability, start, start};

  const std::int64_t width = end - start;
  fillLastColumn(logProbs.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(width)), keywordTokens,
                 workspace);
  float best = unreachable;
  std::size_t bestRow = 0;
  // Rows before `tokenCount` have too few frames to place every token. For frames 10 to 14 and 3
  // tokens, rows 3 to 5 are compared.
  for (auto row = static_cast<std::size_t>(tokenCount); row <= static_cast<std::size_t>(width); ++row) {
    if (workspace.lastColumn[row] > best) {
      best = workspace.lastColumn[row];
      bestRow = row;
    }
  }
  // A keyword made only of wildcards has n = 0 and keeps its raw score, which avoids a division by
  // zero.
  const std::int64_t n = nonWildcardCount(keywordTokens);
  const float score = n > 0 ? best / static_cast<float>(n) : best;
  // Without a placement `bestRow` is still 0, whose backtrack and match are both 0, so the span is
  // empty at `start`. Otherwise window frame 4 with start 10 is matrix frame 14.
  return {score, start + workspace.lastBacktrack[bestRow], start + workspace.lastMatch[bestRow]};
}

std::vector<CtcDPAlgorithm::SpotResult> CtcDPAlgorithm::ctcWordSpotMultiple(std::span<const std::vector<float>> logProbs,
                                                                            std::span<const std::int64_t> keywordTokens,
                                                                            float minScore, bool mergeOverlap) {
  Workspace workspace;
  return ctcWordSpotMultiple(logProbs, keywordTokens, minScore, mergeOverlap, workspace);
}

std::vector<CtcDPAlgorithm::SpotResult> CtcDPAlgorithm::ctcWordSpotMultiple(std::span<const std::vector<float>> logProbs,
                                                                            std::span<const std::int64_t> keywordTokens,
                                                                            float minScore, bool mergeOverlap,
                                                                            Workspace& workspace) {
  const std::size_t frames = logProbs.size();
  const std::size_t tokens = keywordTokens.size();
  if (tokens == 0 || frames == 0) return {};
  fillLastColumn(logProbs, keywordTokens, workspace);
  const std::int64_t n = nonWildcardCount(keywordTokens);
  const float norm = n > 0 ? static_cast<float>(n) : 1.0f;
  if (frames < tokens) return {};

  // Each row's score once, normalised in place: the scan below reads it up to three times.
  auto& column = workspace.lastColumn;
  // After this the workspace holds mean scores from row `tokens` on and raw sums before it; the
  // next fill replaces both.
  for (std::size_t t = tokens; t <= frames; ++t) column[t] /= norm;
  std::vector<SpotResult> kept;
  for (std::size_t t = tokens; t <= frames; ++t) {
    const float c = column[t];
    const float previous = t > tokens ? column[t - 1] : unreachable;
    const float next = t < frames ? column[t + 1] : unreachable;
    // On a plateau only the last row passes: it may equal its predecessor but must exceed its
    // successor. Where nothing could be placed, the column holds `unreachable` / n, which for n >
    // 1 still beats the `unreachable` edge value, so `minScore` has to drop it.
    if (c >= previous && c > next && c >= minScore) kept.push_back(lastColumnResult(workspace, t, c));
  }
  if (kept.empty()) {
    float best = unreachable;
    std::size_t bestRow = 0;
    for (std::size_t t = tokens; t <= frames; ++t) {
      if (column[t] > best) {
        best = column[t];
        bestRow = t;
      }
    }
    if (best >= minScore) kept.push_back(lastColumnResult(workspace, bestRow, best));
  }
  if (!mergeOverlap) return kept;

  std::stable_sort(kept.begin(), kept.end(),
                   [](const SpotResult& a, const SpotResult& b) { return a.startFrame < b.startFrame; });
  std::vector<SpotResult> merged;
  for (const SpotResult& detection : kept) {
    // `endFrame` is exclusive, yet spans that merely touch are joined too. {-2, 3, 4} followed by
    // {-1, 4, 5} has 4 < 4 false, and becomes {-1, 4, 5}: the better score brings its own start,
    // and the later end is kept. Sorting by start lets each span be compared with the last merged
    // one alone.
    if (merged.empty() || merged.back().endFrame < detection.startFrame) {
      merged.push_back(detection);
      continue;
    }
    SpotResult& last = merged.back();
    const std::int64_t endFrame = std::max(last.endFrame, detection.endFrame);
    if (detection.score > last.score) {
      last.score = detection.score;
      last.startFrame = detection.startFrame;
    }
    last.endFrame = endFrame;
  }
  return merged;
}

}  // namespace tessaro
