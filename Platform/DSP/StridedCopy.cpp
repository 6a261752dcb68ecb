/*
 * Copies floats between strided layouts, as one block when both strides are 1.
 */
#include "Platform/DSP/StridedCopy.hpp"

#include <cstring>

namespace platform::dsp {

void stridedCopy(const float* source, std::int64_t sourceStride, float* destination, std::int64_t destinationStride,
                 std::size_t count) noexcept {
  if (sourceStride == 1 && destinationStride == 1) {
    std::memmove(destination, source, count * sizeof(float));
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Signed, so that a negative stride steps backwards: i = 3 with stride -2 gives offset -6.
    const auto index = static_cast<std::int64_t>(i);
    destination[index * destinationStride] = source[index * sourceStride];
  }
}

}  // namespace platform::dsp
