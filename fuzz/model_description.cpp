// Feeds arbitrary bytes to the model loader as a compiled model's description, against a
// small weights file. Loading must either succeed or throw NSError; a valid model must also
// survive a prediction on zero inputs of its default shapes. A small memory budget keeps every
// run small: models beyond it must be refused at load, never skipped here.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/NSError.hpp"

using namespace platform::ml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // 256 bytes of weights: enough for the seeds' constants, small enough for offsets to miss.
  static const std::vector<std::uint8_t> weights = [] {
    std::vector<std::uint8_t> bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
    return bytes;
  }();
  MLModelConfiguration configuration;
  configuration.maximumTensorBytes = std::uint64_t{1} << 20;
  configuration.maximumLiveTensorBytes = std::uint64_t{4} << 20;
  std::shared_ptr<MLModel> model;
  try {
    model = MLModel::fromBytes(std::string_view(reinterpret_cast<const char*>(data), size), weights, configuration);
  } catch (const NSError&) {
    return 0;
  }
  try {
    std::map<std::string, std::shared_ptr<MLMultiArray>> inputs;
    for (const auto& [name, description] : model->modelDescription().inputDescriptionsByName) {
      const auto& constraint = *description.multiArrayConstraint;
      inputs[name] = MLMultiArray::make(constraint.shape, constraint.dataType);
    }
    MLDictionaryFeatureProvider provider(inputs);
    if (model->modelDescription().stateDescriptionsByName.empty()) {
      model->prediction(provider);
    } else {
      auto state = model->makeState();
      model->prediction(provider, *state);
    }
  } catch (const NSError&) {
  }
  return 0;
}
