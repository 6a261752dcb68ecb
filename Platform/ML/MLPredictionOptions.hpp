#pragma once

#include <map>
#include <memory>
#include <string>

#include "Platform/ML/MLMultiArray.hpp"

namespace platform::ml {

struct MLPredictionOptions {
  // Arrays the prediction writes named outputs into (following their strides) instead of
  // allocating; the output provider then holds these same arrays. A backing may be an input
  // array of the same prediction: all inputs are read before any output is written.
  std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

}  // namespace platform::ml
