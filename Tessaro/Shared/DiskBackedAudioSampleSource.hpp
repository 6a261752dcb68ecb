#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "Platform/Runtime/MappedFile.hpp"
#include "Tessaro/Shared/StreamingAudioSampleSource.hpp"

namespace tessaro {

// A sample source over a temporary raw file (mono 32-bit float samples in native byte order,
// sample i at byte 4 × i, no header) that is memory-mapped: only the pages of the windows read
// are loaded, and they are released again once copied. Copies share the mapping, which lives as long as any of them. The file itself
// belongs to whoever made the source, who deletes it with cleanup() when done.
class DiskBackedAudioSampleSource final : public StreamingAudioSampleSource {
 public:
  static constexpr int floatStride = 4;  // bytes per sample

  DiskBackedAudioSampleSource(std::shared_ptr<const platform::MappedFile> mappedData, std::filesystem::path fileURL)
      : mappedData_(std::move(mappedData)),
        fileURL_(std::move(fileURL)),
        sampleCount_(static_cast<std::int64_t>(mappedData_->size() / floatStride)) {}

  const std::shared_ptr<const platform::MappedFile>& mappedData() const { return mappedData_; }
  const std::filesystem::path& fileURL() const { return fileURL_; }

  std::int64_t sampleCount() const override { return sampleCount_; }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

  // Deletes the raw file; a failure (for example the file is already gone) is ignored. The
  // mapping stays readable.
  void cleanup() const;

 private:
  std::shared_ptr<const platform::MappedFile> mappedData_;
  std::filesystem::path fileURL_;
  std::int64_t sampleCount_;
};

}  // namespace tessaro
