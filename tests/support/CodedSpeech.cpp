/*
 * Keeps a script of words by stream frame and derives both sides of a recognition test from it:
 * the audio a recogniser hears, and the tokens, frames and text it should return. Saying words
 * fills a map ordered by frame, and the expectations are read from that map, so they come in
 * stream order however the words were entered. The models depend only on the word probabilities,
 * not on the script.
 */
#include "tests/support/CodedSpeech.hpp"

#include <stdexcept>

namespace testing_support {

namespace {

// Codes 1...63 are blank, words take 64...126: half of any word code rounds into the blanks.
constexpr int kFirstWordCode = 64;

}  // namespace

CodedSpeech::CodedSpeech(std::vector<float> probabilities) : probabilities_(std::move(probabilities)) {
  // Pads a short list and also drops entries past the last word, so models() can index every word.
  probabilities_.resize(kWords, 0.9f);
}

CodedSpeech& CodedSpeech::say(int word, std::int64_t frame) {
  if (word < 0 || word >= kWords) throw std::out_of_range("coded speech has 63 words");
  // A second word on the same frame replaces the first.
  said_[frame] = word;
  return *this;
}

CodedSpeech& CodedSpeech::sayEvery(std::int64_t spacing, std::int64_t firstFrame, std::int64_t endFrame) {
  int word = 0;
  // `spacing` must be positive for the loop to end.
  for (std::int64_t frame = firstFrame; frame < endFrame; frame += spacing) {
    say(word, frame);
    word = (word + 1) % kWords;
  }
  return *this;
}

TransducerModelBuilder CodedSpeech::models() const {
  TransducerModelBuilder builder;
  std::map<std::int64_t, std::string> pieces;
  // The blank rows go in first so that word w lands on code 64 + w, which audio() writes. Word 62
  // has code 126, and its half, 63, is still blank.
  for (int code = 1; code < kFirstWordCode; ++code) builder.add({8192, 1.0f, 1});
  for (int word = 0; word < kWords; ++word) {
    builder.add({tokenId(word), probabilities_[static_cast<std::size_t>(word)], 1});
    std::string& piece = pieces[tokenId(word)];
    piece = "\u2581w";
    piece += std::to_string(word);
  }
  TransducerModelBuilder::Variations variations;
  variations.jointSuppressesRepeats = true;
  builder.vocabulary(pieces).vary(variations);
  return builder;
}

std::vector<float> CodedSpeech::audio(std::size_t totalSamples) const {
  std::vector<int> codes(totalSamples / TransducerModelBuilder::samplesPerCode + 1, 0);
  for (const auto& [frame, word] : said_) {
    // A word on the last frame is cut to one frame, and a later one is not sounded, though
    // tokens() still lists it.
    for (std::int64_t f = frame; f < frame + 2 && f < static_cast<std::int64_t>(codes.size()); ++f) {
      codes[static_cast<std::size_t>(f)] = kFirstWordCode + word;
    }
  }
  auto samples = TransducerModelBuilder::codedAudio(codes, totalSamples);
  samples.resize(totalSamples);
  return samples;
}

std::vector<std::int64_t> CodedSpeech::tokens() const {
  std::vector<std::int64_t> ids;
  for (const auto& [frame, word] : said_) ids.push_back(tokenId(word));
  return ids;
}

std::vector<std::int64_t> CodedSpeech::frames() const {
  std::vector<std::int64_t> result;
  for (const auto& [frame, word] : said_) result.push_back(frame);
  return result;
}

std::string CodedSpeech::text() const { return text(0, INT64_MAX); }

std::string CodedSpeech::text(std::int64_t fromFrame, std::int64_t toFrame) const {
  std::string joined;
  for (const auto& [frame, word] : said_) {
    if (frame < fromFrame || frame >= toFrame) continue;
    if (!joined.empty()) joined += ' ';
    joined += 'w';
    joined += std::to_string(word);
  }
  return joined;
}

}  // namespace testing_support
