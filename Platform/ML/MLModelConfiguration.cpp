/*
 * Maps a compute-units value to its fixed text label; a value outside the enumeration yields
 * "unknown" instead of failing.
 */
#include "Platform/ML/MLModelConfiguration.hpp"

namespace platform::ml {

std::string_view computeUnitsName(MLComputeUnits units) noexcept {
  switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  return "unknown";
}

}  // namespace platform::ml
