#pragma once

#include <string>
#include <vector>

namespace tessaro {

// The verdict of the online diarizer's audio check.
struct AudioValidationResult {
  bool isValid = false;
  float durationSeconds = 0;        // length of the checked audio
  std::vector<std::string> issues;  // human-readable problems, in the order found

  bool operator==(const AudioValidationResult&) const = default;
};

}  // namespace tessaro
