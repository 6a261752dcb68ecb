/*
 * Guards the step from a model's prediction to plain numbers. requireArray finds an output by
 * name, and firstInteger and singleValue then read element 0 of an array the caller already holds.
 * Both test the element count before reading.
 */
#include "Tessaro/ASR/ModelOutputs.hpp"

#include <cmath>

#include "Tessaro/ASR/ASRError.hpp"

namespace tessaro::ModelOutputs {

using platform::ml::dataTypeName;

std::shared_ptr<platform::ml::MLMultiArray> requireArray(const platform::ml::MLFeatureProvider& provider,
                                                         const std::string& name, std::string_view errorMessage) {
  auto value = provider.featureValue(name);
  if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(std::string(errorMessage));
  return value->multiArrayValue();
}

std::int64_t firstInteger(const platform::ml::MLMultiArray& array, std::string_view what) {
  if (array.count() < 1) throw ASRError::processingFailed(std::string(what) + " holds no values");
  // Going through a double rounds integers beyond 2^53: 9007199254740993 would arrive as
  // 9007199254740992 and still pass as whole.
  const double value = array.value(std::int64_t{0});
  // 2^63 is exact in a double; anything at or beyond it does not fit.
  if (!std::isfinite(value) || value != std::trunc(value) || std::fabs(value) >= 9223372036854775808.0) {
    throw ASRError::processingFailed(std::string(what) + " is not a whole number");
  }
  // The checks above keep this cast defined: 7.0 gives 7, while 7.5 and NaN have thrown. The
  // magnitude test is symmetric, so -2^63 is refused too.
  return static_cast<std::int64_t>(value);
}

double singleValue(const platform::ml::MLMultiArray& array, platform::ml::MLMultiArrayDataType type,
                   std::string_view countMessage, std::string_view what) {
  // Count goes first, so an array wrong in both count and type reports the count.
  if (array.count() != 1) throw ASRError::processingFailed(std::string(countMessage));
  if (array.dataType() != type) {
    throw ASRError::processingFailed(std::string(what) + " has type " + std::string(dataTypeName(array.dataType())) + ", expected " +
                                     std::string(dataTypeName(type)));
  }
  return array.value(std::int64_t{0});
}

}  // namespace tessaro::ModelOutputs
