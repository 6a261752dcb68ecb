#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLMultiArray.hpp"

namespace platform::ml {

// Allowed sizes of one dimension; `upperBound` -1 means unbounded.
struct DimensionRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = -1;
  bool contains(std::int64_t size) const noexcept {
    return size >= lowerBound && (upperBound < 0 || size <= upperBound);
  }
  bool operator==(const DimensionRange&) const = default;
};

struct MLMultiArrayShapeConstraint {
  enum class Type { fixed, enumerated, range };
  Type type = Type::fixed;
  std::vector<DimensionRange> sizeRangeForDimension;  // one per dimension when `range`
  std::vector<Shape> enumeratedShapes;                 // when `enumerated`
};

struct MLMultiArrayConstraint {
  Shape shape;  // the default shape
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  MLMultiArrayShapeConstraint shapeConstraint;
  // True when `candidate` is a shape this constraint accepts.
  bool accepts(const Shape& candidate) const;
};

struct MLFeatureDescription {
  std::string name;
  MLFeatureType type = MLFeatureType::multiArray;
  std::optional<MLMultiArrayConstraint> multiArrayConstraint;
};

struct MLModelDescription {
  std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
  std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
  std::map<std::string, MLFeatureDescription> stateDescriptionsByName;
  std::map<std::string, std::string> metadata;
};

}  // namespace platform::ml
