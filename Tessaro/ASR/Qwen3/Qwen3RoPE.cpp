/*
 * Serves cosine and sine rows by position: tables filled once in the constructor answer positions
 * below maxPosition, and computeRow answers the rest. compute wraps fill in fresh arrays, while
 * computeRange picks one source for its whole range.
 */
#include "Tessaro/ASR/Qwen3/Qwen3RoPE.hpp"

#include <algorithm>
#include <cmath>

#include "Tessaro/ASR/Qwen3/Qwen3AsrConfig.hpp"

namespace tessaro {

namespace {
constexpr std::int64_t half = Qwen3RoPE::headDim / 2;
}

// The inverse frequencies must be complete before the tables are filled, because computeRow reads
// them. Entry 0 is 1 / theta^0 = 1; entry 32 has the exponent 64 x 0.0078125 = 0.5, so it is 1 /
// sqrt(theta).
Qwen3RoPE::Qwen3RoPE()
    : invFreq_(static_cast<std::size_t>(half)),
      cosTable_(static_cast<std::size_t>(maxPosition * headDim)),
      sinTable_(static_cast<std::size_t>(maxPosition * headDim)) {
  const auto theta = static_cast<float>(Qwen3AsrConfig::ropeTheta);
  for (std::int64_t i = 0; i < half; ++i) {
    // The exponent 2i / 128, written as a product so it is exact in 32 bits.
    invFreq_[static_cast<std::size_t>(i)] = 1.0f / std::pow(theta, static_cast<float>(2 * i) * 0.0078125f);
  }
  for (std::int64_t p = 0; p < maxPosition; ++p) {
    computeRow(p, cosTable_.data() + p * headDim, sinTable_.data() + p * headDim);
  }
}

// Both buffers need room for headDim values. Position 0 makes every angle 0, so its cosine row is
// all ones and its sine row all zeros.
void Qwen3RoPE::computeRow(std::int64_t position, float* cosRow, float* sinRow) const {
  const auto p = static_cast<float>(position);
  for (std::int64_t c = 0; c < half; ++c) {
    const float angle = invFreq_[static_cast<std::size_t>(c)] * p;
    cosRow[c] = cosRow[c + half] = std::cos(angle);
    sinRow[c] = sinRow[c + half] = std::sin(angle);
  }
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::computeRange(std::int64_t startPosition,
                                                                          std::int64_t count) const {
  std::pair<std::vector<float>, std::vector<float>> rows;
  // The copy needs the whole range inside the tables: start 510 with count 2 ends at 512 and is
  // copied, while count 3 computes all three rows, including the two that the tables hold.
  if (startPosition + count <= maxPosition) {
    rows.first.assign(cosTable_.begin() + startPosition * headDim, cosTable_.begin() + (startPosition + count) * headDim);
    rows.second.assign(sinTable_.begin() + startPosition * headDim, sinTable_.begin() + (startPosition + count) * headDim);
    return rows;
  }
  rows.first.resize(static_cast<std::size_t>(count * headDim));
  rows.second.resize(static_cast<std::size_t>(count * headDim));
  for (std::int64_t i = 0; i < count; ++i) {
    computeRow(startPosition + i, rows.first.data() + i * headDim, rows.second.data() + i * headDim);
  }
  return rows;
}

void Qwen3RoPE::fill(std::int64_t position, float* cosPtr, float* sinPtr) const {
  // Position 511 is the last table row; copying from 512 on would read past the end.
  if (position >= maxPosition) {
    computeRow(position, cosPtr, sinPtr);
    return;
  }
  std::copy_n(cosTable_.data() + position * headDim, headDim, cosPtr);
  std::copy_n(sinTable_.data() + position * headDim, headDim, sinPtr);
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::compute(std::int64_t position) const {
  std::pair<std::vector<float>, std::vector<float>> rows{std::vector<float>(headDim), std::vector<float>(headDim)};
  fill(position, rows.first.data(), rows.second.data());
  return rows;
}

}  // namespace tessaro
