#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"

// Checked reads of the text-to-speech models' outputs. The model files come from outside, so
// an output that is missing, too short or laid out oddly fails with
// PocketTTSError::processingFailed naming it; values are read through the array's strides and
// converted from its element type, never past its elements.
namespace tessaro::PocketTtsSynthesizer {

// The multi-array value of `name`; a missing feature, or one that is no multi-array, fails with
// processingFailed(`message`).
std::shared_ptr<platform::ml::MLMultiArray> requireOutput(const platform::ml::MLFeatureProvider& provider,
                                                          const std::string& name, std::string_view message);

// The first destination.size() values of `array` in row-major order as float32. Fewer values
// fail with processingFailed("<what> has N values, fewer than the M needed").
void readLeadingFloats(const platform::ml::MLMultiArray& array, std::span<float> destination, std::string_view what);

// The first `count` values of `array` as float32 (the checked read above).
std::vector<float> readFloatArray(const platform::ml::MLMultiArray& array, std::int64_t count, std::string_view what);

// A new dense float32 array of `shape` holding `values` (their count must fill it).
std::shared_ptr<platform::ml::MLMultiArray> floatArray(platform::ml::Shape shape, std::span<const float> values);

}  // namespace tessaro::PocketTtsSynthesizer
