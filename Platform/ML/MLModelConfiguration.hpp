#pragma once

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
  bool operator==(const MLModelConfiguration&) const = default;
};

}  // namespace platform::ml
