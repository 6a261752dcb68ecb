#pragma once

#include <cstdint>
#include <string_view>

namespace platform::ml {

// Where a model may run. Recorded for callers that log or compare it; every model runs on the
// CPU here.
enum class MLComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine".
std::string_view computeUnitsName(MLComputeUnits units) noexcept;

struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;  // recorded; accumulation is float32 here
  // A prediction's memory budget, checked from the shape rules before anything is allocated:
  // when the model loads (at the inputs' default shapes) and when a prediction brings input
  // shapes not seen before. No single tensor may take more than `maximumTensorBytes`, and the
  // tensors a prediction holds at once (intermediates, converted inputs, scratch) no more than
  // `maximumLiveTensorBytes`. Exceeding either fails with NSError (resourceLimit).
  std::uint64_t maximumTensorBytes = std::uint64_t{512} << 20;
  std::uint64_t maximumLiveTensorBytes = std::uint64_t{1} << 30;
  bool operator==(const MLModelConfiguration&) const = default;
};

}  // namespace platform::ml
