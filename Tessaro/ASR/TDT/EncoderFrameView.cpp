/*
 * Wraps one encoder output so that single frames can be copied out whichever way its hidden and
 * time axes are laid out. The constructor does the checking and derives the axes, strides and
 * frame count once; copyFrame then needs a bounds test, stride tests and one strided copy.
 */
#include "Tessaro/ASR/TDT/EncoderFrameView.hpp"

#include <algorithm>
#include <limits>

#include "Platform/DSP/StridedCopy.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/ModelOutputs.hpp"

namespace tessaro {

using platform::ml::describe;

EncoderFrameView::EncoderFrameView(std::shared_ptr<platform::ml::MLMultiArray> output, std::int64_t validLength)
    : encoderOutput(std::move(output)) {
  if (!encoderOutput) throw ASRError::processingFailed("Invalid encoder output");
  const auto& shape = encoderOutput->shape();
  if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + describe(shape));
  if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  // Axis 1 is tested first, so [1, 1024, 1024] is read as hidden by time.
  if (shape[1] == expectedHiddenSize) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else if (shape[2] == expectedHiddenSize) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + describe(shape));
  }
  const auto& strides = encoderOutput->strides();
  hiddenStride = strides[hiddenAxis];
  timeStride = strides[timeAxis];
  const std::int64_t frames = shape[timeAxis];
  // An array padded to 188 frames with a valid length of 150 gives 150, so the padding can't be
  // addressed.
  count = std::min(frames, validLength);
  if (count <= 0) throw ASRError::processingFailed("Encoder output has no frames");
  // copyFrame reads through a raw float pointer, so another element type has to be refused before
  // that pointer is taken.
  if (encoderOutput->dataType() != platform::ml::MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed("Unsupported encoder output type: " +
                                     std::string(platform::ml::dataTypeName(encoderOutput->dataType())));
  }
  basePointer = encoderOutput->data<float>();
  // The runtime's data pointer addresses element [0, 0, 0] whatever the strides' signs, so frame
  // 0 starts there; a negative time stride walks backwards from it (offsetOf's rule).
  baseOffset = 0;
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const {
  if (index < 0 || index >= count) {
    throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
  }
  // In a contiguous [1, 188, 1024] array frame 5 starts at element 5120 with hidden stride 1; in
  // [1, 1024, 188] it starts at element 5 with hidden stride 188.
  const std::int64_t offset = index * timeStride + baseOffset;
  if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  if (!ModelOutputs::fitsInt32(hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
  if (!ModelOutputs::fitsInt32(hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
  if (!ModelOutputs::fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
  platform::dsp::stridedCopy(basePointer + offset, hiddenStride, destination, destinationStride,
                             static_cast<std::size_t>(hiddenSize));
}

}  // namespace tessaro
