#pragma once

#include <cstddef>

#include "Platform/DSP/ComputeThreads.hpp"

namespace testing_support {

// Sets the compute threads' count for a test and puts back the count it found, so that a test
// program also passes when all its tests run in one process.
class ComputeThreadCount {
 public:
  explicit ComputeThreadCount(std::size_t threads) : earlier_(platform::dsp::ComputeThreads::count()) {
    platform::dsp::ComputeThreads::setCount(threads);
  }
  ~ComputeThreadCount() { platform::dsp::ComputeThreads::setCount(earlier_); }
  ComputeThreadCount(const ComputeThreadCount&) = delete;
  ComputeThreadCount& operator=(const ComputeThreadCount&) = delete;

 private:
  std::size_t earlier_;
};

}  // namespace testing_support
