#pragma once

#include <chrono>
#include <string_view>

#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro::ProfilingLog {

// Writes "[Profiling] " + line + "\n" to standard error in one piece. A failed write becomes
// the warning "Failed to write profiling log: " + the reason on `failureLogger`; nothing else.
void emit(std::string_view line, const AppLogger& failureLogger);

// Milliseconds of a duration, in double precision.
inline double milliseconds(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace tessaro::ProfilingLog
