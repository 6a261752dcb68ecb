/*
 * Describes the machine by reading small system text files and asking uname() and sysconf(). The
 * parsers take text rather than paths, so currentHostInfo() reads each file and hands over its
 * contents. A source that can't be read becomes empty text, which the parsers turn into nullopt,
 * so a missing file leaves a field unset or falls back instead of failing the call.
 */
#include "Platform/Runtime/HostInfo.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace platform {
namespace {

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// length of zero. A file that can't be opened gives an empty string.
std::string readText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trimmedField(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// os-release values are shell-style: optionally quoted, with backslash escapes.
std::string unquoted(std::string_view value) {
  std::string text = trimmedField(value);
  // The length check keeps a lone quote character from being taken as both the opening and the
  // closing one.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skips the backslash and keeps the character after it, so a\"b becomes a"b. A backslash at
    // the very end has nothing to escape and stays.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    plain += text[i];
  }
  return plain;
}

// A device-tree string ends in zero bytes.
std::optional<std::string> firmwareText(const char* path) {
  std::string text = readText(path);
  // Without a zero byte find() gives npos, and substr() then keeps the whole text.
  text = text.substr(0, text.find('\0'));
  text = trimmedField(text);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> operatingSystemName(std::string_view osRelease) {
  std::map<std::string, std::string> fields;
  std::istringstream lines{std::string(osRelease)};
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos || line.starts_with("#")) continue;
    // Assignment lets a repeated key take its last value, as it would in a shell.
    fields[trimmedField(line.substr(0, equals))] = unquoted(line.substr(equals + 1));
  }
  if (auto pretty = fields.find("PRETTY_NAME"); pretty != fields.end() && !pretty->second.empty()) {
    return pretty->second;
  }
  if (auto name = fields.find("NAME"); name != fields.end() && !name->second.empty()) {
    const auto version = fields.find("VERSION");
    // NAME=Debian with VERSION="12 (bookworm)" gives "Debian 12 (bookworm)"; without a version the
    // name stands alone.
    return version == fields.end() || version->second.empty() ? name->second : name->second + " " + version->second;
  }
  return std::nullopt;
}

std::optional<std::string> processorModelName(std::string_view cpuinfo) {
  std::istringstream lines{std::string(cpuinfo)};
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    // The key is padded with a tab before the colon, so it is trimmed before the comparison. The
    // first match is returned, as the entry repeats for each processor.
    if (colon == std::string::npos || trimmedField(line.substr(0, colon)) != "model name") continue;
    return trimmedField(line.substr(colon + 1));
  }
  return std::nullopt;
}

const char* buildArchitectureName() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "i386";
#else
  return "unknown";
#endif
}

HostInfo currentHostInfo() {
  HostInfo info;
  utsname names{};
  const bool haveUname = ::uname(&names) == 0;
  const std::string kernel = haveUname ? std::string(names.sysname) + " " + names.release : "unknown kernel";
  if (auto distribution = operatingSystemName(readText("/etc/os-release"))) {
    info.operatingSystem = *distribution + " (kernel " + (haveUname ? std::string(names.release) : "unknown") + ")";
  } else {
    info.operatingSystem = kernel;
  }
  info.processorBrand = processorModelName(readText("/proc/cpuinfo"));
  info.hardwareModel = firmwareText("/sys/firmware/devicetree/base/model");
  // The DMI name is read only when the device tree gave no usable text.
  if (!info.hardwareModel) info.hardwareModel = firmwareText("/sys/devices/virtual/dmi/id/product_name");
  info.activeProcessors = ::sysconf(_SC_NPROCESSORS_ONLN);
  info.processors = ::sysconf(_SC_NPROCESSORS_CONF);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf() returns -1 on failure, which would turn into a huge number once cast to unsigned, so
  // both values must be positive.
  if (pages > 0 && pageSize > 0) {
    // Widened before multiplying so that a 32-bit long can't overflow: 2097152 pages of 4096 bytes
    // make 8589934592.
    info.physicalMemoryBytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
  return info;
}

}  // namespace platform
