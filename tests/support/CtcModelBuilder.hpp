#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class LocalHub;

// Scripted CTC model sets (mel front end, audio encoder with CTC head, "vocab.json" and the
// tokenizer files) in our model format, for tests and benchmarks that need exact outputs.
//
// It reads the coded audio of TransducerModelBuilder::codedAudio: every 1280-sample block holds
// one code (amplitude code x 1/128). "MelSpectrogram" keeps the first sample of each block of
// the 240000-sample window and scales it back to the code (188 frames; whole numbers, exact in
// Float16); "AudioEncoder" looks each frame's code up in the builder's table of logits and
// answers "ctc_head_raw_output" [1, 188, V]. The V - 1 pieces are columns 0 to V - 2, the
// vocabulary and the tokenizer's Unigram pieces alike; the blank is the last column. Code 0
// (silence, and the zeros that complete a window) gives the blank 0 and every other column -10.
// Piece 0 is the tokenizer's unknown piece; the tokenizer puts "\u2581" before each word.
class CtcModelBuilder {
 public:
  static constexpr int samplesPerCode = 1280;
  static constexpr int windowSamples = 240000;
  static constexpr int windowFrames = 188;

  struct Piece {
    std::string text;
    double score = 0;  // its Unigram score in the tokenizer
  };

  // Other shapes and types of the model contract, and broken twins. The defaults are the set
  // described above.
  struct Variations {
    int audioRank = 2;           // "audio" [1, 240000], or [240000] with 1
    bool audioFloat16 = false;   // "audio" declared Float16
    int melRank = 3;             // mel [1, 1, 188], or [1, 1, 188, 1] with 4
    bool melLengthOutput = true; // "mel_length" = ceil("audio_length" / 1280)
    bool melEmptyLastDimension = false;  // mel [1, 188, 0]
    bool melFeaturesMissing = false;     // the mel output named "features"
    enum class Head {
      raw,                 // "ctc_head_raw_output" [1, T, V]
      rawChannelsFirst,    // "ctc_head_raw_output" [1, V, 1, T]
      softmaxOnly,         // "ctc_head_output" [1, T, V]: the logits through a "softmax"
      none,                // neither output (the logits as "ctc_logits")
      rankTwo,             // "ctc_head_raw_output" [T, V]
      noFrames,            // "ctc_head_raw_output" [1, 0, V]
    };
    Head head = Head::raw;
    // Column 0 of every frame gets "mel_length" / 16 added, so the length the encoder was
    // given can be read back from the log-probabilities.
    bool encoderRevealsMelLength = false;
    // Both models declare an input nobody feeds, so every prediction fails.
    bool failingPredictions = false;
  };

  explicit CtcModelBuilder(std::vector<Piece> pieces);
  CtcModelBuilder& vary(Variations variations);

  std::int64_t columns() const { return static_cast<std::int64_t>(pieces_.size()) + 1; }
  std::int64_t blankColumn() const { return columns() - 1; }

  // Adds a row of V logits; returns its code (1, 2, ...).
  int add(std::vector<float> logits);
  // A row in which `column` has `logit` and every other column `others`.
  int addPeak(std::int64_t column, float logit = 0.0f, float others = -10.0f);

  // "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json", "tokenizer.json" and
  // "tokenizer_config.json" in `folder`.
  void writeModelSet(const std::filesystem::path& folder) const;
  std::filesystem::path writeMelSpectrogram(const std::filesystem::path& folder) const;
  std::filesystem::path writeEncoder(const std::filesystem::path& folder) const;
  void writeVocabulary(const std::filesystem::path& folder) const;
  void writeTokenizer(const std::filesystem::path& folder) const;
  // The front end in source form under its compiled name, as a model shipped uncompiled.
  std::filesystem::path writeMelSpectrogramSource(const std::filesystem::path& folder) const;
  // Writes the set into `staging` and publishes its files in `repository` of the hub.
  void publish(LocalHub& hub, const std::string& repository, const std::filesystem::path& staging) const;

 private:
  std::vector<Piece> pieces_;
  std::vector<std::vector<float>> table_;
  Variations variations_;
};

}  // namespace testing_support
