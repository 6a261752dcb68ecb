/*
 * Turns the text of one pre-token into ids in two ways: a dynamic-programming search over scored
 * pieces, and rank-ordered merging of adjacent pieces. Both cut the text at code-point boundaries
 * first, so a piece is matched only on whole characters, and both append to the caller's vector
 * without clearing it. Text that no piece covers goes through one shared helper that tries byte
 * pieces, then the unknown id, then emits nothing. The constructors fill the lookup tables;
 * encoding only reads them and keeps its working state in locals.
 */
#include "Platform/Text/TokenizerModels.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "Platform/Text/Unicode.hpp"

namespace platform::text {
namespace {

// Penalty of an unknown character below the lowest piece score, so any real segmentation wins.
constexpr double unknownPenalty = 10.0;

// Byte offsets of the code-point boundaries: 0, ..., text.size().
std::vector<std::size_t> codePointBoundaries(std::string_view text) {
  // Holds one more entry than there are characters: "aé" gives 0, 1, 3, and empty text gives only
  // 0.
  std::vector<std::size_t> boundaries{0};
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    codePointAt(text, at, &length);
    at += length;
    boundaries.push_back(at);
  }
  return boundaries;
}

// Appends what an unknown stretch of text becomes.
void appendUnknown(std::string_view text, const PieceIds& ids, bool byteFallback, std::optional<std::int64_t> unkId,
                   std::vector<std::int64_t>& out) {
  // The fallback is all or nothing: if one byte has no piece, the whole stretch becomes a single
  // unknown id, not a mix of both.
  if (byteFallback) {
    if (const auto bytes = byteFallbackIds(text, ids)) {
      out.insert(out.end(), bytes->begin(), bytes->end());
      return;
    }
  }
  if (unkId) out.push_back(*unkId);
}

}  // namespace

std::optional<std::vector<std::int64_t>> byteFallbackIds(std::string_view text, const PieceIds& ids) {
  std::vector<std::int64_t> result;
  // Reading bytes as unsigned keeps values from 0x80 up from sign-extending, so 0xC3 is formatted
  // as "<0xC3>". The six characters and the terminator fit in the buffer of eight.
  for (const unsigned char byte : text) {
    char piece[8];
    std::snprintf(piece, sizeof piece, "<0x%02X>", static_cast<unsigned>(byte));
    const auto found = ids.find(std::string_view(piece));
    if (found == ids.end()) return std::nullopt;
    result.push_back(found->second);
  }
  return result;
}

// --- Unigram ---------------------------------------------------------------------------------

UnigramModel::UnigramModel(std::vector<Piece> pieces, std::optional<std::int64_t> unkId, bool byteFallback)
    : unkId_(unkId), byteFallback_(byteFallback) {
  // Starts at 0, so the minimum is never above 0: a lowest score of -12.5 gives an unknown score
  // of -22.5, while all-positive scores give -10.
  double lowest = 0;
  scores_.reserve(pieces.size());
  for (std::size_t id = 0; id < pieces.size(); ++id) {
    lowest = std::min(lowest, pieces[id].score);
    // Scores are indexed by id, so the unknown piece needs its slot here too, although it is left
    // out of the text lookup below.
    scores_.push_back(pieces[id].score);
    longestPieceBytes_ = std::max(longestPieceBytes_, pieces[id].text.size());
    // The unknown piece stands for text no piece covers; it is never matched as text itself.
    if (unkId && static_cast<std::int64_t>(id) == *unkId) continue;
    // The text is moved away here, so its length has to be read before this. A repeated text keeps
    // its first id.
    ids_.emplace(std::move(pieces[id].text), static_cast<std::int64_t>(id));
  }
  unknownScore_ = lowest - unknownPenalty;
}

