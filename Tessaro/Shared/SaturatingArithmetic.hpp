#pragma once

#include <cstdint>
#include <limits>

namespace tessaro {

// a + b, held at the nearest end of the 64-bit range instead of overflowing: sums of counts
// that come from outside (decoded or upserted records) may be anything.
inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace tessaro
