#include "Platform/Runtime/WritableFile.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

namespace {

[[noreturn]] void throwWriteError(const char* what, const std::filesystem::path& file) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + file.string());
}

}  // namespace

bool createEmptyFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

WritableFile::WritableFile(const std::filesystem::path& file) : path_(file) {
  fd_ = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) throwWriteError("cannot open for writing", file);
}

WritableFile::~WritableFile() {
  if (fd_ >= 0) ::close(fd_);
}

void WritableFile::write(const void* bytes, std::size_t size) {
  const auto* next = static_cast<const char*>(bytes);
  while (size > 0) {
    if (fd_ < 0) {
      errno = EBADF;
      throwWriteError("cannot write to closed", path_);
    }
    const ssize_t written = ::write(fd_, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throwWriteError("cannot write to", path_);
    }
    next += written;
    size -= static_cast<std::size_t>(written);
    written_ += static_cast<std::uint64_t>(written);
  }
  startWritebackIfDue();
}

void WritableFile::startWritebackIfDue() {
  // Start writing out what has accumulated, without waiting for it, so that a later
  // synchronize() finds most of the file already on its way and the device works while the
  // writer computes. Only a hint: a failure here is left for synchronize() to report.
  if (written_ - writebackStarted_ < kWritebackBytes) return;
  ::sync_file_range(fd_, static_cast<off64_t>(writebackStarted_), static_cast<off64_t>(written_ - writebackStarted_),
                    SYNC_FILE_RANGE_WRITE);
  writebackStarted_ = written_;
}

void WritableFile::synchronize() {
  if (fd_ < 0 || ::fsync(fd_) != 0) {
    if (fd_ < 0) errno = EBADF;
    throwWriteError("cannot flush", path_);
  }
}

void WritableFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throwWriteError("cannot close", path_);
}

}  // namespace platform
