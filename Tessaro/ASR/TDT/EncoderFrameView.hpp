#pragma once

#include <cstdint>
#include <memory>

#include "Platform/ML/MLMultiArray.hpp"

namespace tessaro {

// A read-only view of one window's encoder output, [1, 1024, T] or [1, T, 1024] with any
// strides, that copies one frame's hidden vector into the joint model's input without
// allocating. Built once per window; keeps the encoder output alive.
class EncoderFrameView {
 public:
  static constexpr std::int64_t expectedHiddenSize = 1024;

  // Throws ASRError::processingFailed for a rank other than 3, a batch other than 1, no axis of
  // 1024, no frames within `validLength` or a type other than float32.
  EncoderFrameView(std::shared_ptr<platform::ml::MLMultiArray> encoderOutput, std::int64_t validLength);

  // Copies frame `index` so that value i lands at destination[i * destinationStride]. Throws
  // ASRError::processingFailed (writing nothing) for an index outside [0, count) or unusable
  // strides.
  void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;

  std::int64_t hiddenSize = expectedHiddenSize;
  std::int64_t count = 0;  // addressable frames: min(time-axis length, valid length)
  std::shared_ptr<platform::ml::MLMultiArray> encoderOutput;
  std::int64_t timeAxis = 2;
  std::int64_t hiddenAxis = 1;
  std::int64_t timeStride = 0;
  std::int64_t hiddenStride = 0;
  std::int64_t baseOffset = 0;  // element offset of frame 0 from basePointer
  const float* basePointer = nullptr;
};

}  // namespace tessaro
