#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tessaro {

// Rotary position rows for the stateful decoder: 128 values per position in the rotate-half
// layout (columns c and c + 64 both hold cos, or sin, of invFreq[c] x position). The first 512
// positions (the decoder's cache capacity) are precomputed; later ones are computed on demand
// with the same operations, so they equal table rows bit for bit. Immutable after
// construction: readable from any thread. Positions and counts must not be negative.
class Qwen3RoPE {
 public:
  Qwen3RoPE();

  // Rows for positions start ... start + count - 1, concatenated: (cosines, sines), count x 128
  // values each.
  std::pair<std::vector<float>, std::vector<float>> computeRange(std::int64_t startPosition, std::int64_t count) const;
  // Writes the 128-value rows of `position` into the caller's buffers; no allocation.
  void fill(std::int64_t position, float* cosPtr, float* sinPtr) const;
  // The rows of one position as new arrays (cosines first).
  std::pair<std::vector<float>, std::vector<float>> compute(std::int64_t position) const;

  const std::vector<float>& invFreq() const noexcept { return invFreq_; }
  const std::vector<float>& cosTable() const noexcept { return cosTable_; }
  const std::vector<float>& sinTable() const noexcept { return sinTable_; }
  static constexpr std::int64_t headDim = 128;
  static constexpr std::int64_t maxPosition = 512;

 private:
  // The one formula behind the tables and the on-demand rows.
  void computeRow(std::int64_t position, float* cosRow, float* sinRow) const;

  std::vector<float> invFreq_;   // 64 inverse frequencies
  std::vector<float> cosTable_;  // 512 x 128, row-major
  std::vector<float> sinTable_;
};

}  // namespace tessaro
