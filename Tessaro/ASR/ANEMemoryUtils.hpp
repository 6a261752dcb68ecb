#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/Runtime/Error.hpp"

namespace tessaro {

enum class ANEMemoryErrorCase { allocationFailed, invalidShape, unsupportedDataType };

class ANEMemoryError : public platform::CaseError<ANEMemoryErrorCase> {
 public:
  static ANEMemoryError allocationFailed();
  static ANEMemoryError invalidShape();
  static ANEMemoryError unsupportedDataType();  // declared for callers; nothing raises it

 private:
  using platform::CaseError<ANEMemoryErrorCase>::CaseError;
};

// Model-array memory in the layout the neural engine prefers: 64-byte aligned allocations whose
// innermost stride is padded to a multiple of 16 elements, and zero-copy views into arrays.
// Stateless; callable from any thread.
struct ANEMemoryUtils {
  using ANEMemoryError = tessaro::ANEMemoryError;
  static constexpr int aneAlignment = 64;
  static constexpr int aneTileSize = 16;

  // A new array of `shape` with the stride rule's strides, 64-byte aligned, whose allocation
  // (a multiple of 64 bytes, at least 64) covers every padded row; zero-filled when
  // `zeroClear`. The array frees its memory when it goes. Throws allocationFailed (also for
  // sizes too large to ever allocate), or the NSError of the array constructor (empty shape,
  // negative dimension).
  static std::shared_ptr<platform::ml::MLMultiArray> createAlignedArray(const platform::ml::Shape& shape,
                                                                        platform::ml::MLMultiArrayDataType dataType,
                                                                        bool zeroClear);
  // Innermost stride 1; the next one the innermost dimension rounded up to a multiple of 16;
  // each further one the next inner stride times the next inner dimension. Empty for an empty
  // shape. Saturates instead of overflowing for absurd shapes.
  static platform::ml::Shape calculateOptimalStrides(const platform::ml::Shape& shape);
  static int getElementSize(platform::ml::MLMultiArrayDataType dataType);
  // Bytes createAlignedArray allocates: strides[0] x shape[0] x element size (0 for an empty
  // shape) rounded up to a multiple of 64, at least 64. None when a dimension is negative or
  // the size is beyond what the runtime allocates.
  static std::optional<std::size_t> allocationSize(const platform::ml::Shape& shape,
                                                   platform::ml::MLMultiArrayDataType dataType);
  // A view of `shape` starting `offset` elements into `source`'s data, with `strides` (the
  // stride rule's when absent) and the source's data type. It shares the source's memory and
  // keeps the source alive. Throws invalidShape when it does not fit in the source.
  static std::shared_ptr<platform::ml::MLMultiArray> createZeroCopyView(
      const std::shared_ptr<platform::ml::MLMultiArray>& source, std::int64_t offset, const platform::ml::Shape& shape,
      const std::optional<platform::ml::Shape>& strides = std::nullopt);
  // Computes the array's byte size; no other effect.
  static void prefetchForANE(const platform::ml::MLMultiArray& array);
};

// Operations the package adds to multi-arrays.
bool isANEAligned(const platform::ml::MLMultiArray& array);
void prefetchForANE(const platform::ml::MLMultiArray& array);
void prefetchToNeuralEngine(const platform::ml::MLMultiArray& array);

}  // namespace tessaro
