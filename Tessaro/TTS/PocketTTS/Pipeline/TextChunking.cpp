/*
 * Cuts text into pieces that fit a token budget and readies each one for speech. chunkText tries
 * the whole text first, then sentences, then clauses, then words, going finer only where a piece
 * is still too long, and packs the pieces back together in text order. splitAfter does the cutting
 * at punctuation and Packer the joining, both shared by more than one level. normalizeText and
 * estimateMaxFrames work on single chunks and count words in the same way.
 */
#include "Tessaro/TTS/PocketTTS/Pipeline/TextChunking.hpp"

#include <string_view>
#include <unordered_set>

#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/Regex.hpp"
#include "Platform/Text/Unicode.hpp"
#include "Platform/Text/UnicodeProperties.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace tessaro::PocketTtsSynthesizer {
namespace {

using platform::text::Graphemes;

constexpr std::string_view shortChunkPadding = "        ";  // 8 blanks before a short chunk
constexpr double framesPerSecond = 12.5;                     // 24000 samples/s / 1920 per frame
constexpr std::int64_t extraWordsOfFrameLimit = 2;

// Lower-case words whose period does not end a sentence.
const std::unordered_set<std::string>& abbreviations() {
  // Entries carry no period because splitSentences strips it before the lookup. The set is built
  // once, on first use, and C++ makes that initialisation thread-safe, so concurrent calls can
  // share it.
  static const std::unordered_set<std::string> words = {
      "dr",  "mr",  "mrs", "ms",  "prof", "sr",   "jr",  "st",   "vs",  "etc", "inc", "ltd",
      "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
      "cpl", "pvt", "capt", "lt",  "col", "maj",  "cmdr", "adm", "rev", "sen", "rep"};
  return words;
}

std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t start = 0; start <= text.size();) {
    // Without a further blank the piece runs to the end, and start then becomes size + 1, which
    // ends the loop. For "a  b" the pieces are "a", an empty one at index 2 that is dropped, and
    // "b". The views point into text, which must outlive them.
    const std::size_t blank = std::min(text.find(' ', start), text.size());
    if (blank > start) words.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
  return words;
}

// Stands for the whole character in the letter and case tests, so an "E" followed by a combining
// accent is judged by its "E". Empty input gives U+0000.
char32_t firstCodePoint(std::string_view character) {
  return character.empty() ? U'\0' : platform::text::codePointAt(character, 0);
}

bool isNumberCharacter(std::string_view character) { return platform::text::startsWithNumeric(character); }
bool isUppercaseCharacter(std::string_view character) { return platform::text::isUppercase(firstCodePoint(character)); }
bool isLetterCharacter(std::string_view character) { return platform::text::isAlphabetic(firstCodePoint(character)); }

bool isAnyOf(std::string_view character, std::initializer_list<std::string_view> set) {
  for (const auto member : set) {
    if (character == member) return true;
  }
  return false;
}

std::int64_t tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer) {
  return static_cast<std::int64_t>(tokenizer.encode(text).size());
}

// Walks the characters, cutting after each one where `endsHere(characters, index, current)`
// holds; every piece is trimmed of horizontal white space and kept unless empty.
template <typename EndsHere>
std::vector<std::string> splitAfter(std::string_view text, EndsHere endsHere) {
  const Graphemes characters{std::string(text)};
  std::vector<std::string> pieces;
  std::string current;
  const auto close = [&] {
    std::string piece = platform::text::trimmedHorizontalWhitespace(current);
    if (!piece.empty()) pieces.push_back(std::move(piece));
    current.clear();
  };
  for (std::size_t i = 0; i < characters.size(); ++i) {
    current += characters[i];
    if (endsHere(characters, i, current)) close();
  }
  // Text after the last cut has no terminator and would be lost without this final close.
  close();
  return pieces;
}

// Greedy packing of pieces into texts within the token budget; every candidate is counted in
// full, never by adding up the counts of its parts.
class Packer {
 public:
  Packer(const SentencePieceTokenizer& tokenizer, std::int64_t maxTokens) : tokenizer_(tokenizer), maxTokens_(maxTokens) {}

  bool exceedsBudget(std::string_view text) const { return tokenCount(text, tokenizer_) > maxTokens_; }

  // Joins the piece to the current text with a blank when the result keeps within the budget.
  // Otherwise closes the current text and returns false, leaving the piece to the caller.
  bool tryJoin(std::string_view piece) {
    // A lone piece is tested too, so one over the budget is refused even when nothing is waiting,
    // and the caller decides whether to split it or start with it.
    std::string candidate = current_.empty() ? std::string(piece) : current_ + " " + std::string(piece);
    if (exceedsBudget(candidate)) {
      close();
      return false;
    }
    current_ = std::move(candidate);
    return true;
  }
  // Overwrites the current text without a budget check, so it belongs after a tryJoin that
  // returned false and thereby closed the previous text.
  void start(std::string_view piece) { current_ = piece; }
  void close() {
    if (!current_.empty()) packed_.push_back(std::move(current_));
    current_.clear();
  }
  void append(std::vector<std::string> pieces) {
    for (auto& piece : pieces) packed_.push_back(std::move(piece));
  }
  // The packed texts, or `whole` alone when nothing was packed.
  std::vector<std::string> finish(std::string_view whole) {
    close();
    if (packed_.empty()) packed_.emplace_back(whole);
    return std::move(packed_);
  }

