#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Runtime/HostInfo.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// The host in one summary line, logged once per process, and the process's resident memory.
struct SystemInfo {
#if defined(__aarch64__)
  static constexpr bool isAppleSilicon = true;
  static constexpr bool isIntelMac = false;
#elif defined(__x86_64__)
  static constexpr bool isAppleSilicon = false;
  static constexpr bool isIntelMac = true;
#else
  static constexpr bool isAppleSilicon = false;
  static constexpr bool isIntelMac = false;
#endif

  // "<operating system>, arch=<arch>, chip=<chip>, cores=<active>/<total>, mem=<memory>,
  // rosetta=<true|false>", from the host's current readings.
  static std::string summary();
  // The same line from given readings.
  static std::string summary(const platform::HostInfo& host);

  // Logs "Host environment: " + summary() at info level the first time any caller gets here in
  // the process; later calls do nothing. Safe under concurrent first calls.
  static void logOnce(const AppLogger& logger);

  static std::optional<std::uint64_t> currentResidentMemoryBytes();
  static std::optional<std::uint64_t> peakResidentMemoryBytes();

  // A byte count in 1024-based units with the unit after the number: "512 bytes", "1.5 GB".
  static std::string formatBinaryByteCount(std::uint64_t bytes);
};

// Serialises the once-per-process log of the host line: shared() is the process's; a reporter
// of one's own logs it once in its own life (tests).
class SystemInfoReporter {
 public:
  SystemInfoReporter() = default;
  static SystemInfoReporter& shared();
  void logIfNeeded(const AppLogger& logger);

 private:
  std::mutex mutex_;  // guards didLog_
  bool didLog_ = false;
};

}  // namespace tessaro
