#pragma once

#include <cstddef>
#include <optional>

namespace platform::dsp::detail {

// The float helpers of VectorOps.hpp compiled for one vector width: 4 lanes (128-bit vectors,
// SSE2 or NEON), 8 (AVX2 with FMA) or 16 (AVX-512). The helpers there run the widest width
// this processor has, chosen once; tests reach every width it can run through here, since the
// widths' results differ by the order of summation and by fused multiply-adds.
class VectorOpsWidth {
 public:
  // The helpers at `lanes` lanes, or nothing when this processor (or this build) cannot run them.
  static std::optional<VectorOpsWidth> withLanes(int lanes) noexcept;
  static const VectorOpsWidth& widest() noexcept {
    static const VectorOpsWidth chosen = widestSupported();
    return chosen;
  }

  int lanes() const noexcept { return lanes_; }

  float sum(const float* values, std::size_t count) const noexcept {
    return kernel_({Operation::sum, values, nullptr, count, 0.0f, nullptr, nullptr});
  }
  float maximum(const float* values, std::size_t count) const noexcept {
    return kernel_({Operation::maximum, values, nullptr, count, 0.0f, nullptr, nullptr});
  }
  float shiftedExponentials(const float* source, float shift, float* destination, std::size_t count) const noexcept {
    return kernel_({Operation::shiftedExponentials, source, destination, count, shift, nullptr, nullptr});
  }
  void silu(const float* source, float* destination, std::size_t count) const noexcept {
    kernel_({Operation::silu, source, destination, count, 0.0f, nullptr, nullptr});
  }
  void normalize(const float* source, float epsilon, const float* scale, const float* offset, float* destination,
                 std::size_t count) const noexcept {
    kernel_({Operation::normalize, source, destination, count, epsilon, scale, offset});
  }

  // One helper's arguments, as the kernel compiled for each width takes them: one entry point
  // per width, so that choosing the width is one function pointer for all the helpers.
  enum class Operation { sum, maximum, shiftedExponentials, silu, normalize };
  struct Call {
    Operation operation;
    const float* source;
    float* destination;
    std::size_t count;
    float value;  // the shift of the exponentials, the epsilon of normalize
    const float* scale;
    const float* offset;
  };
  using Kernel = float (*)(const Call&) noexcept;

 private:
  VectorOpsWidth(int lanes, Kernel kernel) noexcept : lanes_(lanes), kernel_(kernel) {}
  static VectorOpsWidth widestSupported() noexcept;

  int lanes_;
  Kernel kernel_;
};

}  // namespace platform::dsp::detail
