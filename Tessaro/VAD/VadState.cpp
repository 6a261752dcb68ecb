/*
 * Supplies the blank recurrent state from which a new signal starts.
 */
#include "Tessaro/VAD/VadState.hpp"

namespace tessaro {

VadState VadState::initial() {
  return VadState{std::vector<float>(stateLength, 0.0f), std::vector<float>(stateLength, 0.0f),
                  std::vector<float>(contextLength, 0.0f)};
}

}  // namespace tessaro
