/*
 * Checks a relative path in two stages before handing back its place below a folder. The text
 * alone is examined first, and only a path that passes is resolved on disk, where a symbolic link
 * could still lead elsewhere. Either refusal throws with the path quoted.
 */
#include "Platform/Runtime/SafePath.hpp"

#include <algorithm>

namespace platform {

namespace fs = std::filesystem;

std::optional<std::string> unsafePathReason(std::string_view relative) {
  if (relative.empty()) return "it is empty";
  if (relative.front() == '/') return "it is absolute";
  for (unsigned char c : relative) {
    if (c < 0x20 || c == 0x7f) return "it contains a control character";
    if (c == '\\') return "it contains a backslash";
  }
  std::size_t start = 0;
  // The `<=` catches a trailing slash: for "a/" start reaches 2, the size, and the last component
  // is empty. For "a" it reaches 2, past size 1, and the loop ends.
  while (start <= relative.size()) {
    const auto end = std::min(relative.find('/', start), relative.size());
    const std::string_view component = relative.substr(start, end - start);
    if (component.empty()) return "it has an empty component";
    if (component == "." || component == "..") return "it has a \"" + std::string(component) + "\" component";
    start = end + 1;
  }
  return std::nullopt;
}

std::string quotedPath(std::string_view path) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string quoted = "\"";
  // Unsigned, so that bytes from 0x80 up are copied unchanged rather than taken for control
  // characters.
  for (unsigned char c : path) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          quoted += "\\x";
          quoted += hex[c >> 4];
          quoted += hex[c & 0x0f];
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  return quoted + "\"";
}

namespace {

// Compares whole components, so "/data/ab" is not inside "/data/a" although its text begins that
// way.
bool isInside(const fs::path& base, const fs::path& candidate) {
  auto b = base.begin();
  auto c = candidate.begin();
  for (; b != base.end(); ++b, ++c) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (c == candidate.end() || *b != *c) return false;
  }
  return true;
}

}  // namespace

fs::path containedPath(const fs::path& base, std::string_view relative) {
  if (auto reason = unsafePathReason(relative)) {
    throw UnsafePathError("Unsafe path " + quotedPath(relative) + ": " + *reason);
  }
  const fs::path destination = base / fs::path(std::string(relative));
  std::error_code error;
  const fs::path resolvedBase = fs::weakly_canonical(base, error);
  // Skipped after a failure, because a second call that succeeds would clear the first error.
  const fs::path resolved = error ? fs::path() : fs::weakly_canonical(destination, error);
  // The folder itself is refused too, as when a link inside it points back to it.
  if (error || !isInside(resolvedBase, resolved) || resolved == resolvedBase) {
    throw UnsafePathError("Unsafe path " + quotedPath(relative) + ": it resolves outside " + base.string());
  }
  return destination;
}

}  // namespace platform
