#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "Platform/ML/MLMultiArray.hpp"

namespace platform::ml {

enum class MLFeatureType { invalid, int64, double_, string, multiArray, state };

// One named input or output value of a model. Copies share the same multi-array.
class MLFeatureValue {
 public:
  MLFeatureValue() = default;
  // Throws NSError when `array` is null.
  explicit MLFeatureValue(std::shared_ptr<MLMultiArray> array);
  static MLFeatureValue fromInt64(std::int64_t value);
  static MLFeatureValue fromDouble(double value);
  static MLFeatureValue fromString(std::string value);

  MLFeatureType type() const noexcept;
  // The array, or null when this value is not a multi-array.
  const std::shared_ptr<MLMultiArray>& multiArrayValue() const noexcept;
  std::int64_t int64Value() const noexcept;   // 0 unless an int64
  double doubleValue() const noexcept;        // 0 unless a double
  const std::string& stringValue() const noexcept;  // empty unless a string

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, std::shared_ptr<MLMultiArray>> value_;
};

}  // namespace platform::ml
