#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace platform {

// Creates (or empties) the file at `file`, readable and writable by the owner only. False when
// that fails.
bool createEmptyFile(const std::filesystem::path& file);

// A handle writing to an existing file from its start. Closed by close() or, ignoring any
// failure, by the destructor. One writer at a time. Long files are handed to the device in
// the background as they grow (every 8 MiB), so synchronize() has little left to wait for.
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
  static constexpr std::uint64_t kWritebackBytes = std::uint64_t{8} << 20;
  void startWritebackIfDue();

  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t written_ = 0;           // bytes written so far
  std::uint64_t writebackStarted_ = 0;  // bytes already handed to the device
};

}  // namespace platform
