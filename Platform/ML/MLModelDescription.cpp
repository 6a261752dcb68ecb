/*
 * Tests an offered shape against a constraint: by equality, by lookup in a list, or by a range per
 * dimension.
 */
#include "Platform/ML/MLModelDescription.hpp"

#include <algorithm>

namespace platform::ml {

bool MLMultiArrayConstraint::accepts(const Shape& candidate) const {
  switch (shapeConstraint.type) {
    case MLMultiArrayShapeConstraint::Type::fixed:
      return candidate == shape;
    case MLMultiArrayShapeConstraint::Type::enumerated:
      return std::find(shapeConstraint.enumeratedShapes.begin(), shapeConstraint.enumeratedShapes.end(),
                       candidate) != shapeConstraint.enumeratedShapes.end();
    case MLMultiArrayShapeConstraint::Type::range: {
      const auto& ranges = shapeConstraint.sizeRangeForDimension;
      // The ranks must match first, because the loop uses one index for both lists.
      if (candidate.size() != ranges.size()) return false;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (!ranges[i].contains(candidate[i])) return false;
      }
      return true;
    }
  }
  // Reached only by a type value outside the enumeration.
  return false;
}

}  // namespace platform::ml
