#include "Tessaro/Shared/DiskBackedAudioSampleSource.hpp"

#include <algorithm>
#include <system_error>

namespace tessaro {

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  const std::int64_t first = std::max<std::int64_t>(offset, 0);
  const bool inside = count > 0 && first < sampleCount_;
  const std::size_t byteOffset = inside ? static_cast<std::size_t>(first) * floatStride : 0;
  const std::size_t byteCount = inside ? static_cast<std::size_t>(std::min(count, sampleCount_ - first)) * floatStride : 0;
  mappedData_->loadPages(byteOffset, byteCount);
  copyWindow(reinterpret_cast<const float*>(mappedData_->data()), sampleCount_, destination, offset, count);
  // What was copied is not kept resident: a long recording read window by window would
  // otherwise grow the process by its whole size.
  mappedData_->releasePages(byteOffset, byteCount);
}

void DiskBackedAudioSampleSource::cleanup() const {
  std::error_code ignored;
  std::filesystem::remove(fileURL_, ignored);
}

}  // namespace tessaro
