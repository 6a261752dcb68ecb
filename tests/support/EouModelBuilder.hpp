#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Tessaro/ASR/Streaming/StreamingChunkSize.hpp"
#include "tests/support/ModelWork.hpp"

namespace testing_support {

class LocalHub;

// Scripted end-of-utterance model sets (streaming encoder, prediction network, joint network,
// "vocab.json") in our model format, so a test states the tokens, blanks and end-of-utterance
// tokens a recording spells.
//
// The streaming encoder reads a code from the chunk's mel features: over the frames that lie
// wholly inside the chunk's last shiftSamples (the audio no earlier chunk ended on), it sums
// max(log-energy, 0) per band and takes the loudest band (first of equals; 0 for silence, whose
// log-energies are all negative). A tone at the centre of band b (tone()) therefore reads as
// code b. Every frame of "encoded_output" [1, 4, validOutputLen + 1] carries the code in
// feature 0 and the chunk count in feature 1. The encoder counts chunks in
// "new_cache_last_channel_len" = "cache_last_channel_len" + 1 and passes the other caches
// through, so a dropped or reset cache shows in the count.
//
// The prediction network's "decoder" output [1, 640, 1] carries the token it was fed in every
// value; "h_out" = "h_in" + 1 and "c_out" = "c_in" + 1 (so a test sees how many steps were
// committed). The joint network looks up the answer by the frame's code and the last token.
class EouModelBuilder {
 public:
  static constexpr std::int64_t blankId = 1026;
  static constexpr std::int64_t eouId = 1024;
  static constexpr std::int64_t features = 4;
  static constexpr int codeCount = 256;

  struct Variations {
    bool withoutEncodedOutput = false;  // the encoder names its output "encoder_output" instead
    bool multiStepPrediction = false;   // "decoder" as [1, 640, 3]; only the last step is the real one
    bool codeCountsChunks = false;      // the code is band + chunk count (silence spells 1, 2, 3...)
    std::string decoderOmits;           // a prediction-network output left out ("decoder", "h_out"...)
    bool jointWithoutTokenId = false;   // the joint names its answer "token" instead of "token_id"
  };

  // Matrix work of a real network's size in each model, for benchmarks (none by default); the
  // outputs stay the same.
  struct Work {
    ModelWork encoder, decoder, joint;
  };

  explicit EouModelBuilder(tessaro::StreamingChunkSize chunkSize = tessaro::StreamingChunkSize::ms160);

  // Code `code` answers `token` after any last token other than `token` itself (then blank, so
  // a held tone emits its token once).
  EouModelBuilder& on(int code, std::int64_t token);
  // Code `code` answers `token` right after `after`, overriding the rule above.
  EouModelBuilder& on(int code, std::int64_t after, std::int64_t token);
  EouModelBuilder& vocabulary(std::map<std::int64_t, std::string> pieces);
  EouModelBuilder& vary(Variations variations);
  EouModelBuilder& work(Work work);

  // The three models and "vocab.json" in `folder` (created).
  void writeModelSet(const std::filesystem::path& folder) const;
  std::filesystem::path writeEncoder(const std::filesystem::path& folder) const;
  std::filesystem::path writeDecoder(const std::filesystem::path& folder) const;
  std::filesystem::path writeJoint(const std::filesystem::path& folder) const;
  void writeVocabulary(const std::filesystem::path& folder) const;
  // Publishes the set in the hub as the repository of `Repo::parakeetEou160` or `...320`
  // (the builder's chunk size), under its sub-folder.
  void publish(LocalHub& hub, const std::filesystem::path& staging) const;

  // 16 kHz audio in which chunk k of a stream reads as codes[k]: the chunk overlap's worth of
  // silence, then shiftSamples of a tone (or of silence for code 0) per code.
  std::vector<float> codedAudio(const std::vector<int>& codes) const;
  // `samples` of a sine at the centre frequency of band `code`, amplitude 0.5 (code 0: zeros).
  static std::vector<float> tone(int code, std::size_t samples, double sampleRate = 16000.0);
  // Centre frequency of band `code` (Hz).
  static double centreFrequency(int code);

 private:
  tessaro::StreamingChunkSize chunkSize_;
  std::map<int, std::int64_t> tokens_;                               // code -> token after others
  std::map<std::pair<int, std::int64_t>, std::int64_t> afterRules_;  // (code, last) -> token
  std::map<std::int64_t, std::string> vocabulary_;
  Variations variations_;
  Work work_;
};

}  // namespace testing_support
