// The model step: pooled inputs in, one prediction, the three outputs read back with checks.
#include <algorithm>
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

struct NamedArray {
  std::string name;
  std::shared_ptr<MLMultiArray> array;
};

// The output named exactly as one of `names`, else the first feature whose lower-cased name
// contains a lower-cased one (models differ in case and suffixes: "VAD_Output_0").
std::optional<NamedArray> featureValue(const MLFeatureProvider& provider, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (const auto value = provider.featureValue(std::string(name)); value && value->multiArrayValue()) {
      return NamedArray{std::string(name), value->multiArrayValue()};
    }
  }
  const auto featureNames = provider.featureNames();
  for (const auto name : names) {
    const std::string wanted = platform::text::lowercased(name);
    const auto match = std::find_if(featureNames.begin(), featureNames.end(), [&](const std::string& candidate) {
      return platform::text::lowercased(candidate).find(wanted) != std::string::npos;
    });
    if (match == featureNames.end()) continue;
    if (const auto value = provider.featureValue(*match); value && value->multiArrayValue()) {
      return NamedArray{*match, value->multiArrayValue()};
    }
  }
  return std::nullopt;
}

// The first `count` values of a float32 output in row-major order, through its strides. A
// model that gives another type or fewer values is refused rather than read out of bounds.
std::vector<float> leadingFloats(const NamedArray& output, std::int64_t count, std::string_view role) {
  const MLMultiArray& array = *output.array;
  const std::string what = std::string(role) + " '" + output.name + "'";
  if (array.dataType() != MLMultiArrayDataType::float32) {
    throw VadError::modelProcessingFailed(what + " holds " + std::string(platform::ml::dataTypeName(array.dataType())) +
                                          " values, float32 needed");
  }
  if (array.count() < count) {
    throw VadError::modelProcessingFailed(what + " holds " + std::to_string(array.count()) + " values, at least " +
                                          std::to_string(count) + " needed");
  }
  std::vector<float> values(static_cast<std::size_t>(count));
  const float* base = array.data<float>();
  if (array.isContiguous()) {
    std::copy(base, base + count, values.begin());
  } else {
    for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = base[array.offsetOf(i)];
  }
  return values;
}

// An output the model must give; its absence is logged and refused.
NamedArray requiredOutput(const AppLogger& logger, const MLFeatureProvider& outputs, std::string_view name,
                          const char* logged, const char* thrown) {
  auto output = featureValue(outputs, {name});
  if (!output) {
    logger.error(logged);
    throw VadError::modelProcessingFailed(thrown);
  }
  return std::move(*output);
}

// Zero-fills the whole array, then writes `values` from element `offset` on, as many as fit.
void fill(ANEMemoryOptimizer& optimizer, MLMultiArray& array, std::initializer_list<std::pair<std::span<const float>, std::int64_t>> parts) {
  optimizer.optimizedCopy(std::span<const float>(), array, 0, true);
  for (const auto& [values, offset] : parts) optimizer.optimizedCopy(values, array, offset, false);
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
  const auto f32 = MLMultiArrayDataType::float32;
  auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, modelInputSamples}, f32);
  auto hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, VadState::stateLength}, f32);
  auto cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, VadState::stateLength}, f32);
  fill(memoryOptimizer_, *audio, {{leading(state.context, VadState::contextLength), 0}, {chunk, VadState::contextLength}});
  fill(memoryOptimizer_, *hidden, {{leading(state.hiddenState, VadState::stateLength), 0}});
  fill(memoryOptimizer_, *cell, {{leading(state.cellState, VadState::stateLength), 0}});

  const platform::ml::MLDictionaryFeatureProvider input(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}});
  const auto outputs = model.prediction(input);

  const auto probability = requiredOutput(logger_, *outputs, "vad_output", "No vad output found", "No VAD output");
  const auto newHidden =
      requiredOutput(logger_, *outputs, "new_hidden_state", "No new hidden state output found", "No new hidden state output");
  const auto newCell = requiredOutput(logger_, *outputs, "new_cell_state", "No new cell state output found", "No new cell state output");
  return ModelOutput{leadingFloats(probability, 1, "VAD output")[0],
                     leadingFloats(newHidden, VadState::stateLength, "New hidden state output"),
                     leadingFloats(newCell, VadState::stateLength, "New cell state output")};
}

}  // namespace tessaro
