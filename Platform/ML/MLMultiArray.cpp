/*
 * Implements a strided, typed array and the shape arithmetic under it. Both constructors run the
 * shape through checkedElementCount, so a negative or oversized one is refused before memory is
 * allocated or adopted. From there access takes two paths: single elements go from an index
 * through offsetOf to an element offset and convert through double, while bulk reads and writes go
 * through forEachRow, which cuts the layout into evenly spaced runs and converts each run as a
 * whole. Both paths depend on the shape, strides and type fixed at construction, and count offsets
 * in elements, not bytes.
 */
#include "Platform/ML/MLMultiArray.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>

#include "Platform/DSP/Half.hpp"
#include "Platform/ML/NSError.hpp"

namespace platform::ml {

std::size_t elementSize(MLMultiArrayDataType type) noexcept {
  switch (type) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float32: return 4;
    case MLMultiArrayDataType::float64: return 8;
    case MLMultiArrayDataType::int32: return 4;
  }
  // The fallback must not be zero: the size checks below divide by this result.
  return 4;
}

std::string_view dataTypeName(MLMultiArrayDataType type) noexcept {
  switch (type) {
    case MLMultiArrayDataType::float16: return "float16";
    case MLMultiArrayDataType::float32: return "float32";
    case MLMultiArrayDataType::float64: return "float64";
    case MLMultiArrayDataType::int32: return "int32";
  }
  return "unknown";
}

std::optional<MLMultiArrayDataType> dataTypeNamed(std::string_view name) noexcept {
  // Matching against dataTypeName keeps the two directions in step. A type added to the
  // enumeration must be added to this list too, or its name will not be found.
  for (auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32,
                    MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
    if (dataTypeName(type) == name) return type;
  }
  return std::nullopt;
}

std::string describe(const Shape& shape) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
  out << ']';
  return out.str();
}

// An empty shape gives 1, the empty product; validatedCount refuses that case on its own.
std::optional<std::uint64_t> checkedElementCount(const Shape& shape, std::uint64_t limit) {
  std::uint64_t count = 1;
  for (auto dimension : shape) {
    if (dimension < 0) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(dimension);
    // Dividing the limit rather than multiplying the count keeps the test itself from overflowing.
    // With limit 100 and count 30, a dimension of 4 is refused because 30 > 100 / 4 = 25.
    if (d != 0 && count > limit / d) {
      // Still zero-sized if a later dimension is 0, but such shapes are not worth accepting.
      return std::nullopt;
    }
    count *= d;
  }
  // The loop already bounds the product, so this matters only for an empty shape, whose count of 1
  // exceeds a limit of 0.
  if (count > limit) return std::nullopt;
  return count;
}

