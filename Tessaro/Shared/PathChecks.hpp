#pragma once

#include <filesystem>
#include <system_error>

namespace tessaro {

// Whether something exists at `path`; a path that cannot be examined counts as absent.
inline bool pathExists(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

}  // namespace tessaro
