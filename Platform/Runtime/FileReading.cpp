/*
 * Reads a whole file or just its start through a descriptor that is closed on every exit path.
 * Both readers open the file, then loop until the exact byte count has arrived, so a caller gets
 * complete data or a std::system_error. The whole-file reader first takes the size from the open
 * descriptor and checks it against the limit.
 */
#include "Platform/Runtime/FileReading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {
namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& file) {
  throw std::system_error(error, std::generic_category(), what + " " + file.string());
}

// An open file descriptor, closed when the scope ends.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& file) : path_(file) {
    // A signal can interrupt open() before it finishes, which is no failure of the file, so the
    // call is repeated.
    do {
      fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) fail(errno, "cannot open", file);
  }
  // A constructor that throws never reaches this destructor, so the descriptor here is always an
  // open one.
  ~ReadOnlyFile() { ::close(fd_); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  std::uint64_t size() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) fail(errno, "cannot inspect", path_);
    // Only a regular file has an st_size that tells how many bytes can be read; folders, pipes and
    // devices are refused.
    if (!S_ISREG(status.st_mode)) fail(EISDIR, "not a regular file:", path_);
    return static_cast<std::uint64_t>(status.st_size);
  }

  // Fills all `size` bytes, retrying short reads; the file ending first is an error.
  void readExactly(void* destination, std::size_t size) const {
    auto* bytes = static_cast<char*>(destination);
    std::size_t done = 0;
    while (done < size) {
      // read() may return less than asked: with size 10 and a first result of 6, the next call
      // asks for 4 bytes at offset 6.
      const ssize_t got = ::read(fd_, bytes + done, size - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail(errno, "cannot read", path_);
      if (got == 0) fail(EIO, "file ended early:", path_);
      done += static_cast<std::size_t>(got);
    }
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace

std::string readWholeFile(const std::filesystem::path& file, std::uint64_t maxBytes) {
  const ReadOnlyFile input(file);
  const std::uint64_t size = input.size();
  if (size > maxBytes) fail(EFBIG, "file longer than " + std::to_string(maxBytes) + " bytes:", file);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  input.readExactly(bytes.data(), bytes.size());
  return bytes;
}

void readFileStart(const std::filesystem::path& file, void* destination, std::size_t size) {
  const ReadOnlyFile input(file);
  input.readExactly(destination, size);
}

}  // namespace platform
