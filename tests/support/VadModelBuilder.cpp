/*
 * Builds small voice-activity models from slice and add operations, so that their outputs follow
 * from the inputs by simple arithmetic. writer() assembles the graph, write() puts the compiled
 * model on disk, and load() and publish() both start from write(). audioFor() makes matching
 * audio: the value it sets at a chunk's start is the one the probability slice reads.
 */
#include "tests/support/VadModelBuilder.hpp"

#include <nlohmann/json.hpp>

namespace testing_support {

using platform::ml::MLMultiArrayDataType;
using platform::ml::ModelWriter;

namespace {

constexpr std::int64_t inputSamples = 4160;
constexpr std::int64_t stateLength = 128;
constexpr std::size_t chunkSize = 4096;

// Half-open range along axis 1, the values axis: (64, 65) selects one value, (64, 64) none.
nlohmann::json sliceOf(std::int64_t start, std::int64_t end) { return {{"axis", 1}, {"start", start}, {"end", end}}; }

}  // namespace

ModelWriter VadModelBuilder::writer(Variant variant, const ModelWork& work) {
  const auto f32 = MLMultiArrayDataType::float32;
  ModelWriter writer;
  writer.input("audio_input", f32, {1, variant == Variant::shortAudioInput ? 512 : inputSamples})
      .input("hidden_state", f32, {1, stateLength})
      .input("cell_state", f32, {1, stateLength})
      .constant("one", f32, {1}, {1.0f});

  if (variant != Variant::missingProbability) {
    const bool empty = variant == Variant::emptyProbability;
    const std::string name = variant == Variant::capitalizedOutput ? "VAD_Output_0" : "vad_output";
    const auto type = variant == Variant::halfPrecisionProbability ? MLMultiArrayDataType::float16 : f32;
    // Index 64 is the first sample after the 64 carried context samples (4160 - 4096).
    writer.op("slice", {"audio_input"}, {name}, sliceOf(64, empty ? 64 : 65)).output(name, type, {1, empty ? 0 : 1});
  }
  if (variant != Variant::missingHiddenState) {
    writer.op("add", {"hidden_state", "one"}, {beforeWork(work, "new_hidden_state")})
        .output("new_hidden_state", f32, {1, stateLength});
    addModelWork(writer, work, "audio_input", "new_hidden_state");
  }
  // Reads new_hidden_state, so this variant needs the hidden state branch above; the value is
  // hidden_state[0] + 1, which is 1.0 for a zeroed state.
  if (variant == Variant::decoyOutput) {
    writer.op("slice", {"new_hidden_state"}, {"a_vad_output"}, sliceOf(0, 1)).output("a_vad_output", f32, {1, 1});
  }
  if (variant != Variant::missingCellState) {
    // The slice and the declared shape share this length, so the short variant stays consistent
    // within itself.
    const std::int64_t cellValues = variant == Variant::shortCellState ? 64 : stateLength;
    writer.op("slice", {"audio_input"}, {"new_cell_state"}, sliceOf(0, cellValues))
        .output("new_cell_state", f32, {1, cellValues});
  }
  return writer;
}

std::filesystem::path VadModelBuilder::write(const std::filesystem::path& folder, Variant variant,
                                             const ModelWork& work) {
  return writer(variant, work).writeCompiled(folder, modelName);
}

std::shared_ptr<platform::ml::MLModel> VadModelBuilder::load(const std::filesystem::path& scratchFolder, Variant variant,
                                                            const ModelWork& work) {
  return platform::ml::MLModel::load(write(scratchFolder, variant, work));
}

void VadModelBuilder::publish(LocalHub& hub, const std::filesystem::path& staging, Variant variant) {
  hub.addFolder(hubRepository, std::string(modelName) + ".mlmodelc", write(staging, variant));
}

std::vector<float> VadModelBuilder::audioFor(const std::vector<float>& probabilities, std::size_t totalSamples) {
  std::vector<float> samples(totalSamples, 0.0f);
  for (std::size_t chunk = 0; chunk < probabilities.size(); ++chunk) {
    // Drops probabilities whose chunk would start past the end: with 5000 samples, chunks 0 and 1
    // (at 4096) are set and chunk 2 (at 8192) is not.
    if (chunk * chunkSize >= totalSamples) break;
    samples[chunk * chunkSize] = probabilities[chunk];
  }
  return samples;
}

}  // namespace testing_support
