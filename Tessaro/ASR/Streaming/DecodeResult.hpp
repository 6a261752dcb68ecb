#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// What one decoding call of the end-of-utterance decoder produced.
struct DecodeResult {
  std::vector<std::int64_t> tokenIds;  // the tokens emitted by the call, in order
  bool eouDetected = false;            // the call stopped at the end-of-utterance token

  bool operator==(const DecodeResult&) const = default;
};

}  // namespace tessaro
