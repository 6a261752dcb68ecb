#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {

enum class MLMultiArrayDataType : std::int32_t { float16 = 1, float32 = 2, float64 = 3, int32 = 4 };

// Bytes per element of `type`.
std::size_t elementSize(MLMultiArrayDataType type) noexcept;
// "float16", "float32", "float64", "int32": the names the model format uses.
std::string_view dataTypeName(MLMultiArrayDataType type) noexcept;
std::optional<MLMultiArrayDataType> dataTypeNamed(std::string_view name) noexcept;

// A shape or a stride list, in elements.
using Shape = std::vector<std::int64_t>;
std::string describe(const Shape& shape);  // "[2, 3]"

// Largest array the runtime agrees to allocate or address, in bytes. Sizes read from outside
// are checked against it before any allocation.
inline constexpr std::uint64_t maxArrayBytes = std::uint64_t{1} << 34;

// Product of the dimensions, or no value when a dimension is negative or the product overflows
// or exceeds `limit` elements.
std::optional<std::uint64_t> checkedElementCount(const Shape& shape, std::uint64_t limit);

// Row-major strides of a dense array of `shape`.
Shape denseStrides(const Shape& shape);

// A multi-dimensional array of numbers: a shape, per-dimension strides in elements and typed
// memory that it either owns or borrows (then an optional deallocator releases it). Shared by
// reference (std::shared_ptr) between features, pools and models. Element access checks its
// index; the memory itself is not guarded: one writer at a time, as its owner arranges.
class MLMultiArray {
 public:
  using Deallocator = std::function<void(void* data)>;

  // Dense, zero-filled array owning its memory. Throws NSError for an empty shape, a negative
  // dimension or an absurd size.
  MLMultiArray(Shape shape, MLMultiArrayDataType dataType);
  // Wraps `data` laid out with `strides`; `deallocator` (may be empty) is called with `data`
  // when the array is destroyed. The caller guarantees the strides address only its memory.
  MLMultiArray(void* data, Shape shape, MLMultiArrayDataType dataType, Shape strides,
               Deallocator deallocator = {});
  ~MLMultiArray();
  MLMultiArray(const MLMultiArray&) = delete;
  MLMultiArray& operator=(const MLMultiArray&) = delete;

  static std::shared_ptr<MLMultiArray> make(Shape shape, MLMultiArrayDataType dataType);
  // Dense float32 array holding `values` (row-major); their count must match the shape.
  static std::shared_ptr<MLMultiArray> fromFloats(Shape shape, const std::vector<float>& values);

  const Shape& shape() const noexcept { return shape_; }
  const Shape& strides() const noexcept { return strides_; }
  MLMultiArrayDataType dataType() const noexcept { return dataType_; }
  std::int64_t count() const noexcept { return count_; }
  bool isContiguous() const noexcept { return contiguous_; }

  void* dataPointer() const noexcept { return data_; }
  // Typed view of the memory: float (float32), double (float64), std::int32_t (int32) or
  // std::uint16_t (float16 bit patterns). Throws NSError when T does not match the type.
  template <typename T>
  T* data() const;

  // Element offset (in elements from dataPointer()) of a row-major flat index or of an index
  // list. Throw NSError when out of range.
  std::int64_t offsetOf(std::int64_t flatIndex) const;
  std::int64_t offsetOf(const std::vector<std::int64_t>& indices) const;

  // Element access converting through double, by row-major flat index or by indices.
  double value(std::int64_t flatIndex) const;
  double value(const std::vector<std::int64_t>& indices) const;
  void setValue(std::int64_t flatIndex, double value);
  void setValue(const std::vector<std::int64_t>& indices, double value);

  // All values in row-major order as float32 (`count()` floats), following the strides.
  void readFloats(float* destination) const;
  std::vector<float> floats() const;
  // Stores `count()` row-major float32 values, following the strides and converting to the
  // array's type (float16 rounds to nearest even; int32 truncates toward zero and saturates).
  void writeFloats(const float* source);

 private:
  bool computeContiguous() const noexcept;
  double valueAt(std::int64_t offset) const noexcept;
  void setValueAt(std::int64_t offset, double value) noexcept;
  // Calls visit(offset, first, length, step) for every run of elements that lie `step` apart:
  // dimensions of size 1 are skipped and neighbours that step as one are merged, so a padded
  // one-axis array is a single gather. Allocates nothing.
  template <typename Visit>
  void forEachRow(Visit&& visit) const;

  void* data_ = nullptr;
  Shape shape_;
  Shape strides_;
  MLMultiArrayDataType dataType_;
  std::int64_t count_ = 0;
  bool contiguous_ = true;  // dense row-major strides; owned arrays always are
  Deallocator deallocator_;
};

}  // namespace platform::ml
