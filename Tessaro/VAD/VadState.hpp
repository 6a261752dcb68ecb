#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// The voice-activity model's recurrent state, carried by the caller from one chunk of a signal
// to the next. Lengths are not checked: the model step reads what fits and zero-fills the rest.
struct VadState {
  static constexpr std::int64_t stateLength = 128;   // values of each recurrent state
  static constexpr std::int64_t contextLength = 64;  // samples of the previous chunk

  std::vector<float> hiddenState;
  std::vector<float> cellState;
  std::vector<float> context;  // the previous chunk's last samples, prepended to the next

  // Zeros: 128, 128 and 64 of them.
  static VadState initial();

  bool operator==(const VadState&) const = default;
};

// What one 4096-sample chunk gave.
struct VadResult {
  float probability = 0;       // speech probability from the model
  bool isVoiceActive = false;  // probability >= the manager's default threshold (never for NaN)
  double processingTime = 0;   // seconds from the start of the chunk to the end of its model step
  VadState outputState;        // pass with the next chunk of the same signal
};

}  // namespace tessaro
