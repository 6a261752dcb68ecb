#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaro/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

// How the synthesizer cuts a request's text into chunks of at most a token budget and
// normalises each chunk before it is tokenised. Pure functions: no state, no logging, no
// failure; any number of threads may call them at once.
//
// Characters are user-perceived characters (extended grapheme clusters); words are the pieces
// between U+0020 blanks, empty ones dropped (a tab or line break does not separate words).
namespace tessaro::PocketTtsSynthesizer {

// The chunks of `text` in order: the whole text trimmed when it fits the budget; otherwise its
// sentences (a too-long one cut at clause punctuation, then between words) packed greedily
// back together up to the budget. A single word over the budget stays one chunk. Never empty:
// an empty text gives one empty chunk.
std::vector<std::string> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                   std::int64_t maxTokens);

struct NormalizedChunk {
  std::string text;              // what is tokenised and embedded
  std::int64_t framesAfterEos;   // frames still generated after end of speech is detected
  bool operator==(const NormalizedChunk&) const = default;
};

// White space collapsed to single blanks, trailing ",", ";" and ":" removed, the first letter
// upper-cased (fully: "ß" becomes "SS"), a final "." added unless the text ends with ".", "!"
// or "?"; a chunk of fewer than 5 words gets 8 leading blanks and 3 frames after end of
// speech, others 1.
NormalizedChunk normalizeText(std::string_view text);

// The frame limit of a chunk as chunkText returned it: (words + 2) x 12.5, truncated; at least 25.
std::int64_t estimateMaxFrames(std::string_view text);

// The steps of chunkText, for tests. Sentences end at "!", "?" and at "." unless it follows an
// abbreviation, a single upper-case letter (an initial) or comes right before a number
// character; clauses end at ",", ";" and ":" except a comma between two number characters. Both
// keep the terminator and trim horizontal white space from each piece, dropping empty ones.
std::vector<std::string> splitSentences(std::string_view text);
std::vector<std::string> splitAtClauseBoundaries(std::string_view text);

}  // namespace tessaro::PocketTtsSynthesizer
