/*
 * Finds the user's standard folders and creates folders with chosen permissions. The library,
 * support, log and cache paths are built from home(), so an unknown home makes each of them
 * nullopt; none of these lookups creates or checks a folder.
 */
#include "Platform/Runtime/Folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform::folders {

namespace fs = std::filesystem;

std::optional<fs::path> home() {
  if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') return fs::path(value);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() gives -1 when it has no fixed limit, and the fallback size is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is reported as success with a null result, so both are checked.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> library() {
  auto base = home();
  if (!base) return std::nullopt;
  return *base / "Library";
}

std::optional<fs::path> applicationSupport() {
  auto base = library();
  if (!base) return std::nullopt;
  return *base / "Application Support";
}

std::optional<fs::path> logs() {
  auto base = library();
  if (!base) return std::nullopt;
  return *base / "Logs";
}

std::optional<fs::path> caches() {
  auto base = home();
  if (!base) return std::nullopt;
  return *base / ".cache";
}

fs::path temporary() {
  if (const char* value = std::getenv("TMPDIR"); value != nullptr && *value != '\0') return fs::path(value);
  return fs::path("/tmp");
}

void createDirectories(const fs::path& folder, fs::perms permissions) {
  // Ends the recursion at an existing folder or at the empty parent of a relative path.
  if (folder.empty() || fs::is_directory(folder)) return;
  createDirectories(folder.parent_path(), permissions);
  // The umask can narrow the mode given at creation, so permissions are set afterwards, and only
  // if this call made the folder.
  if (fs::create_directory(folder)) fs::permissions(folder, permissions, fs::perm_options::replace);
}

}  // namespace platform::folders
