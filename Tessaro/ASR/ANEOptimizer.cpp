/*
 * Wraps the array operations of ANEMemoryUtils so that failures surface as NSError, and adds
 * half-precision conversion and a read of an array's end elements. Layout and bounds rules stay in
 * ANEMemoryUtils; creation and view calls forward there and rewrap what it throws.
 * convertToFloat16 allocates through createANEAlignedArray, so its result has the padded layout
 * and its allocation errors carry the same domain.
 */
#include "Tessaro/ASR/ANEOptimizer.hpp"

#include "Platform/DSP/Half.hpp"
#include "Platform/ML/NSError.hpp"
#include "Tessaro/ASR/ANEMemoryUtils.hpp"

namespace tessaro {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::NSError;
using platform::ml::Shape;

std::shared_ptr<MLMultiArray> ANEOptimizer::createANEAlignedArray(const Shape& shape, MLMultiArrayDataType dataType) {
  try {
    // The contents start indeterminate, so a caller must write an element before reading it.
    return ANEMemoryUtils::createAlignedArray(shape, dataType, false);
  } catch (const ANEMemoryError& error) {
    // Allocation failure gets a fixed text, while other failures append what(); the code is -1
    // either way.
    if (error.kind() == ANEMemoryErrorCase::allocationFailed) {
      throw NSError(errorDomain, -1, "Failed to allocate ANE-aligned memory");
    }
    throw NSError(errorDomain, -1, std::string("ANE memory allocation error: ") + error.what());
  } catch (const std::exception& error) {
    throw NSError(errorDomain, -1, std::string("ANE memory allocation error: ") + error.what());
  }
}

Shape ANEOptimizer::calculateOptimalStrides(const Shape& shape, MLMultiArrayDataType) {
  return ANEMemoryUtils::calculateOptimalStrides(shape);
}

platform::ml::MLComputeUnits ANEOptimizer::optimalComputeUnits(ModelType) {
  // The model type is ignored: encoder, decoder and joint get the same units.
  return platform::ml::MLComputeUnits::cpuAndNeuralEngine;
}

std::shared_ptr<MLMultiArray> ANEOptimizer::createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                               const Shape& shape, std::int64_t offset) {
  try {
    return ANEMemoryUtils::createZeroCopyView(source, offset, shape, std::nullopt);
  } catch (const ANEMemoryError&) {
    // Covers each refusal of the view, so a null source, an empty shape or a negative offset is
    // reported with this text as well.
    throw NSError(errorDomain, -2, "View exceeds source array bounds");
  }
}

void ANEOptimizer::prefetchToNeuralEngine(const MLMultiArray& array) {
  // Without this, an empty array would be read at positions 0 and -1.
  if (array.count() < 1) return;
  volatile double first = array.value(0);
  volatile double last = array.value(array.count() - 1);
  (void)first;
  (void)last;
}

std::shared_ptr<MLMultiArray> ANEOptimizer::convertToFloat16(const MLMultiArray& input) {
  if (input.dataType() != MLMultiArrayDataType::float32) throw NSError(errorDomain, -3, "Input must be float32");
  auto output = createANEAlignedArray(input.shape(), MLMultiArrayDataType::float16);
  // Also protects the loop below, where a zero width would be a division by zero.
  if (input.count() == 0) return output;
  // Row by row: each innermost row is one bulk conversion when the input row is contiguous.
  const std::int64_t width = input.shape().back();
  const std::int64_t inputStep = input.strides().back();
  const float* from = input.data<float>();
  std::uint16_t* to = output->data<std::uint16_t>();
  for (std::int64_t row = 0; row < input.count() / width; ++row) {
    const std::int64_t first = row * width;
    // first is a row-major position that each array maps through its own strides. With width 20,
    // row 1 starts at position 20: element 20 of a contiguous input, but element 32 of the padded
    // output.
    const float* source = from + input.offsetOf(first);
    std::uint16_t* destination = to + output->offsetOf(first);
    if (inputStep == 1) {
      platform::dsp::floatToHalf(source, destination, static_cast<std::size_t>(width));
    } else {
      // Only the source needs a step, since the output's innermost stride is 1 by the stride rule.
      for (std::int64_t j = 0; j < width; ++j) destination[j] = platform::dsp::floatToHalf(source[j * inputStep]);
    }
  }
  return output;
}

}  // namespace tessaro
