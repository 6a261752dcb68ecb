#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TransducerModelBuilder.hpp"

namespace testing_support {

// Coded audio (see TransducerModelBuilder) that a sliding-window recogniser can cut anywhere:
// each word is a run of two frames, and the codes are chosen so that a frame straddling the
// run's edge (half word code, half silence, as in a window starting half a frame off the
// stream's grid) rounds to a blank code. So whatever the window's alignment, the word is heard
// exactly once, on the window frame lying inside its run. The joint network suppresses a
// repeat of the token it was last fed, so an aligned window hears the run once too.
//
// Words 0...62 are token ids 1000 + word with the pieces "▁w<word>".
class CodedSpeech {
 public:
  static constexpr int kWords = 63;

  // Every word heard with probability 0.9.
  CodedSpeech() : CodedSpeech(std::vector<float>{}) {}
  // The probability the joint answers for each word (missing entries: 0.9).
  explicit CodedSpeech(std::vector<float> probabilities);

  // Word `word` said on the stream's encoder frames `frame` and `frame` + 1.
  CodedSpeech& say(int word, std::int64_t frame);
  // Words 0, 1, 2, ... (cycling) every `spacing` frames from `firstFrame` while before `endFrame`.
  CodedSpeech& sayEvery(std::int64_t spacing, std::int64_t firstFrame, std::int64_t endFrame);

  TransducerModelBuilder models() const;
  std::vector<float> audio(std::size_t totalSamples) const;

  static std::int64_t tokenId(int word) { return 1000 + word; }
  // Token ids, stream frames and the joined text of the words said, in stream order.
  std::vector<std::int64_t> tokens() const;
  std::vector<std::int64_t> frames() const;
  std::string text() const;
  // The same for the words said in [fromFrame, toFrame).
  std::string text(std::int64_t fromFrame, std::int64_t toFrame) const;

 private:
  std::vector<float> probabilities_;
  std::map<std::int64_t, int> said_;  // frame -> word
};

}  // namespace testing_support
