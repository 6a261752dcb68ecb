/*
 * Turns a host reading into one line of text, logs that line through a process-wide reporter, and
 * reads the process's memory figures afresh on each request. The reporter's flag is checked before
 * the summary is built, so later log calls cost only a lock. Memory queries give an empty optional
 * when the task reading fails.
 */
#include "Tessaro/Shared/SystemInfo.hpp"

#include <array>
#include <cstdio>

#include "MachTaskSelfWrapper/MachTaskSelfWrapper.hpp"
#include "Platform/Runtime/TaskMemory.hpp"

namespace tessaro {

std::string SystemInfo::summary() { return summary(platform::currentHostInfo()); }

std::string SystemInfo::summary(const platform::HostInfo& host) {
  // The processor brand wins, then the hardware model; the fixed word keeps the field filled when
  // the host reports neither.
  const std::string chip = host.processorBrand ? *host.processorBrand
                           : host.hardwareModel ? *host.hardwareModel
                                                : "UnknownChip";
  return host.operatingSystem + ", arch=" + platform::buildArchitectureName() + ", chip=" + chip +
         ", cores=" + std::to_string(host.activeProcessors) + "/" + std::to_string(host.processors) +
         ", mem=" + formatBinaryByteCount(host.physicalMemoryBytes) +
         ", rosetta=" + (host.translated.value_or(false) ? "true" : "false");
}

void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logIfNeeded(logger); }

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() {
  const auto memory = platform::taskMemory(get_current_task_port());
  if (!memory) return std::nullopt;
  return memory->residentBytes;
}

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() {
  const auto memory = platform::taskMemory(get_current_task_port());
  if (!memory) return std::nullopt;
  return memory->peakResidentBytes;
}

std::string SystemInfo::formatBinaryByteCount(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr std::array<const char*, 6> units = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit so the index stays inside the table. 1610612736 bytes become 1572864,
  // 1536, then 1.5 at index 2, giving "1.5 GB".
  while (value >= 1024.0 && unit + 1 < units.size()) {
    value /= 1024.0;
    ++unit;
  }
  // Kilobytes without decimals, megabytes with one, larger units with two; no trailing zeros.
  const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
  char text[64];
  // Rounding comes after the unit is chosen, so 1048575 bytes print as "1024 KB", not "1 MB".
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string number = text;
  // Only digits after a point may be trimmed, or "10" would shrink to "1"; "2.00" becomes "2." and
  // then "2".
  if (number.find('.') != std::string::npos) {
    number.erase(number.find_last_not_of('0') + 1);
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + units[unit];
}

SystemInfoReporter& SystemInfoReporter::shared() {
  static SystemInfoReporter reporter;
  return reporter;
}

void SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
  {
    // The flag is set under the lock but the line is logged after it is released, so a concurrent
    // caller may return before the line is written.
    std::lock_guard lock(mutex_);
    if (didLog_) return;
    didLog_ = true;
  }
  logger.info("Host environment: " + SystemInfo::summary());
}

}  // namespace tessaro
