#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/ML/ModelWriter.hpp"

namespace testing_support {

class LocalHub;

// Scripted Qwen3 model sets in our model format, so tests state the exact text a recording
// gives and any wrong splice, position or mask shows as a wrong token.
//
// Audio encoder ("mel_input" [1, 128, 100] -> "audio_features" [1, 13, 1024]): output frame k
// reads mel frame 8k + 2 of the window (its key frame) and carries [code, k, 0, ...], where the
// code is the loudest band of that frame (argmax): a tone at a band's centre, or a spectrogram
// made by melFor(), sets it.
//
// Stateful decoder ("hidden_states" [1, L, 1024], "position_cos"/"position_sin" [1, L, 128],
// "attention_mask" [1, 1, Q, K] -> "logits" [1, 1, 151936], one-hot): a real key/value cache.
// Each call writes its rotary rows (keys) and the first four values of each hidden row at the
// position counter's offset, then advances the counter by L. The last input row then attends
// over every written row with rotary scores (sum over the 64 frequencies of
// cos(angle(key) - angle(query) + angle(D))), where D is the distance from the last prompt
// position to the first audio frame, found through the audio-start and audio-end marker values
// the embedding table carries: so token n reads the code of the n-th spliced audio frame, and
// after the last frame it reads the audio-end row, which answers an end token. The code picks
// the token from the script. The decoder also checks its inputs against its counter: rotary
// rows of other positions answer wrongPositionToken, a mask that is not causal over the
// written positions answers wrongMaskToken.
class Qwen3ModelBuilder {
 public:
  static constexpr std::int64_t codeCount = 128;         // one per mel band
  static constexpr std::int64_t audioEndCode = 128;      // the audio-end row's code: an end token
  static constexpr std::int64_t placeholderCode = 129;   // an unreplaced placeholder's code
  static constexpr std::int64_t unsplicedToken = 150000;
  static constexpr std::int64_t wrongPositionToken = 150001;
  static constexpr std::int64_t wrongMaskToken = 150002;
  static constexpr const char* hubRepository = "Norvane/qwen3-asr-0.6b-coreml";

  struct Variations {
    bool withoutAudioFeatures = false;  // the encoder's output is named "encoder_output"
    bool withoutLogits = false;         // the decoder's output is named "output_logits"
    std::int64_t encoderFrames = 13;    // frames the encoder gives per window
    std::int64_t logitCount = 151936;   // logits the decoder gives
  };

  Qwen3ModelBuilder();

  // Code `code` answers `token` (by default code c answers token c, the audio-end code 151645).
  Qwen3ModelBuilder& script(std::int64_t code, std::int64_t token);
  // Adds vocabulary pieces (byte-level form); the three check tokens always have pieces.
  Qwen3ModelBuilder& vocabulary(const std::map<std::int64_t, std::string>& pieces);
  // Extra embedding rows (the first values of the row; the rest stay zero).
  Qwen3ModelBuilder& embeddingRow(std::int64_t id, std::vector<float> values);
  Qwen3ModelBuilder& vary(Variations variations);

  platform::ml::ModelWriter encoderWriter() const;
  platform::ml::ModelWriter decoderWriter() const;
  // "qwen3_asr_audio_encoder.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc",
  // "qwen3_asr_embeddings.bin" (full length, written sparse) and "vocab.json" into `folder`.
  void writeModelSet(const std::filesystem::path& folder) const;
  void writeEmbeddings(const std::filesystem::path& folder) const;
  void writeVocabulary(const std::filesystem::path& folder) const;
  // Publishes the two models, "vocab.json" and a stand-in "qwen3_asr_embeddings.bin" (a few
  // bytes: downloads only check names) under "f32/" of the hub repository.
  void publish(LocalHub& hub, const std::filesystem::path& staging) const;

  // Encoder frames of `melFrames` mel frames (13 per full window of 100, ceil(n / 8) for the rest).
  static std::int64_t encoderFramesFor(std::int64_t melFrames);
  // The mel frame encoder frame `ordinal` (over all windows) reads.
  static std::int64_t keyMelFrame(std::int64_t ordinal);
  // A spectrogram of `melFrames` frames whose encoder frames carry `codes` in order (-1.5,
  // silence, elsewhere; the key frames 1.0 in the coded band).
  static std::vector<std::vector<float>> melFor(const std::vector<std::int64_t>& codes, std::int64_t melFrames);
  // `samples` samples of audio whose encoder frames carry `codes`: each key frame's 400 samples
  // hold a tone at the centre of the coded band, the rest is silence.
  static std::vector<float> audioFor(const std::vector<std::int64_t>& codes, std::size_t samples);
  // The centre frequency of mel band `band` (Hz).
  static double bandCentre(std::int64_t band);

 private:
  std::vector<float> script_;  // code -> token, codeCount + 2 entries
  std::map<std::int64_t, std::string> vocabulary_;
  std::map<std::int64_t, std::vector<float>> embeddingRows_;
  Variations variations_;
};

}  // namespace testing_support