// Builds from the innermost dimension outwards: [2, 3, 4] gives [12, 4, 1]. A dimension of 0
// counts as 1, so the strides outside it do not collapse to zero: [2, 0, 4] gives [4, 4, 1].
Shape denseStrides(const Shape& shape) {
  Shape strides(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * std::max<std::int64_t>(shape[i], 1);
  return strides;
}

namespace {

std::int64_t validatedCount(const Shape& shape, MLMultiArrayDataType type) {
  if (shape.empty()) throw mlerror::make(mlerror::invalidShape, "multi-array shape must have at least one dimension");
  // The byte cap becomes an element cap for the type: 2^34 bytes allow 2^32 float32 elements. A
  // count within it fits std::int64_t, so the cast below loses nothing.
  const auto count = checkedElementCount(shape, maxArrayBytes / elementSize(type));
  if (!count) {
    throw mlerror::make(mlerror::invalidShape,
                        "multi-array shape " + describe(shape) + " is negative or too large");
  }
  return static_cast<std::int64_t>(*count);
}

}  // namespace

MLMultiArray::MLMultiArray(Shape shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), dataType_(dataType) {
  count_ = validatedCount(shape_, dataType_);
  strides_ = denseStrides(shape_);
  // At least one byte is requested, since calloc may return null for a size of zero and the check
  // below would take that for a failed allocation. All-zero bytes read as 0 in each of the four
  // types.
  const std::size_t bytes = std::max<std::size_t>(1, static_cast<std::size_t>(count_) * elementSize(dataType_));
  data_ = std::calloc(bytes, 1);
  if (!data_) throw mlerror::make(mlerror::generic, "cannot allocate " + std::to_string(bytes) + " bytes for a multi-array");
  // Must stay paired with calloc above. contiguous_ keeps its default of true, which holds because
  // the strides are the dense ones.
  deallocator_ = [](void* data) { std::free(data); };
}

// Strides are accepted in any order, with gaps, or as 0, which makes a dimension repeat the same
// elements. Ownership passes only on success: if this throws, the caller still has to release the
// memory.
MLMultiArray::MLMultiArray(void* data, Shape shape, MLMultiArrayDataType dataType, Shape strides,
                           Deallocator deallocator)
    : data_(data), shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType),
      deallocator_(std::move(deallocator)) {
  try {
    count_ = validatedCount(shape_, dataType_);
    if (strides_.size() != shape_.size()) {
      throw mlerror::make(mlerror::invalidShape, "multi-array strides " + describe(strides_) +
                                                     " do not match shape " + describe(shape_));
    }
    // The addressed extent must itself be representable; a hostile stride list cannot wrap.
    std::uint64_t extent = 1;
    const std::uint64_t limit = maxArrayBytes / elementSize(dataType_);
    for (std::size_t i = 0; i < shape_.size(); ++i) {
      if (strides_[i] < 0) throw mlerror::make(mlerror::invalidShape, "multi-array strides must not be negative: " + describe(strides_));
      // A dimension of 0 reaches no element, and subtracting 1 from it would become a huge
      // unsigned step.
      if (shape_[i] == 0) continue;
      const auto step = static_cast<std::uint64_t>(shape_[i] - 1);
      const auto stride = static_cast<std::uint64_t>(strides_[i]);
      // The extent is one more than the highest element offset reached so far: shape [2, 3] with
      // strides [16, 1] gives 1 + 16 + 2 = 19. It never exceeds the limit, so the subtraction
      // cannot wrap, and dividing by the stride avoids computing a product that might.
      if (stride != 0 && step > (limit - extent) / stride) {
        throw mlerror::make(mlerror::invalidShape, "multi-array strides " + describe(strides_) +
                                                       " address too much memory for shape " + describe(shape_));
      }
      extent += step * stride;
    }
    // Null memory is allowed when there are no elements. A deallocator given with it is still
    // called, with null, on destruction.
    if (!data_ && count_ > 0) throw mlerror::make(mlerror::invalidShape, "multi-array memory is missing");
    // Comes after the rank check because it indexes the strides by the shape's dimensions.
    contiguous_ = computeContiguous();
  } catch (...) {
    deallocator_ = nullptr;  // a failed construction does not take ownership
    throw;
  }
}

MLMultiArray::~MLMultiArray() {
  // An empty deallocator means the memory is borrowed and stays with its owner.
  if (deallocator_) deallocator_(data_);
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(Shape shape, MLMultiArrayDataType dataType) {
  return std::make_shared<MLMultiArray>(std::move(shape), dataType);
}

std::shared_ptr<MLMultiArray> MLMultiArray::fromFloats(Shape shape, const std::vector<float>& values) {
  auto array = make(std::move(shape), MLMultiArrayDataType::float32);
  // writeFloats gets a bare pointer and reads count() floats from it, so a shorter vector would be
  // read past its end.
  if (static_cast<std::int64_t>(values.size()) != array->count()) {
    throw mlerror::make(mlerror::invalidShape, std::to_string(values.size()) + " values do not fill shape " +
                                                   describe(array->shape()));
  }
  array->writeFloats(values.data());
  return array;
}

bool MLMultiArray::computeContiguous() const noexcept {
  // The dense strides, innermost first, without building them: every array made asks.
  std::int64_t dense = 1;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    // A dimension of size 1 is never stepped along, so its stride does not matter: shape [1, 4]
    // with strides [99, 1] is contiguous.
    if (shape_[i] > 1 && strides_[i] != dense) return false;
    dense *= std::max<std::int64_t>(shape_[i], 1);
  }
  return true;
}

