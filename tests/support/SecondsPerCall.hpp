#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

namespace testing_support {

// Wall-clock seconds of one call of `body`.
template <typename Body>
double secondsOf(Body body) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median of a benchmark's samples (the upper one of an even count); at least one sample.
inline double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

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

// CPU seconds of the calling thread: time this thread spent preempted on a shared machine does
// not count.
inline double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds of the whole process: the work of threads a measured call waits for counts too.
inline double processSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// This thread's CPU seconds per call of `body`, averaged over `repetitions` after `warmUps`
// untimed calls.
template <typename Body>
double threadSecondsPerCall(int repetitions, Body body, int warmUps = 1) {
  for (int i = 0; i < warmUps; ++i) body();
  const double start = threadSeconds();
  for (int i = 0; i < repetitions; ++i) body();
  return (threadSeconds() - start) / repetitions;
}

}  // namespace testing_support
