/*
 * Moves float data between model arrays and plain vectors, checking counts before copying. On the
 * way out, requireOutput finds the array and readLeadingFloats copies its leading values, with
 * readFloatArray allocating the destination for it. floatArray goes the other way and builds model
 * inputs.
 */
#include "Tessaro/TTS/PocketTTS/Pipeline/ModelOutputReads.hpp"

#include <cstring>

#include "Platform/DSP/Half.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"

namespace tessaro::PocketTtsSynthesizer {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> requireOutput(const platform::ml::MLFeatureProvider& provider, const std::string& name,
                                            std::string_view message) {
  const auto feature = provider.featureValue(name);
  if (!feature || !feature->multiArrayValue()) throw PocketTTSError::processingFailed(std::string(message));
  return feature->multiArrayValue();
}

void readLeadingFloats(const MLMultiArray& array, std::span<float> destination, std::string_view what) {
  const auto needed = static_cast<std::int64_t>(destination.size());
  // The count is checked before anything is written, so a failed read leaves the destination as it
  // was.
  if (array.count() < needed) {
    throw PocketTTSError::processingFailed(std::string(what) + " has " + std::to_string(array.count()) +
                                           " values, fewer than the " + std::to_string(needed) + " needed");
  }
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (needed == 0) return;
  if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32) {
    std::memcpy(destination.data(), array.dataPointer(), destination.size_bytes());
  } else if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float16) {
    platform::dsp::halfToFloat(array.data<std::uint16_t>(), destination.data(), destination.size());
  } else {
    // Strided arrays and other element types go value by value, slower but independent of the
    // memory layout.
    for (std::int64_t i = 0; i < needed; ++i) destination[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
  }
}

std::vector<float> readFloatArray(const MLMultiArray& array, std::int64_t count, std::string_view what) {
  // A negative count becomes 0 and yields an empty vector; cast directly to size_t, it would ask
  // for a huge allocation.
  std::vector<float> values(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  readLeadingFloats(array, values, what);
  return values;
}

std::shared_ptr<MLMultiArray> floatArray(platform::ml::Shape shape, std::span<const float> values) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
  // The match must be exact: shape [1, 1, 32] takes 32 values, and 31 or 33 both throw.
  if (static_cast<std::size_t>(array->count()) != values.size()) {
    throw PocketTTSError::processingFailed("an input of " + platform::ml::describe(array->shape()) + " cannot hold " +
                                           std::to_string(values.size()) + " values");
  }
  if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
  return array;
}

}  // namespace tessaro::PocketTtsSynthesizer
