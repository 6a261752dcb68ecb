/*
 * Builds a new stream's starting point around the model's own initial state.
 */
#include "Tessaro/VAD/VadStream.hpp"

namespace tessaro {

VadStreamState VadStreamState::initial() { return VadStreamState{VadState::initial(), false, std::nullopt, 0}; }

}  // namespace tessaro
