/*
 * Turns real samples into half-spectrum bins with KISS FFT. The constructor allocates the plan and
 * its bins once; both transforms then overwrite those shared bins and unpack them into the
 * caller's arrays.
 */
#include "Platform/DSP/RealFFT.hpp"

#include <kiss_fftr.h>

#include <climits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::dsp {

struct RealFFT::Plan {
  kiss_fftr_cfg config = nullptr;
  std::vector<kiss_fft_cpx> bins;
  ~Plan() { kiss_fftr_free(config); }
};

RealFFT::RealFFT(std::size_t size) : size_(size) {
  if (size == 0 || size % 2 != 0 || size > static_cast<std::size_t>(INT_MAX)) {
    throw std::invalid_argument("a real transform needs an even length from 2 to " + std::to_string(INT_MAX) + ", not " +
                                std::to_string(size));
  }
  plan_ = std::make_unique<Plan>();
  // Stored in the plan at once, so that the plan's destructor frees the configuration if the
  // resize below throws.
  plan_->config = kiss_fftr_alloc(static_cast<int>(size), 0, nullptr, nullptr);
  if (plan_->config == nullptr) throw std::bad_alloc();
  // kiss_fftr writes size / 2 + 1 bins without checking for room: 8 samples fill 5.
  plan_->bins.resize(binCount());
}

RealFFT::~RealFFT() = default;

void RealFFT::forward(const float* samples, float* real, float* imaginary) noexcept {
  kiss_fftr(plan_->config, samples, plan_->bins.data());
  for (std::size_t k = 0; k < plan_->bins.size(); ++k) {
    real[k] = plan_->bins[k].r;
    imaginary[k] = plan_->bins[k].i;
  }
}

void RealFFT::powerSpectrum(const float* samples, float* power) noexcept {
  kiss_fftr(plan_->config, samples, plan_->bins.data());
  for (std::size_t k = 0; k < plan_->bins.size(); ++k) {
    power[k] = plan_->bins[k].r * plan_->bins[k].r + plan_->bins[k].i * plan_->bins[k].i;
  }
}

}  // namespace platform::dsp
