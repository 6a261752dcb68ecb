#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What the host reports about itself, read afresh on each call.
struct HostInfo {
  // The distribution's name as /etc/os-release gives it, with the kernel from uname(2):
  // "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)".
  std::string operatingSystem;
  std::optional<std::string> processorBrand;  // "model name" of /proc/cpuinfo
  std::optional<std::string> hardwareModel;   // device-tree model, else the DMI product name
  long activeProcessors = 0;                  // online
  long processors = 0;                        // configured
  std::uint64_t physicalMemoryBytes = 0;
  std::optional<bool> translated;             // binary translation of the process; unknown here
};

HostInfo currentHostInfo();

// The processor architecture this program was built for: "x86_64", "arm64", or the compiler's
// name for another.
const char* buildArchitectureName();

// Parsing steps, exposed for tests.
// The PRETTY_NAME of os-release text (quotes and escapes removed), else NAME and VERSION.
std::optional<std::string> operatingSystemName(std::string_view osRelease);
// The first "model name" value of /proc/cpuinfo text.
std::optional<std::string> processorModelName(std::string_view cpuinfo);

}  // namespace platform
