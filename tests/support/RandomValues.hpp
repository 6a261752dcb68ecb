#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace testing_support {

// `count` floats drawn uniformly from [-bound, bound] with a fixed seed: random weights and
// inputs that are the same in every run, so results and timings can be compared across runs.
inline std::vector<float> uniformRandomValues(std::size_t count, float bound, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(-bound, bound);
  std::vector<float> values(count);
  for (float& value : values) value = distribution(generator);
  return values;
}

}  // namespace testing_support
