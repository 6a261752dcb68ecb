/*
 * Turns text into token ids by searching for the segmentation with the highest sum of piece
 * scores. The constructor fills the lookup map and the longest piece length from the parsed model.
 * encode rewrites the text as Scalars, and viterbiDecode extends the best paths over them through
 * find, handing over to fallbackEncode when no path reaches the end. These methods only read the
 * members, so concurrent encode calls share no changing state.
 */
#include "Tessaro/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Text/Unicode.hpp"

namespace tessaro {
namespace {

constexpr std::string_view spaceMarker = "\xE2\x96\x81";            // U+2581
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

std::size_t scalarCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    platform::text::codePointAt(text, at, &length);
    // The loop moves on only if codePointAt reports a length of at least 1.
    at += length;
    ++count;
  }
  return count;
}

}  // namespace

// The normalised text as well-formed UTF-8 with the byte offset of every scalar, and a running
// count of the scalars that canonical composition could change, so a candidate made only of
// stable scalars is looked up as it stands.
struct SentencePieceTokenizer::Scalars {
  std::string utf8;
  std::vector<std::size_t> offsets;   // n + 1 entries; offsets[n] == utf8.size()
  std::vector<std::uint32_t> unstable;  // unstable[i]: scalars before i that composition may change

  explicit Scalars(std::string_view text) {
    utf8.reserve(text.size() + spaceMarker.size() * 2);
    offsets.reserve(text.size() + 2);
    unstable.reserve(text.size() + 2);
    std::uint32_t unstableSoFar = 0;
    const auto append = [&](char32_t c, std::string_view bytes) {
      // Both entries are pushed before the text and the count grow, so entry i describes what lies
      // before scalar i.
      offsets.push_back(utf8.size());
      unstable.push_back(unstableSoFar);
      utf8 += bytes;
      unstableSoFar += !platform::text::isStableUnderComposition(c);
    };
    // The leading marker comes even before a blank. The text "a b" becomes four scalars with the
    // offsets 0, 3, 4, 7 and the end 8, as a marker takes three bytes.
    append(U'\u2581', spaceMarker);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t length = 0;
      const char32_t c = platform::text::codePointAt(text, at, &length);
      if (c == U' ') {
        append(U'\u2581', spaceMarker);
      } else {
        append(c, c == U'\uFFFD' ? replacementCharacter : text.substr(at, length));  // malformed bytes as U+FFFD
      }
      at += length;
    }
    // The closing entries let slice and stable accept size() as `to`.
    offsets.push_back(utf8.size());
    unstable.push_back(unstableSoFar);
  }

  std::size_t size() const { return offsets.size() - 1; }
  std::string_view slice(std::size_t from, std::size_t to) const {
    return std::string_view(utf8).substr(offsets[from], offsets[to] - offsets[from]);
  }
  bool stable(std::size_t from, std::size_t to) const { return unstable[to] == unstable[from]; }
};

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
  pieceToId_.reserve(pieces_.size());
  for (std::size_t id = 0; id < pieces_.size(); ++id) {
    const std::string& text = pieces_[id].piece;
    // The key is composed while pieces_ keeps the text as read. Entries that differ only in
    // composition share one key, and the later id takes it.
    pieceToId_.insert_or_assign(platform::text::composedForm(text), static_cast<std::int64_t>(id));
    // Counted in scalars, not bytes, because it bounds the candidate lengths tried in
    // viterbiDecode.
    maxPieceLength_ = std::max(maxPieceLength_, scalarCount(text));
  }
}

// The pointer leads into pieceToId_ and stays valid because the map is not changed after
// construction; null means no piece matches.
const std::int64_t* SentencePieceTokenizer::find(const Scalars& text, std::size_t from, std::size_t to) const {
  const std::string_view candidate = text.slice(from, to);
  // The keys are composed, so "e" followed by U+0301 can match only as the single U+00E9.
  const auto found = text.stable(from, to) ? pieceToId_.find(candidate)
                                           : pieceToId_.find(platform::text::composedForm(candidate));
  return found == pieceToId_.end() ? nullptr : &found->second;
}

std::vector<std::int64_t> SentencePieceTokenizer::encode(std::string_view text) const {
  // Without this check the leading marker alone would be encoded.
  if (text.empty()) return {};
  return viterbiDecode(Scalars(text));
}

std::vector<std::int64_t> SentencePieceTokenizer::viterbiDecode(const Scalars& text) const {
  struct BackPointer {
    std::int64_t pieceId = 0;
    std::size_t start = 0;
  };
  constexpr float unreachable = -std::numeric_limits<float>::infinity();
  const std::size_t n = text.size();
  // best[i] is the highest total over segmentations of the first i scalars, and back[i] holds the
  // last piece of that path.
  std::vector<float> best(n + 1, unreachable);
  std::vector<BackPointer> back(n + 1);
  best[0] = 0;
  // A piece spans at least one scalar, so best[i] is final once i is reached. With scores of -2
  // for the marker, -1 for marker plus "a" and -0.5 for "a", the text "a" gets best[2] = -1 at i =
  // 0, and the -2.5 found at i = 1 does not replace it.
  for (std::size_t i = 0; i < n; ++i) {
    if (!(best[i] > unreachable)) continue;  // unreached, or NaN from a NaN score
    const std::size_t longest = std::min(maxPieceLength_, n - i);
    for (std::size_t length = 1; length <= longest; ++length) {
      const std::int64_t* id = find(text, i, i + length);
      if (!id) continue;
      // Strictly better only: on a tie the first path found, whose last piece is longest, stays.
      const float total = pieces_[static_cast<std::size_t>(*id)].score + best[i];
      if (total > best[i + length]) {
        best[i + length] = total;
        back[i + length] = {*id, i};
      }
    }
  }
  // An empty vocabulary also ends here: `longest` is 0, nothing is reached, and the fallback
  // returns no ids.
  if (!(best[n] > unreachable)) return fallbackEncode(text);
  std::vector<std::int64_t> ids;
  // Each start lies before its position, so the walk ends at 0; it yields the last piece first,
  // hence the reversal.
  for (std::size_t position = n; position > 0; position = back[position].start) ids.push_back(back[position].pieceId);
  std::reverse(ids.begin(), ids.end());
  return ids;
}

// Scores play no part here. The leading marker is treated like the other scalars and gives an id
// only if it is a piece by itself.
std::vector<std::int64_t> SentencePieceTokenizer::fallbackEncode(const Scalars& text) const {
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const std::int64_t* id = find(text, i, i + 1)) ids.push_back(*id);
  }
  return ids;
}

}  // namespace tessaro
