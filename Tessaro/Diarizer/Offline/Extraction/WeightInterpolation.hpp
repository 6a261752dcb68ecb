#pragma once

#include <cstdint>
#include <vector>

// Linear resampling of a per-frame weight mask onto another frame count, with half-pixel
// centres, computed in 32-bit floats.
namespace tessaro::WeightInterpolation {

struct InterpolationCoefficients {
  // Both lengths at least 1 (anything less is raised to 1).
  InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);

  // output[i] = input[upper_i] x upperWeight_i + input[lower_i] x lowerWeight_i. Empty for an
  // empty input; an input of maxIndex or fewer values gives an empty result too, rather than
  // reading past it.
  std::vector<float> interpolate(const std::vector<float>& input) const;

  std::vector<std::int64_t> lowerIndices;
  std::vector<std::int64_t> upperIndices;
  std::vector<float> lowerWeights;
  std::vector<float> upperWeights;
  std::int64_t maxIndex = 0;
  std::int64_t outputLength = 0;
};

// `weights` resampled to `length` values: empty for an empty input or a length <= 0, the
// input itself when it already has that length.
std::vector<float> resample(const std::vector<float>& weights, std::int64_t length);

}  // namespace tessaro::WeightInterpolation
