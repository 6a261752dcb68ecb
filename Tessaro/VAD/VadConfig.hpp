#pragma once

#include "Platform/ML/MLModelConfiguration.hpp"

namespace tessaro {

// Settings of the voice-activity manager. Nothing here is checked: any threshold is usable.
struct VadConfig {
  // A chunk at or above this speech probability is voice active; also the upper threshold of
  // segmentation and streaming when the segmentation settings give no negative threshold.
  float defaultThreshold = 0.85f;
  bool debugMode = false;  // carried along; nothing depends on it
  // Requested from the model store when the manager loads its model.
  platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::cpuAndNeuralEngine;

  static const VadConfig& default_() {  // `default` is a keyword
    static const VadConfig value{};
    return value;
  }

  bool operator==(const VadConfig&) const = default;
};

}  // namespace tessaro
