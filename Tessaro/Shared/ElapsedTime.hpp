#pragma once

#include <chrono>

namespace tessaro {

// Seconds from `start` to now on the steady clock, for the timings the managers log.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tessaro