 private:
  const SentencePieceTokenizer& tokenizer_;
  std::int64_t maxTokens_;
  std::string current_;
  std::vector<std::string> packed_;
};

std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                               std::int64_t maxTokens) {
  const auto words = wordsOf(text);
  if (words.size() < 2) return {std::string(text)};
  Packer packer(tokenizer, maxTokens);
  for (const auto word : words) {
    if (!packer.tryJoin(word)) packer.start(word);  // a word over the budget stays whole
  }
  return packer.finish(text);
}

std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                std::int64_t maxTokens) {
  Packer packer(tokenizer, maxTokens);
  for (const auto& clause : splitAtClauseBoundaries(sentence)) {
    if (packer.tryJoin(clause)) continue;
    if (packer.exceedsBudget(clause)) {
      // The failed tryJoin has already closed the text before this clause, so adding the word
      // pieces straight to the packed list keeps the order.
      packer.append(splitAtWordBoundaries(clause, tokenizer, maxTokens));
    } else {
      packer.start(clause);
    }
  }
  return packer.finish(sentence);
}

std::size_t wordCount(std::string_view text) { return wordsOf(text).size(); }

}  // namespace

std::vector<std::string> splitSentences(std::string_view text) {
  return splitAfter(text, [](const Graphemes& characters, std::size_t i, const std::string& current) {
    const std::string_view c = characters[i];
    if (c == "!" || c == "?") return true;
    if (c != ".") return false;
    std::string w = platform::text::trimmedHorizontalWhitespace(current);
    // The trimmed text ends with the period just added, so it is never empty here. For "See Dr."
    // the last word becomes "Dr", is found as "dr", and no cut is made.
    w.pop_back();  // the period
    const auto words = wordsOf(w);
    const std::string_view lastWord = words.empty() ? std::string_view(w) : words.back();
    if (abbreviations().contains(platform::text::lowercased(lastWord))) return false;
    if (platform::text::graphemeCount(lastWord) == 1 && isUppercaseCharacter(lastWord)) return false;  // an initial
    if (i + 1 < characters.size() && isNumberCharacter(characters[i + 1])) return false;               // 3.14
    return true;
  });
}

std::vector<std::string> splitAtClauseBoundaries(std::string_view text) {
  return splitAfter(text, [](const Graphemes& characters, std::size_t i, const std::string&) {
    const std::string_view c = characters[i];
    if (!isAnyOf(c, {",", ";", ":"})) return false;
    // The index tests come first so that a comma at either end of the text never reads a neighbour
    // outside it; such a comma ends a clause.
    const bool betweenNumbers = c == "," && i > 0 && i + 1 < characters.size() &&
                                isNumberCharacter(characters[i - 1]) && isNumberCharacter(characters[i + 1]);
    return !betweenNumbers;  // 1,000 stays whole
  });
}

std::vector<std::string> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                   std::int64_t maxTokens) {
  const std::string trimmed = platform::text::trimmed(text);
  Packer packer(tokenizer, maxTokens);
  if (!packer.exceedsBudget(trimmed)) return {trimmed};
  std::vector<std::string> pieces;
  for (auto& sentence : splitSentences(trimmed)) {
    if (packer.exceedsBudget(sentence)) {
      for (auto& piece : splitOversizedSentence(sentence, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
    } else {
      pieces.push_back(std::move(sentence));
    }
  }
  // Packs across sentence borders: with a budget of 50, if the first piece counts 20, the first
  // two joined 40 and all three joined 70, the first two share a chunk and the third starts the
  // next.
  for (const auto& piece : pieces) {
    if (!packer.tryJoin(piece)) packer.start(piece);  // a piece over the budget stays whole
  }
  return packer.finish(trimmed);
}

NormalizedChunk normalizeText(std::string_view chunk) {
  static const platform::text::Regex whiteSpaceRun("\\s+");
  Graphemes text(whiteSpaceRun.replaceAll(platform::text::trimmed(chunk), " "));
  std::size_t kept = text.size();
  while (kept > 0 && isAnyOf(text[kept - 1], {",", ";", ":"})) --kept;
  // Removing the marks can bare a blank that stood before them: "Hello ," becomes "Hello " and
  // then "Hello", so the period added below follows the word directly.
  text = Graphemes(platform::text::trimmedHorizontalWhitespace(text.prefix(kept)));
  std::string normalized = text.text();
  if (!text.empty() && isLetterCharacter(text[0])) {
    normalized = platform::text::uppercased(text[0]) + text.dropFirst(1);
  }
  if (!text.empty() && !isAnyOf(text[text.size() - 1], {".", "!", "?"})) normalized += '.';
  // The attached period adds no word: "Hi there" counts 2 and becomes 8 blanks plus "Hi there."
  // with 3 frames. An empty chunk counts 0 and comes out as the blanks alone.
  if (static_cast<std::int64_t>(wordCount(normalized)) < PocketTtsConstants::shortTextWordThreshold) {
    return {std::string(shortChunkPadding) + normalized, PocketTtsConstants::shortTextPadFrames};
  }
  return {normalized, PocketTtsConstants::longTextExtraFrames};
}

std::int64_t estimateMaxFrames(std::string_view text) {
  // Truncation comes last: three words give (3 + 2) x 12.5 = 62.5, so 62 frames.
  return static_cast<std::int64_t>((static_cast<double>(wordCount(text)) + extraWordsOfFrameLimit) * framesPerSecond);
}

}  // namespace tessaro::PocketTtsSynthesizer
