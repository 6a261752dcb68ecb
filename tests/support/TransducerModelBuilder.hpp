#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "tests/support/ModelWork.hpp"

namespace testing_support {

class LocalHub;

// The token the scripted joint network emits for one audio code.
struct CodedToken {
  std::int64_t tokenId = 0;
  float probability = 1.0f;
  std::int64_t durationBin = 1;  // index into the decoder's duration bins
};

// Scripted transducer model sets (preprocessor, encoder, prediction network, joint network and
// vocabulary) in our model format, for tests and benchmarks that need exact outputs.
//
// "Coded audio": every 1280-sample block (one encoder frame) holds one constant amplitude,
// code x 1/128. The preprocessor averages each block of the 240000-sample window and rounds it
// back to the code, and reports floor("audio_length" / 1280) frames (as a convolutional front
// end would, so the valid length matters); the encoder copies the code into all 1024 values of
// its frame and passes the length on as "encoder_length"; the joint
// network looks the code up in the builder's table and answers (token id, probability,
// duration index). Code 0 (silence, and the zeros that complete a window) is blank with
// duration index 1 unless the script says otherwise. So a test states the tokens, frames,
// durations and probabilities it expects.
//
// The prediction network counts its runs and remembers its last input: "h_out" = "h_in" + 1,
// "c_out" = the token fed (every element), "decoder" = the token fed (640 values). Its recurrent
// outputs are meant to be written into the arrays passed as "h_in" and "c_in".
class TransducerModelBuilder {
 public:
  static constexpr int samplesPerCode = 1280;
  static constexpr float codeStep = 1.0f / 128;
  static constexpr int windowSamples = 240000;
  static constexpr int windowFrames = 188;  // 240000 / 1280, rounded up

  // Ways to break one model on purpose, each a broken twin of the working set.
  struct Variations {
    bool encoderTimeMajor = false;          // "encoder" as [1, T, 1024] instead of [1, 1024, T]
    bool encoderReadsAudioLength = false;   // the encoder takes "audio_length" (the preprocessor's input)
    std::optional<std::int64_t> encoderLength;  // a fixed "encoder_length" instead of floor(length / 1280)
    std::int64_t encoderHiddenSize = 1024;
    bool decoderTimeMajor = false;          // "decoder" as [1, 1, 640]
    std::int64_t decoderProjectionSize = 640;
    bool decoderWithoutProjection = false;  // no "decoder" output at all
    // The joint answers blank (duration index 1) instead of repeating the token the prediction
    // network was last fed, as a trained joint would after emitting it.
    bool jointSuppressesRepeats = false;
  };

  // Matrix work of a real network's size in each model, for benchmarks (none by default); the
  // outputs stay the same.
  struct Work {
    ModelWork encoder, decoder, joint;
  };
  // Our estimate of a 0.6B-parameter transducer (the model cards give no operation counts):
  //  - encoder: 24 conformer layers of width 1024 over the 188 frames of a 15 s window, about
  //    24 products of 1024 x 1024 per layer and frame (feed-forward modules, attention
  //    projections, convolution module): 188 rows x 1024 wide x 576 layers, about 230 GFLOP;
  //  - prediction network: two LSTM layers of 640 per step, 16 products of 640 x 640;
  //  - joint: projections of both inputs to 640 and the 8198 outputs, 15 products of 640 x 640.
  static Work realSizeWork();

  explicit TransducerModelBuilder(std::int64_t blankId = 8192);

  // Adds a table row; returns its code (1, 2, ...).
  int add(CodedToken token);
  // Replaces what silence (code 0) answers.
  void setSilence(CodedToken token);
  TransducerModelBuilder& vocabulary(std::map<std::int64_t, std::string> pieces);
  TransducerModelBuilder& vary(Variations variations);
  TransducerModelBuilder& work(Work work);

  // "Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"
  // and "parakeet_vocab.json" in `folder`.
  void writeModelSet(const std::filesystem::path& folder) const;
  std::filesystem::path writePreprocessor(const std::filesystem::path& folder) const;
  std::filesystem::path writeEncoder(const std::filesystem::path& folder) const;
  std::filesystem::path writeDecoder(const std::filesystem::path& folder) const;
  std::filesystem::path writeJoint(const std::filesystem::path& folder) const;
  void writeVocabulary(const std::filesystem::path& folder) const;
  // Writes the set into `staging` and publishes its files in `repository` of the hub.
  void publish(LocalHub& hub, const std::string& repository, const std::filesystem::path& staging) const;

  // Samples whose block k carries codes[k]; zeros after the last code up to `totalSamples`
  // (when larger).
  static std::vector<float> codedAudio(const std::vector<int>& codes, std::size_t totalSamples = 0);
  // An encoder output [1, 1024, T] (or [1, T, 1024]) whose frame t holds codes[t], zeros after.
  static std::shared_ptr<platform::ml::MLMultiArray> encoderFrames(const std::vector<int>& codes, std::int64_t frames,
                                                                   bool timeMajor = false);

 private:
  std::int64_t blankId_;
  std::vector<CodedToken> table_;
  std::map<std::int64_t, std::string> vocabulary_;
  Variations variations_;
  Work work_;
};

}  // namespace testing_support
