// The model step: pooled inputs in, one prediction, the three outputs read back with checks.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/Text/Unicode.hpp"
#include "Tessaro/VAD/VadManager.hpp"

namespace tessaro {

using platform::ml::MLFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t modelInputSamples = VadState::contextLength + VadManager::chunkSize;  // 4160

// An output found by name. `wanted` (the name asked for) outlives it; `matched` is set only
// when the output's own name differs, so the usual exact find copies no name.
struct NamedArray {
  std::shared_ptr<MLMultiArray> array;
  std::string_view wanted;
  std::string matched;
  std::string_view name() const { return matched.empty() ? wanted : matched; }
};

// The output named exactly as one of `names`, else the first feature whose lower-cased name
// contains a lower-cased one (models differ in case and suffixes: "VAD_Output_0").
std::optional<NamedArray> featureValue(const MLFeatureProvider& provider, std::span<const std::string> names) {
  for (const auto& name : names) {
    if (const auto value = provider.featureValue(name); value && value->multiArrayValue()) {
      return NamedArray{value->multiArrayValue(), name, {}};
    }
  }
  const auto featureNames = provider.featureNames();
  for (const auto& name : names) {
    const std::string wanted = platform::text::lowercased(name);
    const auto match = std::find_if(featureNames.begin(), featureNames.end(), [&](const std::string& candidate) {
      return platform::text::lowercased(candidate).find(wanted) != std::string::npos;
    });
    if (match == featureNames.end()) continue;
    if (const auto value = provider.featureValue(*match); value && value->multiArrayValue()) {
      return NamedArray{value->multiArrayValue(), name, *match};
    }
  }
  return std::nullopt;
}

// Reads the first destination.size() values of a float32 output in row-major order, through
// its strides. A model that gives another type or fewer values is refused rather than read
// out of bounds.
void readLeading(const NamedArray& output, std::span<float> destination, std::string_view role) {
  const MLMultiArray& array = *output.array;
  const auto count = static_cast<std::int64_t>(destination.size());
  const auto refuse = [&](const std::string& problem) {
    return VadError::modelProcessingFailed(std::string(role) + " '" + std::string(output.name()) + "' holds " + problem);
  };
  if (array.dataType() != MLMultiArrayDataType::float32) {
    throw refuse(std::string(platform::ml::dataTypeName(array.dataType())) + " values, float32 needed");
  }
  if (array.count() < count) {
    throw refuse(std::to_string(array.count()) + " values, at least " + std::to_string(count) + " needed");
  }
  const float* base = array.data<float>();
  if (array.isContiguous()) {
    std::copy(base, base + count, destination.begin());
  } else {
    for (std::int64_t i = 0; i < count; ++i) destination[static_cast<std::size_t>(i)] = base[array.offsetOf(i)];
  }
}

std::vector<float> recurrentState(const NamedArray& output, std::string_view role) {
  std::vector<float> values(static_cast<std::size_t>(VadState::stateLength));
  readLeading(output, values, role);
  return values;
}

// An output the model must give: its name, the log line and error detail of its absence, and
// how other refusals name it.
struct RequiredOutput {
  std::string name;
  const char* missingLog;
  const char* missingDetail;
  const char* role;
};

const RequiredOutput probabilityOutput{"vad_output", "No vad output found", "No VAD output", "VAD output"};
const RequiredOutput hiddenOutput{"new_hidden_state", "No new hidden state output found", "No new hidden state output",
                                  "New hidden state output"};
const RequiredOutput cellOutput{"new_cell_state", "No new cell state output found", "No new cell state output",
                                "New cell state output"};

NamedArray find(const AppLogger& logger, const MLFeatureProvider& outputs, const RequiredOutput& required) {
  auto output = featureValue(outputs, std::span(&required.name, 1));
  if (!output) {
    logger.error(required.missingLog);
    throw VadError::modelProcessingFailed(required.missingDetail);
  }
  return std::move(*output);
}

// The model input as if zero-filled and then written: the context (at most 64 values) at 0,
// zeros up to 64, the chunk from 64 and zeros after it. Each value is written once.
void fillAudio(ANEMemoryOptimizer& optimizer, MLMultiArray& array, std::span<const float> context,
               std::span<const float> chunk) {
  static const std::array<float, VadState::contextLength> zeros{};
  optimizer.optimizedCopy(context, array, 0, false);
  optimizer.optimizedCopy(std::span<const float>(zeros).subspan(context.size()), array,
                          static_cast<std::int64_t>(context.size()), false);
  optimizer.optimizedCopy(chunk, array, VadState::contextLength, true);
}

std::span<const float> leading(const std::vector<float>& values, std::int64_t count) {
  return std::span<const float>(values).first(std::min(values.size(), static_cast<std::size_t>(count)));
}

}  // namespace

VadManager::ModelOutput VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& state,
                                                        const platform::ml::MLModel& model) {
  try {
    return runModelStep(chunk, state, model);
  } catch (const VadError& error) {
    logger_.error("Model processing failed: " + error.textualDescription());
    throw;
  } catch (const std::exception& error) {
    logger_.error(std::string("Model processing failed: ") + error.what());
    throw VadError::modelProcessingFailed(error.what());
  }
}

VadManager::ModelOutput VadManager::runModelStep(std::span<const float> chunk, const VadState& state,
                                                 const platform::ml::MLModel& model) {
  ModelInputs& inputs = modelInputs();
  fillAudio(memoryOptimizer_, *inputs.audio, leading(state.context, VadState::contextLength), chunk);
  memoryOptimizer_.optimizedCopy(leading(state.hiddenState, VadState::stateLength), *inputs.hidden, 0, true);
  memoryOptimizer_.optimizedCopy(leading(state.cellState, VadState::stateLength), *inputs.cell, 0, true);
  const auto outputs = model.prediction(inputs.features);

  const auto probability = find(logger_, *outputs, probabilityOutput);
  const auto newHidden = find(logger_, *outputs, hiddenOutput);
  const auto newCell = find(logger_, *outputs, cellOutput);
  float speech = 0;
  readLeading(probability, std::span<float>(&speech, 1), probabilityOutput.role);
  return ModelOutput{speech, recurrentState(newHidden, hiddenOutput.role), recurrentState(newCell, cellOutput.role)};
}

VadManager::ModelInputs& VadManager::modelInputs() {
  if (!modelInputs_) {
    const platform::ml::Shape audioShape{1, modelInputSamples};
    const platform::ml::Shape stateShape{1, VadState::stateLength};
    const auto f32 = MLMultiArrayDataType::float32;
    auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", audioShape, f32);
    auto hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", stateShape, f32);
    auto cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", stateShape, f32);
    platform::ml::MLDictionaryFeatureProvider features(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}});
    modelInputs_.emplace(ModelInputs{std::move(audio), std::move(hidden), std::move(cell), std::move(features)});
  }
  return *modelInputs_;
}

}  // namespace tessaro
