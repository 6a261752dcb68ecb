/*
 * Keeps one value of several possible kinds in a variant, which the factories fill and the readers
 * inspect. A reader asked for the wrong kind gives a neutral default instead of throwing, so only
 * type() tells a stored 0 from a mismatch.
 */
#include "Platform/ML/MLFeatureValue.hpp"

#include "Platform/ML/NSError.hpp"

namespace platform::ml {

MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> array) {
  // Refusing null here lets MLModel::run take a null multiArrayValue() to mean another kind of
  // value.
  if (!array) throw mlerror::make(mlerror::featureType, "a feature value needs a multi-array, got none");
  value_ = std::move(array);
}

MLFeatureValue MLFeatureValue::fromInt64(std::int64_t value) {
  MLFeatureValue feature;
  feature.value_ = value;
  return feature;
}

MLFeatureValue MLFeatureValue::fromDouble(double value) {
  MLFeatureValue feature;
  feature.value_ = value;
  return feature;
}

MLFeatureValue MLFeatureValue::fromString(std::string value) {
  MLFeatureValue feature;
  feature.value_ = std::move(value);
  return feature;
}

MLFeatureType MLFeatureValue::type() const noexcept {
  // The cases are positions in value_'s list of alternatives, so reordering that list means
  // renumbering them; a default-constructed value has index 0 and reports invalid.
  switch (value_.index()) {
    case 1: return MLFeatureType::int64;
    case 2: return MLFeatureType::double_;
    case 3: return MLFeatureType::string;
    case 4: return MLFeatureType::multiArray;
    default: return MLFeatureType::invalid;
  }
}

const std::shared_ptr<MLMultiArray>& MLFeatureValue::multiArrayValue() const noexcept {
  // Static because the result is a reference, which must outlive the call.
  static const std::shared_ptr<MLMultiArray> none;
  const auto* array = std::get_if<std::shared_ptr<MLMultiArray>>(&value_);
  return array ? *array : none;
}

std::int64_t MLFeatureValue::int64Value() const noexcept {
  const auto* value = std::get_if<std::int64_t>(&value_);
  return value ? *value : 0;
}

double MLFeatureValue::doubleValue() const noexcept {
  const auto* value = std::get_if<double>(&value_);
  return value ? *value : 0.0;
}

const std::string& MLFeatureValue::stringValue() const noexcept {
  static const std::string empty;
  const auto* value = std::get_if<std::string>(&value_);
  return value ? *value : empty;
}

}  // namespace platform::ml
