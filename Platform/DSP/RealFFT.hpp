#pragma once

#include <cstddef>
#include <memory>

namespace platform::dsp {

// A forward, unscaled discrete Fourier transform of `size` real samples (size even), giving the
// size / 2 + 1 bins from 0 Hz to the Nyquist frequency directly, at about half the cost of a
// complex transform of the same length. The plan is made once by its owner and reused; a
// transform writes the plan's own scratch, so one call at a time per plan.
class RealFFT {
 public:
  // Throws std::invalid_argument for a size that is zero, odd or beyond the library's int
  // range, and std::bad_alloc when the plan cannot be made.
  explicit RealFFT(std::size_t size);
  ~RealFFT();
  RealFFT(const RealFFT&) = delete;
  RealFFT& operator=(const RealFFT&) = delete;

  std::size_t size() const noexcept { return size_; }
  std::size_t binCount() const noexcept { return size_ / 2 + 1; }

  // Reads size() samples; writes binCount() real and imaginary parts.
  void forward(const float* samples, float* real, float* imaginary) noexcept;
  // Reads size() samples; writes binCount() squared magnitudes re^2 + im^2.
  void powerSpectrum(const float* samples, float* power) noexcept;

 private:
  struct Plan;
  std::size_t size_;
  std::unique_ptr<Plan> plan_;
};

}  // namespace platform::dsp
