#pragma once

#include <cstdint>
#include <limits>

#include "Tessaro/Shared/SaturatingArithmetic.hpp"

// Sample positions come from caller-set fields (a stream's processed count, padding of any
// size), so sums and differences saturate at the 64-bit limits instead of overflowing.
namespace tessaro {

inline std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return difference;
}

}  // namespace tessaro
