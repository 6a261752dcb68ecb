/*
 * Resizes a list of floats by linear interpolation. The constructor works out two neighbouring
 * input indices and their weights for each output position, and interpolate applies them, so one
 * set of coefficients can serve many inputs of the same length. resample settles the trivial cases
 * and builds coefficients for a single use.
 */
#include "Tessaro/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include <algorithm>
#include <cmath>

namespace tessaro::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength_) {
  const std::int64_t inputCount = std::max<std::int64_t>(inputLength, 1);
  outputLength = std::max<std::int64_t>(outputLength_, 1);
  const float scale = static_cast<float>(outputLength) / static_cast<float>(inputCount);
  const float last = static_cast<float>(inputCount - 1);
  const auto size = static_cast<std::size_t>(outputLength);
  lowerIndices.reserve(size);
  upperIndices.reserve(size);
  lowerWeights.reserve(size);
  upperWeights.reserve(size);
  for (std::int64_t i = 0; i < outputLength; ++i) {
    // Going from 4 values to 2, scale is 0.5 and x is 0.5, then 2.5, so the outputs average inputs
    // 0 and 1, then 2 and 3.
    float x = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
    // Going from 2 values to 4, the outer positions fall at -0.25 and 1.25 and are held at 0 and
    // 1.
    if (x <= 0) x = 0;
    if (x > last) x = last;
    const auto lower = static_cast<std::int64_t>(std::floor(x));
    // At the last input both indices coincide and the fraction is 0.
    const std::int64_t upper = std::min(inputCount - 1, lower + 1);
    const float fraction = x - static_cast<float>(lower);
    lowerIndices.push_back(lower);
    upperIndices.push_back(upper);
    lowerWeights.push_back(1 - fraction);
    upperWeights.push_back(fraction);
    maxIndex = std::max(maxIndex, upper);
  }
}

std::vector<float> InterpolationCoefficients::interpolate(const std::vector<float>& input) const {
  if (static_cast<std::int64_t>(input.size()) <= maxIndex) return {};
  std::vector<float> output(static_cast<std::size_t>(outputLength));
  for (std::size_t i = 0; i < output.size(); ++i) {
    output[i] = input[static_cast<std::size_t>(upperIndices[i])] * upperWeights[i] +
                input[static_cast<std::size_t>(lowerIndices[i])] * lowerWeights[i];
  }
  return output;
}

std::vector<float> resample(const std::vector<float>& weights, std::int64_t length) {
  if (weights.empty() || length <= 0) return {};
  if (static_cast<std::int64_t>(weights.size()) == length) return weights;
  return InterpolationCoefficients(static_cast<std::int64_t>(weights.size()), length).interpolate(weights);
}

}  // namespace tessaro::WeightInterpolation
