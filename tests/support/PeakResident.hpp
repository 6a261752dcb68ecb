#pragma once

#include <fstream>
#include <string>

namespace testing_support {

// The process's peak resident memory (VmHWM) in KiB; 0 when /proc cannot tell.
inline long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Lowers the peak to the current resident memory, so the next reading measures what follows.
inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs `body` once and returns the growth of the peak resident memory, in MiB.
template <typename Body>
double peakGrowthMiB(Body&& body) {
  resetPeakResident();
  const long before = peakResidentKiB();
  body();
  return static_cast<double>(peakResidentKiB() - before) / 1024.0;
}

}  // namespace testing_support
