#pragma once

#include <filesystem>
#include <optional>

namespace platform::folders {

// The user's home: HOME when set and non-empty, else the password database's entry.
std::optional<std::filesystem::path> home();

// The macOS layout kept under the home, so paths match what the main application expects.
std::optional<std::filesystem::path> library();              // ~/Library
std::optional<std::filesystem::path> applicationSupport();   // ~/Library/Application Support
std::optional<std::filesystem::path> logs();                 // ~/Library/Logs
std::optional<std::filesystem::path> caches();               // ~/.cache
std::filesystem::path temporary();                           // TMPDIR, else /tmp

// Creates `folder` and missing parents. Folders created here get `permissions` (owner-only by
// default); existing ones are left as they are. Throws std::filesystem::filesystem_error.
void createDirectories(const std::filesystem::path& folder,
                       std::filesystem::perms permissions = std::filesystem::perms::owner_all);

}  // namespace platform::folders
