#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/ModelWriter.hpp"
#include "tests/support/ModelWork.hpp"

namespace testing_support {

class LocalHub;

// Scripted online-diarization models in our model format, exact because test audio uses
// power-of-two amplitudes (8 x amplitude is a whole number in single precision).
//
//   pyannote_segmentation  "audio" [1, 1, 160000] -> "segments" [1, 589, 7]:
//                          -(8 x_f - c)^2 for class c, x_f = audio[f x 270]; so frame f's best
//                          class is 8 x its amplitude: 0.125 -> class 1 (slot 0), 0.25 -> class 2
//                          (slot 1), 0.375 -> class 3 (slot 2), 0.5 -> class 4 (slots 0 and 1),
//                          silence -> class 0
//   wespeaker_v2           "waveform" [3, 160000] + "mask" [3, 589] -> "embedding" [1, 256]:
//                          relu(1 - |8 a - j|), a = the mean of waveform row 0 taken at f x 270,
//                          weighted by mask row 0: a one-hot vector at 8 a, so a "speaker" is
//                          an amplitude
//
// Variants break one output each, for the pipeline's checks. With a ModelWork, the standard
// models also do matrix work of that size per prediction (benchmarks), with the same outputs.
class DiarizerModelBuilder {
 public:
  static constexpr std::int64_t windowSamples = 160000;
  static constexpr std::int64_t frames = 589;
  static constexpr std::int64_t samplesPerFrame = 270;  // frame f reads sample f x 270
  static constexpr const char* hubRepository = "Norvane/speaker-diarization-coreml";
  static constexpr const char* segmentationName = "pyannote_segmentation";
  static constexpr const char* embeddingName = "wespeaker_v2";

  enum class Segmentation {
    standard,
    eightClasses,   // [1, 589, 8]: class 7 scored like the others
    rank2,          // [589, 7]
    noFrames,       // [1, 0, 7]
    missingOutput,  // no "segments" (the scores are named "scores")
  };
  enum class Embedding {
    standard,
    missingOutput,  // no "embedding"
    short255,       // "embedding" [1, 255]
    wide,           // "embedding" [2, 256]: row 1 all 7
  };

  static platform::ml::ModelWriter segmentation(Segmentation variant = Segmentation::standard,
                                                const ModelWork& work = {});
  static platform::ml::ModelWriter embedding(Embedding variant = Embedding::standard, const ModelWork& work = {});

  // `folder`/pyannote_segmentation.mlmodelc and `folder`/wespeaker_v2.mlmodelc.
  static std::filesystem::path writeSegmentation(const std::filesystem::path& folder,
                                                 Segmentation variant = Segmentation::standard,
                                                 const ModelWork& work = {});
  static std::filesystem::path writeEmbedding(const std::filesystem::path& folder,
                                              Embedding variant = Embedding::standard, const ModelWork& work = {});
  static std::shared_ptr<platform::ml::MLModel> loadSegmentation(const std::filesystem::path& scratch,
                                                                 Segmentation variant = Segmentation::standard);
  static std::shared_ptr<platform::ml::MLModel> loadEmbedding(const std::filesystem::path& scratch,
                                                              Embedding variant = Embedding::standard);

  // Both models (written below `staging`) on the hub where the model store looks for the
  // diarizer repository.
  static void publish(LocalHub& hub, const std::filesystem::path& staging,
                      Segmentation segmentation = Segmentation::standard, Embedding embedding = Embedding::standard);

  // Sets samples [from x rate, to x rate) of `samples` (grown with silence when needed) to
  // `amplitude`: a stretch of one speaker (or, at 0.5, of speakers 0 and 1 at once).
  static void speak(std::vector<float>& samples, double fromSeconds, double toSeconds, float amplitude,
                    std::int64_t sampleRate = 16000);
  // Sets the 270-sample blocks of frames [first, first + count) of the chunk that starts at
  // sample `chunkStart` to `amplitude` (growing `samples` with silence): exactly those frames
  // take its class.
  static void codeFrames(std::vector<float>& samples, std::int64_t chunkStart, std::int64_t first, std::int64_t count,
                         float amplitude);
};

}  // namespace testing_support
