#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"

// Checked reads of model outputs. A model that breaks its contract (a missing feature, the
// wrong kind, type or element count) gives ASRError::processingFailed saying what was wrong with
// which output; values are read through the array's own strides, never past its elements.
namespace tessaro::ModelOutputs {

// The multi-array value of `name`; a missing feature, or one that is not a multi-array, fails
// with `errorMessage`.
// The texts are only turned into strings on failure, so a successful read allocates nothing.
std::shared_ptr<platform::ml::MLMultiArray> requireArray(const platform::ml::MLFeatureProvider& provider,
                                                         const std::string& name, std::string_view errorMessage);

// Element 0 of `array` as a whole number: the array must hold at least one element, and that
// element must be a finite whole number within 64-bit range. `what` names the output in errors.
std::int64_t firstInteger(const platform::ml::MLMultiArray& array, std::string_view what);

// The single element of a one-element array of `type`: another element count fails with
// `countMessage`, another type with a text naming `what` and both types.
double singleValue(const platform::ml::MLMultiArray& array, platform::ml::MLMultiArrayDataType type,
                   std::string_view countMessage, std::string_view what);

// Whether a count or stride fits the signed 32-bit range of the BLAS-style copy contract.
constexpr bool fitsInt32(std::int64_t value) noexcept { return value >= -2147483648LL && value <= 2147483647LL; }

}  // namespace tessaro::ModelOutputs
