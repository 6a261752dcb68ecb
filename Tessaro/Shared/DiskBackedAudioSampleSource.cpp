#include "Tessaro/Shared/DiskBackedAudioSampleSource.hpp"

#include <system_error>

namespace tessaro {

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  copyWindow(reinterpret_cast<const float*>(mappedData_->data()), sampleCount_, destination, offset, count);
}

void DiskBackedAudioSampleSource::cleanup() const {
  std::error_code ignored;
  std::filesystem::remove(fileURL_, ignored);
}

}  // namespace tessaro
