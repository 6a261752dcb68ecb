/*
 * Reads a process's memory figures from two files in its /proc folder. The page count from statm
 * is required; the peak from status is optional, and without it the current value serves as the
 * peak.
 */
#include "Platform/Runtime/TaskMemory.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {
namespace {

std::optional<std::uint64_t> residentPages(const std::string& folder) {
  std::ifstream statm(folder + "/statm");
  std::uint64_t size = 0, resident = 0;
  // statm begins with the total size and then the resident size, both in pages.
  if (!(statm >> size >> resident)) return std::nullopt;
  return resident;
}

// "VmHWM:     1234 kB" in kibibytes.
std::optional<std::uint64_t> peakKibibytes(const std::string& folder) {
  std::ifstream status(folder + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmHWM:")) continue;
    // Skips the six characters of "VmHWM:". Extraction then passes over the blanks and stops
    // before the unit, so "1234 kB" gives 1234, which taskMemory() turns into 1263616 bytes.
    std::istringstream fields(line.substr(6));
    std::uint64_t value = 0;
    if (fields >> value) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TaskMemory> taskMemory(std::uint32_t task) {
  const std::string folder = "/proc/" + std::to_string(task);
  const auto pages = residentPages(folder);
  if (!pages) return std::nullopt;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  TaskMemory memory;
  memory.residentBytes = *pages * static_cast<std::uint64_t>(pageSize > 0 ? pageSize : 4096);
  // The high-water mark is never below the current value, whatever the kernel rounds.
  memory.peakResidentBytes = std::max(memory.residentBytes, peakKibibytes(folder).value_or(0) * 1024);
  return memory;
}

}  // namespace platform
