/*
 * Serves windows of an in-memory sample vector through the streaming source interface, leaving the
 * copying to copyWindow.
 */
#pragma once

#include <vector>

#include "Tessaro/Shared/StreamingAudioSampleSource.hpp"

namespace tessaro {

// A sample source over samples already in memory.
struct ArrayAudioSampleSource final : StreamingAudioSampleSource {
  // Taking the vector by value and moving it in spares a copy of the audio when the caller passes
  // a temporary.
  explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}

  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples.size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    copyWindow(samples.data(), sampleCount(), destination, offset, count);
  }

  std::vector<float> samples;
};

}  // namespace tessaro
