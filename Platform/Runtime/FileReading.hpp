#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

// Reading files whose sizes come from outside (downloaded bundles, manifests): the length is
// checked before anything is allocated, and a file that shrinks while it is read is an error,
// not a short result.

// The whole file as bytes. Throws std::system_error naming the path when it cannot be opened
// or read, or when it is longer than `maxBytes` (EFBIG, before reading).
std::string readWholeFile(const std::filesystem::path& file, std::uint64_t maxBytes);

// Reads the first `size` bytes of the file into `destination`. Throws std::system_error naming
// the path when the file cannot be opened or read, or ends before `size` bytes.
void readFileStart(const std::filesystem::path& file, void* destination, std::size_t size);

}  // namespace platform
