/*
 * Builds multi-arrays whose rows are padded to whole tiles, and views that share another array's
 * memory. checkedStrides is the one source of the layout: the allocation size and the strides
 * given to a new array both derive from it, so the block covers what the strides address. Layout
 * products are overflow-checked and give an empty optional, which callers turn into a saturated
 * result, no size or an exception. A new array frees its block through its deleter, while a view's
 * deleter only holds the source.
 */
#include "Tessaro/ASR/ANEMemoryUtils.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Platform/ML/NSError.hpp"
#include "Tessaro/ASR/ANEOptimizer.hpp"

namespace tessaro {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::Shape;

ANEMemoryError ANEMemoryError::allocationFailed() {
  return ANEMemoryError(ANEMemoryErrorCase::allocationFailed, "ANE-aligned memory allocation failed");
}

ANEMemoryError ANEMemoryError::invalidShape() {
  return ANEMemoryError(ANEMemoryErrorCase::invalidShape, "Invalid shape for an ANE memory view");
}

ANEMemoryError ANEMemoryError::unsupportedDataType() {
  return ANEMemoryError(ANEMemoryErrorCase::unsupportedDataType, "Unsupported data type for ANE memory");
}

namespace {

// Serves both as the limit for the overflow checks and as the stride value that
// calculateOptimalStrides saturates to.
constexpr std::int64_t maxElementCount = std::numeric_limits<std::int64_t>::max();

// a x b, or no value on overflow (both non-negative).
std::optional<std::int64_t> multiply(std::int64_t a, std::int64_t b) {
  std::int64_t product;
  // The builtin returns true when the exact product does not fit in the result type.
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// The stride rule, or no value when a dimension is negative or a stride overflows.
std::optional<Shape> checkedStrides(const Shape& shape) {
  Shape strides(shape.size(), 1);
  // Has to come before the code below: back() needs an element, and size() - 1 would wrap around.
  if (shape.empty()) return strides;
  for (auto dimension : shape) {
    if (dimension < 0) return std::nullopt;
  }
  const std::int64_t tile = ANEMemoryUtils::aneTileSize;
  const std::int64_t innermost = shape.back();
  // Keeps the addition in the rounding below from overflowing.
  if (innermost > maxElementCount - tile) return std::nullopt;
  // Rounds up to whole tiles: 20 gives (20 + 15) / 16 * 16 = 32, while 16 stays 16 and 0 stays 0.
  std::int64_t inner = (innermost + tile - 1) / tile * tile;  // p, standing for the innermost dimension
  // Walks outward from the second-innermost dimension; a rank-one shape skips the loop and keeps
  // stride 1. For [2, 3, 20], i = 1 stores 32 and makes inner 96, then i = 0 stores 96, giving
  // [96, 32, 1]. The product with the outermost dimension is checked as well, although no stride
  // uses it.
  for (std::size_t i = shape.size() - 1; i-- > 0;) {
    strides[i] = inner;
    auto next = multiply(inner, shape[i]);
    if (!next) return std::nullopt;
    inner = *next;
  }
  return strides;
}

}  // namespace

Shape ANEMemoryUtils::calculateOptimalStrides(const Shape& shape) {
  if (auto strides = checkedStrides(shape)) return *strides;
  // Keeps the shape's rank, so a caller can still index the result by dimension. A negative
  // dimension ends here too.
  return Shape(shape.size(), maxElementCount);
}

int ANEMemoryUtils::getElementSize(MLMultiArrayDataType dataType) {
  return static_cast<int>(platform::ml::elementSize(dataType));
}

std::optional<std::size_t> ANEMemoryUtils::allocationSize(const Shape& shape, MLMultiArrayDataType dataType) {
  const auto strides = checkedStrides(shape);
  if (!strides) return std::nullopt;
  std::optional<std::int64_t> bytes = 0;
  if (!shape.empty()) {
    // For a rank-one shape the front stride is 1, so such an array gets no tile padding, only the
    // rounding to the alignment.
    bytes = multiply(strides->front(), shape.front());
    if (bytes) bytes = multiply(*bytes, getElementSize(dataType));
  }
  if (!bytes || static_cast<std::uint64_t>(*bytes) > platform::ml::maxArrayBytes) return std::nullopt;
  // A float32 shape of [20] needs 20 x 4 = 80 bytes, which becomes 128.
  const std::size_t size = (static_cast<std::size_t>(*bytes) + aneAlignment - 1) / aneAlignment * aneAlignment;
  // A shape with a zero dimension comes to 0 bytes; the minimum keeps a zero size from reaching
  // the allocator.
  return std::max<std::size_t>(size, aneAlignment);
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createAlignedArray(const Shape& shape, MLMultiArrayDataType dataType,
                                                                 bool zeroClear) {
  // Checked ahead of allocationSize, which would also refuse a negative dimension but could only
  // be reported as allocationFailed.
  for (auto dimension : shape) {
    if (dimension < 0) {
      throw platform::ml::mlerror::make(platform::ml::mlerror::invalidShape,
                                        "multi-array shape " + platform::ml::describe(shape) + " has a negative dimension");
    }
  }
  // Sizes beyond what the runtime ever allocates fail here rather than in the allocator.
  const auto size = allocationSize(shape, dataType);
  if (!size) throw ANEMemoryError::allocationFailed();
  // allocationSize has already succeeded on the same shape, so the saturated fallback cannot occur
  // here.
  const Shape strides = calculateOptimalStrides(shape);

  void* memory = nullptr;
  if (posix_memalign(&memory, aneAlignment, *size) != 0 || memory == nullptr) throw ANEMemoryError::allocationFailed();
  // Frees the block if constructing the array throws.
  std::unique_ptr<void, decltype(&std::free)> owner(memory, &std::free);
  // Clears the whole block, row padding and trailing alignment bytes included.
  if (zeroClear) std::memset(memory, 0, *size);
  auto array = std::make_shared<MLMultiArray>(memory, shape, dataType, strides, [](void* data) { std::free(data); });
  owner.release();  // the array owns it now
  return array;
}

namespace {

// Elements a strided layout reaches from its first element: 0 when any dimension is 0, else
// 1 + the sum of (dimension - 1) x stride; no value on overflow.
std::optional<std::int64_t> addressedExtent(const Shape& shape, const Shape& strides) {
  // Shape [2, 20] with strides [32, 1] reaches 1 + 1 x 32 + 19 x 1 = 52 elements; the padding
  // after the last row is not counted.
  std::int64_t extent = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) return 0;
    auto step = multiply(shape[i] - 1, strides[i]);
    // Compared by subtraction because extent + step could itself overflow; extent is at least 1
    // throughout.
    if (!step || *step > maxElementCount - extent) return std::nullopt;
    extent += *step;
  }
  return extent;
}

}  // namespace

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                                 std::int64_t offset, const Shape& shape,
                                                                 const std::optional<Shape>& strides) {
  if (!source || shape.empty() || offset < 0) throw ANEMemoryError::invalidShape();
  for (auto dimension : shape) {
    if (dimension < 0) throw ANEMemoryError::invalidShape();
  }
  const Shape viewStrides = strides ? *strides : calculateOptimalStrides(shape);
  if (viewStrides.size() != shape.size()) throw ANEMemoryError::invalidShape();
  for (auto stride : viewStrides) {
    // A negative stride would reach backwards from the start, which the extent check does not
    // cover. A zero stride is accepted and repeats the same elements.
    if (stride < 0) throw ANEMemoryError::invalidShape();
  }
  // A source whose strides overlap reaches fewer elements than it counts; the view must fit
  // both, so it never reaches outside the source's memory.
  const auto sourceExtent = addressedExtent(source->shape(), source->strides());
  const std::int64_t available = sourceExtent ? std::min(source->count(), *sourceExtent) : source->count();
  const auto extent = addressedExtent(shape, viewStrides);
  // The order matters: once offset <= available holds, the subtraction cannot go negative. A [2,
  // 20] view with default strides spans 52 elements, so with 100 available the largest accepted
  // offset is 48.
  if (!extent || offset > available || *extent > available - offset) throw ANEMemoryError::invalidShape();

  // The offset counts elements, hence the scaling to bytes before the pointer moves. An offset
  // equal to available gets here only for a view that reaches no elements.
  auto* start = static_cast<unsigned char*>(source->dataPointer()) + offset * getElementSize(source->dataType());
  try {
    // The view frees nothing; holding the source keeps the shared memory alive.
    return std::make_shared<MLMultiArray>(start, shape, source->dataType(), viewStrides, [source](void*) {});
  } catch (const platform::ml::NSError&) {
    throw ANEMemoryError::invalidShape();
  }
}

void ANEMemoryUtils::prefetchForANE(const MLMultiArray& array) {
  // volatile obliges the compiler to keep the store; the array's elements are not read.
  volatile std::size_t bytes = static_cast<std::size_t>(array.count()) * platform::ml::elementSize(array.dataType());
  (void)bytes;
}

bool isANEAligned(const MLMultiArray& array) {
  // Tests the address of the first element, so a view can fail where its source passes: 8 float32
  // elements into an aligned array is 32 bytes past a 64-byte boundary.
  return reinterpret_cast<std::uintptr_t>(array.dataPointer()) % ANEMemoryUtils::aneAlignment == 0;
}

void prefetchForANE(const MLMultiArray& array) { ANEMemoryUtils::prefetchForANE(array); }

// Unlike prefetchForANE, this route reads elements of the array.
void prefetchToNeuralEngine(const MLMultiArray& array) { ANEOptimizer::prefetchToNeuralEngine(array); }

}  // namespace tessaro
