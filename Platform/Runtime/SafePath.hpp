#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Runtime/Error.hpp"

namespace platform {

// A path from outside (a hub listing, a peer's file list, a manifest) that would leave its
// folder or is malformed.
class UnsafePathError : public Error {
 public:
  using Error::Error;
};

// Why `relative` may not be used below a folder, or none when it is safe: it must be non-empty
// and relative, with "/" separators between non-empty components, none of them "." or "..",
// and no control characters or backslashes.
std::optional<std::string> unsafePathReason(std::string_view relative);

// `path` in double quotes for an error text or log line, with quotes, backslashes and control
// characters escaped ("\n", "\t", "\x1b"...), so that a refused path from outside cannot forge
// lines or terminal sequences.
std::string quotedPath(std::string_view path);

// `base`/`relative` after checking `relative` as above and that the destination, with any
// symbolic links that already exist resolved, stays inside `base`. Throws UnsafePathError
// naming the path and the reason.
std::filesystem::path containedPath(const std::filesystem::path& base, std::string_view relative);

}  // namespace platform
