/*
 * Maps a file read-only and hands it out through a shared pointer whose last owner unmaps it.
 * map() opens, measures and maps in that order, and closes the descriptor when a later step fails.
 * Both page requests go through advise(), which cuts the range to the file and moves its start
 * down to a page boundary.
 */
#include "Platform/Runtime/MappedFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace platform {

namespace {

[[noreturn]] void throwMapError(const char* what, const std::filesystem::path& file) {
  // Reads errno, so a caller that cleans up first must put the failing call's value back.
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + file.string());
}

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::map(const std::filesystem::path& file, Access access) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwMapError("cannot open", file);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    throwMapError("cannot read the size of", file);
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  void* address = nullptr;
  // mmap refuses a length of zero, so an empty file keeps a null address and the destructor skips
  // munmap.
  if (size > 0) {
    address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      throwMapError("cannot map", file);
    }
    // Advice only: a kernel that ignores it still maps the file correctly.
    if (access == Access::random) ::madvise(address, size, MADV_RANDOM);
  }
  ::close(fd);  // the mapping keeps its own reference to the file
  return std::shared_ptr<const MappedFile>(new MappedFile(static_cast<const std::byte*>(address), size));
}

void MappedFile::advise(std::size_t offset, std::size_t length, int advice) const {
  if (offset >= size_ || length == 0) return;
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start. With 4096-byte pages and a 10000-byte file, offset 5000
  // and length 100 give begin 4096 and end 5100. The length is capped at size_ - offset before the
  // addition, so the sum cannot overflow.
  const std::size_t begin = offset / page * page;
  const std::size_t end = std::min(size_, offset + std::min(length, size_ - offset));
  ::madvise(const_cast<std::byte*>(data_) + begin, end - begin, advice);  // only advice: a refusal changes nothing
}

void MappedFile::loadPages(std::size_t offset, std::size_t length) const {
#ifdef MADV_POPULATE_READ
  advise(offset, length, MADV_POPULATE_READ);
#else
  advise(offset, length, MADV_WILLNEED);
#endif
}

void MappedFile::releasePages(std::size_t offset, std::size_t length) const {
  // The mapping is read-only and shared, so dropping its pages loses nothing.
  advise(offset, length, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
  if (size_ > 0) ::munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace platform
