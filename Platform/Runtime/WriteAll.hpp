#pragma once

#include <cstddef>

namespace platform {

// Writes all `size` bytes to the descriptor, going on after short writes and after a signal
// interrupted the call (EINTR). False with errno set when a write fails.
bool writeAll(int fd, const void* bytes, std::size_t size);

}  // namespace platform