// Any T other than float, double and std::int32_t is checked against float16; of the
// instantiations below, only std::uint16_t takes that branch.
template <typename T>
T* MLMultiArray::data() const {
  MLMultiArrayDataType expected;
  if constexpr (std::is_same_v<T, float>) expected = MLMultiArrayDataType::float32;
  else if constexpr (std::is_same_v<T, double>) expected = MLMultiArrayDataType::float64;
  else if constexpr (std::is_same_v<T, std::int32_t>) expected = MLMultiArrayDataType::int32;
  else expected = MLMultiArrayDataType::float16;
  if (expected != dataType_) {
    throw mlerror::make(mlerror::featureType, "multi-array holds " + std::string(dataTypeName(dataType_)) +
                                                  ", not " + std::string(dataTypeName(expected)));
  }
  return static_cast<T*>(data_);
}

// The template's body is visible only here, so other source files can link against just these
// instantiations. A new element type needs its own line.
template float* MLMultiArray::data<float>() const;
template double* MLMultiArray::data<double>() const;
template std::int32_t* MLMultiArray::data<std::int32_t>() const;
template std::uint16_t* MLMultiArray::data<std::uint16_t>() const;

std::int64_t MLMultiArray::offsetOf(std::int64_t flatIndex) const {
  // Also turns away every index into an array without elements, which keeps the modulo and
  // division below from meeting a dimension of 0.
  if (flatIndex < 0 || flatIndex >= count_) {
    throw mlerror::make(mlerror::invalidShape, "flat index " + std::to_string(flatIndex) +
                                                   " outside a multi-array of " + std::to_string(count_) + " elements");
  }
  std::int64_t offset = 0;
  // Peels off the innermost index first. For shape [2, 3] with strides [16, 1], flat index 4 gives
  // 4 % 3 = 1, then 4 / 3 = 1 for the outer dimension, so the offset is 1 + 16 = 17.
  for (std::size_t i = shape_.size(); i-- > 0;) {
    offset += (flatIndex % shape_[i]) * strides_[i];
    flatIndex /= shape_[i];
  }
  return offset;
}

std::int64_t MLMultiArray::offsetOf(const std::vector<std::int64_t>& indices) const {
  if (indices.size() != shape_.size()) {
    throw mlerror::make(mlerror::invalidShape, "index " + describe(indices) + " does not match shape " + describe(shape_));
  }
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    // Each index is held to its own dimension, not just the final offset: in a dense [2, 3] array,
    // [0, 3] would otherwise land silently on element [1, 0].
    if (indices[i] < 0 || indices[i] >= shape_[i]) {
      throw mlerror::make(mlerror::invalidShape, "index " + describe(indices) + " outside shape " + describe(shape_));
    }
    offset += indices[i] * strides_[i];
  }
  return offset;
}

