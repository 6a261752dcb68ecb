/*
 * Loops over write(2), moving the pointer and the remaining size by each count returned, so a size
 * of zero succeeds without a call.
 */
#include "Platform/Runtime/WriteAll.hpp"

#include <unistd.h>

#include <cerrno>

namespace platform {

bool writeAll(int fd, const void* bytes, std::size_t size) {
  const auto* next = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace platform
