#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace platform {

// A file's contents mapped read-only into memory: pages are loaded only when read. The mapping
// outlives the file's removal and is released with the last reference. Safe to read from any
// thread.
class MappedFile {
 public:
  // Throws std::system_error naming the path when the file cannot be opened or mapped. An empty
  // file gives an empty mapping.
  static std::shared_ptr<const MappedFile> map(const std::filesystem::path& file);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  MappedFile(const std::byte* data, std::size_t size) : data_(data), size_(size) {}
  const std::byte* data_;
  std::size_t size_;
};

}  // namespace platform
