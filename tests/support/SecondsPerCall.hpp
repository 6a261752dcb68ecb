#pragma once

#include <chrono>

namespace testing_support {

// Seconds per call of `body`, averaged over `repetitions` after one warm-up call: the baseline
// a benchmark runs in its own program to report a ratio against.
template <typename Body>
double secondsPerCall(int repetitions, Body body) {
  using Clock = std::chrono::steady_clock;
  body();
  const auto start = Clock::now();
  for (int i = 0; i < repetitions; ++i) body();
  return std::chrono::duration<double>(Clock::now() - start).count() / repetitions;
}

}  // namespace testing_support
