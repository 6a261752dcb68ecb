#pragma once

#include <cstddef>
#include <filesystem>

namespace platform {

// Creates (or empties) the file at `file`, readable and writable by the owner only. False when
// that fails.
bool createEmptyFile(const std::filesystem::path& file);

// A handle writing to an existing file from its start. Closed by close() or, ignoring any
// failure, by the destructor. One writer at a time.
class WritableFile {
 public:
  // Throws std::system_error naming the path when the file cannot be opened.
  explicit WritableFile(const std::filesystem::path& file);
  ~WritableFile();
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  // Writes all `size` bytes (retrying short writes); throws std::system_error.
  void write(const void* bytes, std::size_t size);
  // Flushes what was written to the storage device; throws std::system_error.
  void synchronize();
  // Throws std::system_error when closing reports a failure; later calls do nothing.
  void close();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace platform