namespace {

// Casting NaN or an out-of-range double to an integer is undefined in C++, so those cases,
// infinities included, are settled before the cast. The cast drops the fraction: -2.7 becomes -2.
std::int32_t toInt32(double value) noexcept {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace

// Takes an element offset, not a flat index, and does not check it; the public accessors get it
// from offsetOf, which does. All four types convert to double exactly.
double MLMultiArray::valueAt(std::int64_t offset) const noexcept {
  switch (dataType_) {
    case MLMultiArrayDataType::float16: return dsp::halfToFloat(static_cast<const std::uint16_t*>(data_)[offset]);
    case MLMultiArrayDataType::float32: return static_cast<const float*>(data_)[offset];
    case MLMultiArrayDataType::float64: return static_cast<const double*>(data_)[offset];
    case MLMultiArrayDataType::int32: return static_cast<const std::int32_t*>(data_)[offset];
  }
  return 0.0;
}

// The same unchecked offset as valueAt. A float16 store narrows to float first and then to half.
void MLMultiArray::setValueAt(std::int64_t offset, double value) noexcept {
  switch (dataType_) {
    case MLMultiArrayDataType::float16:
      static_cast<std::uint16_t*>(data_)[offset] = dsp::floatToHalf(static_cast<float>(value));
      break;
    case MLMultiArrayDataType::float32: static_cast<float*>(data_)[offset] = static_cast<float>(value); break;
    case MLMultiArrayDataType::float64: static_cast<double*>(data_)[offset] = value; break;
    case MLMultiArrayDataType::int32: static_cast<std::int32_t*>(data_)[offset] = toInt32(value); break;
  }
}

double MLMultiArray::value(std::int64_t flatIndex) const { return valueAt(offsetOf(flatIndex)); }
double MLMultiArray::value(const std::vector<std::int64_t>& indices) const { return valueAt(offsetOf(indices)); }
void MLMultiArray::setValue(std::int64_t flatIndex, double value) { setValueAt(offsetOf(flatIndex), value); }
void MLMultiArray::setValue(const std::vector<std::int64_t>& indices, double value) {
  setValueAt(offsetOf(indices), value);
}

namespace {

// An array's layout with dimensions of size 1 dropped and neighbours that step through memory
// as one merged, innermost last: a padded [1, 1024, 1] array becomes one run of 1024 elements
// 16 apart, a dense block one run. Arrays hold at most 2^34 elements, so at most 34 dimensions
// longer than 1 remain.
struct MLMultiArrayRuns {
  // Fixed arrays keep the walk free of heap allocation. Their bound relies on no dimension being
  // 0, which forEachRow ensures before building this.
  std::array<std::int64_t, 40> sizes{};
  std::array<std::int64_t, 40> strides{};
  std::size_t rank = 0;

  MLMultiArrayRuns(const Shape& shape, const Shape& strideList) {
    for (std::size_t d = 0; d < shape.size(); ++d) {
      if (shape[d] == 1) continue;
      // The outer stride equals the inner dimension's whole span, so both step as one: sizes 2 and
      // 3 with strides 3 and 1 merge into 6 elements 1 apart. With strides 16 and 1 they stay
      // separate, as 16 is not 3.
      if (rank > 0 && strides[rank - 1] == strideList[d] * shape[d]) {
        sizes[rank - 1] *= shape[d];
        strides[rank - 1] = strideList[d];
        continue;
      }
      sizes[rank] = shape[d];
      strides[rank] = strideList[d];
      ++rank;
    }
  }
  // Rank 0 means every dimension had size 1: a single element, treated as a run of one.
  std::int64_t length() const noexcept { return rank == 0 ? 1 : sizes[rank - 1]; }
  std::int64_t step() const noexcept { return rank == 0 ? 1 : strides[rank - 1]; }

  // Calls visit(offset, first) for every innermost run in row-major order: `offset` in
  // elements from the array's start, `first` the run's first row-major element number.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    if (rank <= 1) {
      visit(std::int64_t{0}, std::int64_t{0});
      return;
    }
    std::array<std::int64_t, 40> index{};
    std::int64_t runs = 1;
    for (std::size_t d = 0; d + 1 < rank; ++d) runs *= sizes[d];
    std::int64_t offset = 0;
    for (std::int64_t run = 0; run < runs; ++run) {
      // Runs come in row-major order and have equal length, so the run number times the length is
      // the first element's number, whatever the gaps in memory.
      visit(offset, run * length());
      // Advances the outer dimensions like an odometer: step one, and if it is used up, take its
      // whole span back, reset it and carry outwards. Outer sizes [2, 2] with strides [100, 10]
      // visit offsets 0, 10, 100 and 110.
      for (std::size_t d = rank - 1; d-- > 0;) {
        offset += strides[d];
        if (++index[d] < sizes[d]) break;
        offset -= strides[d] * sizes[d];
        index[d] = 0;
      }
    }
  }
};

// Copies `count` values `fromStep` apart into values `toStep` apart, converting each.
template <typename From, typename To, typename Convert>
void MLMultiArrayCopyRun(const From* from, std::int64_t fromStep, To* to, std::int64_t toStep, std::int64_t count,
                         Convert convert) {
  // Gives the same result as the general loop; plain indexing is easier for a compiler to
  // vectorize.
  if (fromStep == 1 && toStep == 1) {
    for (std::int64_t j = 0; j < count; ++j) to[j] = convert(from[j]);
    return;
  }
  for (std::int64_t j = 0; j < count; ++j) to[j * toStep] = convert(from[j * fromStep]);
}

}  // namespace

