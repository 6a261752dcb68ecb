#pragma once

#include <malloc.h>

#include <fstream>
#include <string>

namespace testing_support {

// A line of /proc/self/status in KiB ("VmHWM:", "VmRSS:"); 0 when /proc cannot tell.
inline long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return 0;
}

// The process's peak resident memory (VmHWM) in KiB; 0 when /proc cannot tell.
inline long peakResidentKiB() { return statusKiB("VmHWM:"); }
inline double peakResidentMiB() { return static_cast<double>(peakResidentKiB()) / 1024.0; }
// The process's resident memory now (VmRSS) in KiB; 0 when /proc cannot tell.
inline long residentKiB() { return statusKiB("VmRSS:"); }

// Lowers the peak to the current resident memory, so the next reading measures what follows;
// false when the kernel did not take the request. The allocator first gives its free memory
// back: memory freed earlier would otherwise still count as resident and be reused unseen,
// so that growth read afterwards falls short of what was allocated (and can read negative).
inline bool resetPeakResident() {
  malloc_trim(0);
  return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
}

// Runs `body` once and returns the growth of the peak resident memory, in MiB.
template <typename Body>
double peakGrowthMiB(Body&& body) {
  resetPeakResident();
  const long before = peakResidentKiB();
  body();
  return static_cast<double>(peakResidentKiB() - before) / 1024.0;
}

}  // namespace testing_support
