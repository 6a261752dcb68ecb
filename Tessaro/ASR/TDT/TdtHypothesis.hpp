#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Tessaro/ASR/TDT/TdtDecoderState.hpp"

namespace tessaro {

// The result of one decoding call. ySequence, timestamps and tokenConfidences always have the
// same length.
struct TdtHypothesis {
  explicit TdtHypothesis(std::optional<TdtDecoderState> decState = std::nullopt) : decState(std::move(decState)) {}

  float score = 0;                        // sum of the clamped probabilities of the tokens
  std::vector<std::int64_t> ySequence;    // token ids in emission order
  std::optional<TdtDecoderState> decState;
  std::vector<std::int64_t> timestamps;   // encoder frame of each token, from the recording's start
  std::vector<std::int64_t> tokenDurations;  // left empty by the greedy decoder
  std::vector<float> tokenConfidences;    // clamped probability of each token, in [0, 1]
  std::optional<std::int64_t> lastToken;  // last token emitted, else the one the state carried in

  bool isEmpty() const noexcept { return ySequence.empty(); }
  bool hasTokens() const noexcept { return !ySequence.empty(); }
};

}  // namespace tessaro