template <typename Visit>
void MLMultiArray::forEachRow(Visit&& visit) const {
  // Has to come before the runs are built. A dimension of 0 makes the count 0 however many other
  // dimensions there are, so they could outnumber the fixed arrays, and the memory may be null.
  if (count_ == 0) return;
  const MLMultiArrayRuns runs(shape_, strides_);
  const std::int64_t length = runs.length();
  const std::int64_t step = runs.step();
  runs.forEach([&](std::int64_t offset, std::int64_t first) { visit(offset, first, length, step); });
}

void MLMultiArray::readFloats(float* destination) const {
  forEachRow([&](std::int64_t offset, std::int64_t first, std::int64_t width, std::int64_t step) {
    // The destination is dense even when the array is not. Shape [2, 3] with strides [16, 1] is
    // visited at offsets 0 and 16, which land at destination elements 0 and 3.
    float* out = destination + first;
    switch (dataType_) {
      case MLMultiArrayDataType::float32: {
        const float* in = static_cast<const float*>(data_) + offset;
        // memcpy requires that the destination not overlap this array's memory.
        if (step == 1) std::memcpy(out, in, static_cast<std::size_t>(width) * sizeof(float));
        else MLMultiArrayCopyRun(in, step, out, 1, width, [](float x) { return x; });
        break;
      }
      case MLMultiArrayDataType::float16: {
        const std::uint16_t* in = static_cast<const std::uint16_t*>(data_) + offset;
        if (step == 1) dsp::halfToFloat(in, out, static_cast<std::size_t>(width));
        else MLMultiArrayCopyRun(in, step, out, 1, width, [](std::uint16_t x) { return dsp::halfToFloat(x); });
        break;
      }
      case MLMultiArrayDataType::float64:
        MLMultiArrayCopyRun(static_cast<const double*>(data_) + offset, step, out, 1, width,
                            [](double x) { return static_cast<float>(x); });
        break;
      // float32 holds integers exactly only up to 2^24, so larger ones may round: 16777217 reads
      // back as 16777216.
      case MLMultiArrayDataType::int32:
        MLMultiArrayCopyRun(static_cast<const std::int32_t*>(data_) + offset, step, out, 1, width,
                            [](std::int32_t x) { return static_cast<float>(x); });
        break;
    }
  });
}

std::vector<float> MLMultiArray::floats() const {
  std::vector<float> values(static_cast<std::size_t>(count_));
  // For an array without elements the vector's pointer may be null, but forEachRow returns before
  // it is used.
  readFloats(values.data());
  return values;
}

// The mirror of readFloats: the source is dense and the array's memory may have gaps. Only the
// elements themselves are stored to, so padding between them keeps its contents.
void MLMultiArray::writeFloats(const float* source) {
  forEachRow([&](std::int64_t offset, std::int64_t first, std::int64_t width, std::int64_t step) {
    const float* in = source + first;
    switch (dataType_) {
      case MLMultiArrayDataType::float32: {
        float* out = static_cast<float*>(data_) + offset;
        // memmove: a caller may write an array from its own memory.
        if (step == 1) std::memmove(out, in, static_cast<std::size_t>(width) * sizeof(float));
        else MLMultiArrayCopyRun(in, 1, out, step, width, [](float x) { return x; });
        break;
      }
      case MLMultiArrayDataType::float16: {
        std::uint16_t* out = static_cast<std::uint16_t*>(data_) + offset;
        if (step == 1) dsp::floatToHalf(in, out, static_cast<std::size_t>(width));
        else MLMultiArrayCopyRun(in, 1, out, step, width, [](float x) { return dsp::floatToHalf(x); });
        break;
      }
      case MLMultiArrayDataType::float64:
        MLMultiArrayCopyRun(in, 1, static_cast<double*>(data_) + offset, step, width,
                            [](float x) { return static_cast<double>(x); });
        break;
      // The float widens to double exactly before toInt32 compares it, so the limits are tested
      // without rounding: 3e9 stores 2147483647, and NaN stores 0.
      case MLMultiArrayDataType::int32:
        MLMultiArrayCopyRun(in, 1, static_cast<std::int32_t*>(data_) + offset, step, width,
                            [](float x) { return toInt32(x); });
        break;
    }
  });
}

}  // namespace platform::ml
