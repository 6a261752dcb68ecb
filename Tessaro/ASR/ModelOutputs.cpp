#include "Tessaro/ASR/ModelOutputs.hpp"

#include <cmath>

#include "Tessaro/ASR/ASRError.hpp"

namespace tessaro::ModelOutputs {

using platform::ml::dataTypeName;

std::shared_ptr<platform::ml::MLMultiArray> requireArray(const platform::ml::MLFeatureProvider& provider,
                                                         const std::string& name, const std::string& errorMessage) {
  auto value = provider.featureValue(name);
  if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(errorMessage);
  return value->multiArrayValue();
}

std::int64_t firstInteger(const platform::ml::MLMultiArray& array, const std::string& what) {
  if (array.count() < 1) throw ASRError::processingFailed(what + " holds no values");
  const double value = array.value(std::int64_t{0});
  // 2^63 is exact in a double; anything at or beyond it does not fit.
  if (!std::isfinite(value) || value != std::trunc(value) || std::fabs(value) >= 9223372036854775808.0) {
    throw ASRError::processingFailed(what + " is not a whole number");
  }
  return static_cast<std::int64_t>(value);
}

double singleValue(const platform::ml::MLMultiArray& array, platform::ml::MLMultiArrayDataType type,
                   const std::string& countMessage, const std::string& what) {
  if (array.count() != 1) throw ASRError::processingFailed(countMessage);
  if (array.dataType() != type) {
    throw ASRError::processingFailed(what + " has type " + std::string(dataTypeName(array.dataType())) + ", expected " +
                                     std::string(dataTypeName(type)));
  }
  return array.value(std::int64_t{0});
}

}  // namespace tessaro::ModelOutputs
