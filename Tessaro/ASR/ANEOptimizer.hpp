#pragma once

#include <memory>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLMultiArray.hpp"

namespace tessaro {

// Neural-engine array helpers of the recognition engine and the model-array cache. Failures
// are platform::ml::NSError of domain "ANEOptimizer": -1 allocation, -2 view out of bounds,
// -3 wrong data type. Stateless; callable from any thread.
struct ANEOptimizer {
  static constexpr int aneAlignment = 64;
  static constexpr int aneTileSize = 16;
  static constexpr const char* errorDomain = "ANEOptimizer";

  enum class ModelType { encoder, decoder, joint };

  // ANEMemoryUtils::createAlignedArray without clearing the contents.
  static std::shared_ptr<platform::ml::MLMultiArray> createANEAlignedArray(const platform::ml::Shape& shape,
                                                                           platform::ml::MLMultiArrayDataType dataType);
  // The stride rule; the data type does not change it.
  static platform::ml::Shape calculateOptimalStrides(const platform::ml::Shape& shape,
                                                     platform::ml::MLMultiArrayDataType dataType);
  static platform::ml::MLComputeUnits optimalComputeUnits(ModelType modelType);
  // A view with the stride rule's strides for `shape` (see ANEMemoryUtils::createZeroCopyView).
  static std::shared_ptr<platform::ml::MLMultiArray> createZeroCopyView(
      const std::shared_ptr<platform::ml::MLMultiArray>& source, const platform::ml::Shape& shape, std::int64_t offset);
  // Touches the first and the last element; nothing else.
  static void prefetchToNeuralEngine(const platform::ml::MLMultiArray& array);
  // A new float16 array of the input's shape in the aligned, padded layout, holding the
  // float32 input's values rounded to nearest even. Both arrays are walked through their own
  // strides, so no value lands in the result's row padding.
  static std::shared_ptr<platform::ml::MLMultiArray> convertToFloat16(const platform::ml::MLMultiArray& input);
};

}  // namespace tessaro