// Fills the tables left to right, then follows `from` back from the end. With "a" and "b" at -1
// and "ab" at -1.5, best is 0, -1, -1.5: "ab" beats the -2 of two pieces, so from[2] is 0.
void UnigramModel::encode(std::string_view text, std::vector<std::int64_t>& ids) const {
  if (text.empty()) return;
  const auto boundaries = codePointBoundaries(text);
  const std::size_t count = boundaries.size();
  // best[k]: the best score of a segmentation of the text up to boundary k; from[k] the boundary
  // where its last piece starts and piece[k] its id (-1 for an unknown character).
  constexpr double none = -std::numeric_limits<double>::infinity();
  std::vector<double> best(count, none);
  std::vector<std::size_t> from(count, 0);
  std::vector<std::int64_t> piece(count, -1);
  best[0] = 0;
  for (std::size_t start = 0; start + 1 < count; ++start) {
    if (best[start] == none) continue;
    bool singleCharacter = false;
    // The byte limit stops the scan once no piece could be long enough to match, so long texts do
    // not cost a lookup for every pair of boundaries.
    for (std::size_t end = start + 1; end < count && boundaries[end] - boundaries[start] <= longestPieceBytes_; ++end) {
      const auto found = ids_.find(text.substr(boundaries[start], boundaries[end] - boundaries[start]));
      if (found == ids_.end()) continue;
      // Set even when the match does not improve the score: the unknown step below is offered only
      // where no piece covers this one character.
      singleCharacter |= end == start + 1;
      const double score = best[start] + scores_[static_cast<std::size_t>(found->second)];
      // Starts are visited in ascending order and the comparison is strict, so on a tie the
      // earlier start, meaning the longer last piece, is kept.
      if (score > best[end]) {
        best[end] = score;
        from[end] = start;
        piece[end] = found->second;
      }
    }
    if (!singleCharacter && best[start] + unknownScore_ > best[start + 1]) {
      best[start + 1] = best[start] + unknownScore_;
      from[start + 1] = start;
      piece[start + 1] = -1;
    }
  }
  // Walk back from the end, fusing neighbouring unknown characters.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // boundary indices [begin, end)
  std::vector<std::int64_t> chosen;
  for (std::size_t end = count - 1; end > 0; end = from[end]) {
    if (piece[end] < 0 && !chosen.empty() && chosen.back() < 0) {
      // The walk runs backwards, so fusing moves the start of the latest span: unknown characters
      // 3 and then 2 turn [3, 4) into [2, 4).
      spans.back().first = from[end];
      continue;
    }
    spans.emplace_back(from[end], end);
    chosen.push_back(piece[end]);
  }
  // Spans were collected last to first; counting down restores text order.
  for (std::size_t k = chosen.size(); k-- > 0;) {
    if (chosen[k] >= 0) {
      ids.push_back(chosen[k]);
      continue;
    }
    const std::size_t begin = boundaries[spans[k].first];
    appendUnknown(text.substr(begin, boundaries[spans[k].second] - begin), ids_, byteFallback_, unkId_, ids);
  }
}

// --- BPE -------------------------------------------------------------------------------------

BpeModel::BpeModel(PieceIds vocabulary, std::vector<std::pair<std::string, std::string>> merges,
                   std::optional<std::int64_t> unkId, bool byteFallback, bool fuseUnknown, bool ignoreMerges)
    : vocabulary_(std::move(vocabulary)),
      unkId_(unkId),
      byteFallback_(byteFallback),
      fuseUnknown_(fuseUnknown),
      ignoreMerges_(ignoreMerges) {
  for (std::size_t rank = 0; rank < merges.size(); ++rank) ranks_.emplace(std::move(merges[rank]), rank);  // first rank wins
}

void BpeModel::encode(std::string_view text, std::vector<std::int64_t>& ids) const {
  if (text.empty()) return;
  if (ignoreMerges_) {
    if (const auto whole = vocabulary_.find(text); whole != vocabulary_.end()) {
      ids.push_back(whole->second);
      return;
    }
  }
  // Symbols are known pieces (id >= 0) or unknown stretches (id -1) that never merge.
  struct Symbol {
    std::string text;
    std::int64_t id;
  };
  std::vector<Symbol> symbols;
  const auto boundaries = codePointBoundaries(text);
  for (std::size_t k = 0; k + 1 < boundaries.size(); ++k) {
    const std::string_view character = text.substr(boundaries[k], boundaries[k + 1] - boundaries[k]);
    const auto found = vocabulary_.find(character);
    if (found != vocabulary_.end()) {
      symbols.push_back({std::string(character), found->second});
    } else if (fuseUnknown_ && !symbols.empty() && symbols.back().id < 0) {
      // A fused stretch yields one unknown id instead of one per character, and it also shares the
      // byte fallback: one missing byte piece then affects the whole stretch.
      symbols.back().text += character;
    } else {
      symbols.push_back({std::string(character), -1});
    }
  }
  // Each pass scans all neighbours and performs one merge, so the list shrinks by one every time
  // and the loop must end. Ranks are looked up again because a merge creates new pairs: once "a"
  // and "b" are joined, "c" can only follow through a rank for ("ab", "c").
  for (;;) {
    std::size_t bestRank = std::numeric_limits<std::size_t>::max();
    std::size_t bestAt = 0;
    std::int64_t bestId = -1;
    for (std::size_t k = 0; k + 1 < symbols.size(); ++k) {
      if (symbols[k].id < 0 || symbols[k + 1].id < 0) continue;
      const auto rank = ranks_.find({symbols[k].text, symbols[k + 1].text});
      // Rejecting equal ranks makes the leftmost occurrence of a pair merge first.
      if (rank == ranks_.end() || rank->second >= bestRank) continue;
      const auto joined = vocabulary_.find(symbols[k].text + symbols[k + 1].text);
      if (joined == vocabulary_.end()) continue;
      bestRank = rank->second;
      bestAt = k;
      bestId = joined->second;
    }
    if (bestId < 0) break;
    // The left symbol must take over the right one's text before the right one is erased.
    symbols[bestAt].text += symbols[bestAt + 1].text;
    symbols[bestAt].id = bestId;
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(bestAt) + 1);
  }
  for (const auto& symbol : symbols) {
    if (symbol.id >= 0) {
      ids.push_back(symbol.id);
    } else {
      appendUnknown(symbol.text, vocabulary_, byteFallback_, unkId_, ids);
    }
  }
}

}  // namespace platform::text
