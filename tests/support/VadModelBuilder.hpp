#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/ModelWriter.hpp"
#include "tests/support/LocalHub.hpp"
#include "tests/support/ModelWork.hpp"

namespace testing_support {

// Scripted voice-activity models with the real model's inputs ("audio_input" [1, 4160]: 64
// context samples then the chunk, "hidden_state" and "cell_state" [1, 128]) whose outputs a
// test can predict exactly:
//   vad_output        = audio_input[64], the chunk's first sample: audio sets each probability
//   new_hidden_state  = hidden_state + 1, so the state's passage from chunk to chunk shows
//   new_cell_state    = audio_input[0..127]: the carried context and the chunk's first 64 samples
// Variants break one output each, for the manager's checks. With a ModelWork, the model also does
// matrix work of that size per prediction (benchmarks), with the same outputs.
class VadModelBuilder {
 public:
  enum class Variant {
    standard,
    capitalizedOutput,      // the probability output named "VAD_Output_0"
    missingProbability,     // no probability output
    missingHiddenState,     // no new hidden state output
    missingCellState,       // no new cell state output
    shortCellState,         // new_cell_state holds only audio_input[0..63]
    emptyProbability,       // vad_output holds no value (shape [1, 0])
    halfPrecisionProbability,  // vad_output declared float16
    decoyOutput,            // also "a_vad_output" (1.0), which sorts before the real one
    shortAudioInput,        // audio_input declared [1, 512]: every prediction is refused
  };

  static constexpr const char* modelName = "silero-vad-unified-256ms-v6.0.0";
  static constexpr const char* hubRepository = "Norvane/silero-vad-coreml";

  static platform::ml::ModelWriter writer(Variant variant = Variant::standard, const ModelWork& work = {});
  // Writes `folder`/silero-vad-unified-256ms-v6.0.0.mlmodelc.
  static std::filesystem::path write(const std::filesystem::path& folder, Variant variant = Variant::standard,
                                     const ModelWork& work = {});
  static std::shared_ptr<platform::ml::MLModel> load(const std::filesystem::path& scratchFolder,
                                                    Variant variant = Variant::standard, const ModelWork& work = {});
  // Publishes the model (written below `staging`) on `hub` where the model store looks for it.
  static void publish(LocalHub& hub, const std::filesystem::path& staging, Variant variant = Variant::standard);

  // `totalSamples` samples of 16 kHz audio whose 4096-sample chunk i starts with
  // probabilities[i]; every other sample is silence.
  static std::vector<float> audioFor(const std::vector<float>& probabilities, std::size_t totalSamples);
};

}  // namespace testing_support
