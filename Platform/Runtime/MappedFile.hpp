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
  // How the mapping will be read. `random`: only the pages touched are mapped and read, without
  // read-ahead or mapping their neighbours, so scattered lookups in a large table keep the
  // resident memory to the pages they read.
  enum class Access { normal, random };

  // Throws std::system_error naming the path when the file cannot be opened or mapped. An empty
  // file gives an empty mapping.
  static std::shared_ptr<const MappedFile> map(const std::filesystem::path& file, Access access = Access::normal);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Drops the pages that hold bytes [offset, offset + length) from the process's resident
  // memory; they stay in the file cache and are read again on the next access. A reader that
  // walks through a long file releases what it has read, so the walk does not grow the process
  // by the file's size. Ranges past the end are cut; never fails.
  void releasePages(std::size_t offset, std::size_t length) const;
  // Maps the pages of that range in one go, ahead of a read of all of it: far cheaper than
  // taking one page fault after another. Only advice; never fails.
  void loadPages(std::size_t offset, std::size_t length) const;

 private:
  MappedFile(const std::byte* data, std::size_t size) : data_(data), size_(size) {}
  void advise(std::size_t offset, std::size_t length, int advice) const;
  const std::byte* data_;
  std::size_t size_;
};

}  // namespace platform
