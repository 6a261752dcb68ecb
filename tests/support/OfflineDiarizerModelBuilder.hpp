#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/ModelWriter.hpp"
#include "tests/support/ModelWork.hpp"

namespace testing_support {

class LocalHub;

// Scripted offline-diarization models (Segmentation, FBank, Embedding, PldaRho) in our model
// format, so tests state exact outputs.
//
// "Coded audio": every 160-sample frame carries a powerset-class code in its sample 0 and a
// speaker code in its sample 1 (see frames()); every other sample is silence.
//   Segmentation  "audio" [B, 1, N] (B 1...32) -> "segments" [B, N/160, 8]: +10 on the frame's
//                 class, -10 elsewhere (a code outside 0...7 scores -10 everywhere)
//   FBank         "audio" [1, 1, N] -> "fbank_features" [1, N/160]: each frame's speaker code
//   Embedding     "fbank_features" [1, F] + "weights" [1, F] -> "embedding" [1, 256]: dims 0-2 hold
//                 the mask-weighted share of speaker codes 1, 2 and 3 (a near one-hot vector),
//                 the rest 0
//   PldaRho       "embeddings" [n, 256] (n 1...32) -> "rho" [n, 128]: the first 128 values
// Variants break or reshape one model each. With a ModelWork, Segmentation and Embedding also do
// matrix work of a real network's size (fed by their input), with the same outputs; a
// Segmentation's work is meant to be `batched` (its input holds up to 32 windows).
class OfflineDiarizerModelBuilder {
 public:
  static constexpr std::int64_t samplesPerFrame = 160;
  static constexpr std::int64_t defaultWindowSamples = 160000;
  static constexpr const char* hubRepository = "Norvane/speaker-diarization-coreml";

  enum class Segmentation {
    standard,
    logProbsName,   // the output named "log_probs"
    otherName,      // the output named "scores"
    rank2,          // [F, 8]: the first window only
    rank4,          // [1, B, F, 8]
    sevenClasses,   // [B, F, 7]: classes 0...6
    nineClasses,    // [B, F, 9]: classes 0...8
    firstRowOnly,   // [1, F, 8] whatever B
    noFrames,       // [B, 0, 8]
    noClasses,      // [B, F, 0]
    noOutput,       // no output at all
    decisive,       // +100 and -100 instead of +10 and -10: in 32-bit floats the classes that lose
                    // get probability 0, so silent slots weigh exactly nothing
  };
  // paddedRows: "audio" listed first as [1, N/20, 20] (rows an aligned array pads to 32 values),
  // then as [1, 1, N].
  enum class FBank { standard, enumeratedInput, rangedInput, missingAudio, missingFeatures, paddedRows };
  // notFinite: values 3 to 255 are NaN (and with them the PLDA projection).
  enum class Embedding { standard, halfPrecision, missingEmbedding, missingWeights, missingFeatures, enumeratedWeights, rangedWeights, notFinite };
  enum class PldaRho { standard, missingRho, shortRho, plusBatchSize };  // the last adds n to every value

  static platform::ml::ModelWriter segmentation(std::int64_t windowSamples = defaultWindowSamples,
                                                Segmentation variant = Segmentation::standard, const ModelWork& work = {});
  static platform::ml::ModelWriter fbank(std::int64_t windowSamples = defaultWindowSamples, FBank variant = FBank::standard);
  static platform::ml::ModelWriter embedding(std::int64_t frames = defaultWindowSamples / samplesPerFrame,
                                             Embedding variant = Embedding::standard, const ModelWork& work = {});
  static platform::ml::ModelWriter pldaRho(PldaRho variant = PldaRho::standard);

  // Writes `writer` as `folder`/`name`.mlmodelc and loads it.
  static std::shared_ptr<platform::ml::MLModel> load(const platform::ml::ModelWriter& writer,
                                                     const std::filesystem::path& folder, const std::string& name);

  // The four standard models for windows of `windowSamples`, as
  // `folder`/{Segmentation,FBank,Embedding,PldaRho}.mlmodelc.
  static void writeModelSet(const std::filesystem::path& folder, std::int64_t windowSamples = defaultWindowSamples,
                            Segmentation variant = Segmentation::standard);
  // The model set (written below `staging`) and "plda-parameters.json" holding `psi`, on the
  // hub where the model store looks for them.
  static void publish(LocalHub& hub, const std::filesystem::path& staging, const std::vector<float>& psi,
                      std::int64_t windowSamples = defaultWindowSamples, Segmentation variant = Segmentation::standard);

  // A parameter file whose tensors.psi.data_base64 holds `bytes`.
  static std::string pldaParameters(const std::vector<std::uint8_t>& bytes);
  static std::string pldaParameters(const std::vector<float>& psi);
  static std::string base64(const std::vector<std::uint8_t>& bytes);
  static std::vector<std::uint8_t> littleEndian(const std::vector<float>& values);

  // Codes `count` frames from `firstFrame` of `samples` (grown with silence when needed).
  static void code(std::vector<float>& samples, std::int64_t firstFrame, std::int64_t count, float classCode,
                   float speakerCode);
};

}  // namespace testing_support
