#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Resident memory of a process, in bytes.
struct TaskMemory {
  std::uint64_t residentBytes = 0;      // now (/proc/<pid>/statm)
  std::uint64_t peakResidentBytes = 0;  // high-water mark since start (/proc/<pid>/status, VmHWM)
};

// Reads the memory of process `task` (a process id); none when its /proc entry cannot be read.
std::optional<TaskMemory> taskMemory(std::uint32_t task);

}  // namespace platform
