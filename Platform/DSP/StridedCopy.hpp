#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::dsp {

// Single-precision strided vector copy (the BLAS scopy contract without its reversed reading of
// negative strides): destination[i * destinationStride] = source[i * sourceStride] for i in
// [0, count). Strides are in elements and may be negative; the caller keeps every address
// inside its buffers. Unit strides move one block.
void stridedCopy(const float* source, std::int64_t sourceStride, float* destination, std::int64_t destinationStride,
                 std::size_t count) noexcept;

}  // namespace platform::dsp
