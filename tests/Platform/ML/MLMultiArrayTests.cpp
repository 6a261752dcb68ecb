/*
 * Checks a multi-dimensional array over owned or borrowed memory, then the feature provider that
 * hands such arrays to a model. Elements are reached by a flat row-major index, by one index per
 * axis, or in bulk as floats, and the tests play these paths against each other: what one writes,
 * another must read back. Raw memory is compared as well, because a wrong stride can go unnoticed
 * when reads and writes share it. The remaining tests cover conversion limits, ownership of
 * borrowed memory and rejected input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/NSError.hpp"

namespace ml_multi_array_tests {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureType;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::NSError;
using platform::ml::Shape;

TEST(MLMultiArrayTest, DenseArrayIsZeroFilledRowMajorAndIndexedBothWays) {
  MLMultiArray array({2, 3, 4}, MLMultiArrayDataType::float32);
  // A dense stride is the product of the dimensions after it: 3 * 4 = 12, then 4, then 1. Strides
  // count elements, not bytes.
  EXPECT_EQ(array.strides(), (Shape{12, 4, 1}));
  EXPECT_EQ(array.count(), 24);
  EXPECT_TRUE(array.isContiguous());
  for (std::int64_t i = 0; i < array.count(); ++i) EXPECT_EQ(array.value(i), 0.0);
  // Index {1, 2, 3} lands on 1 * 12 + 2 * 4 + 3 = 23, the last element, which the next two lines
  // read by flat index and from raw memory.
  array.setValue({1, 2, 3}, 7.5);
  EXPECT_EQ(array.value(23), 7.5);
  EXPECT_EQ(array.data<float>()[23], 7.5f);
  // The reverse direction: flat index 13 splits into 1 * 12 + 0 * 4 + 1, hence {1, 0, 1}.
  array.setValue(13, -1.0);
  EXPECT_EQ(array.value({1, 0, 1}), -1.0);
}

TEST(MLMultiArrayTest, PaddedExternalMemoryIsAddressedThroughItsStrides) {
  // Two rows of 3 values in rows of 4: the fourth slot of each row is padding.
  std::vector<float> memory = {1, 2, 3, -99, 4, 5, 6, -99};
  MLMultiArray array(memory.data(), {2, 3}, MLMultiArrayDataType::float32, {4, 1});
  EXPECT_FALSE(array.isContiguous());
  EXPECT_EQ(array.value(3), 4.0);  // flat index 3 is row 1, column 0
  // A flat index counts elements and an offset counts memory slots. Index 3 is row 1, column 0, so
  // its offset is 1 * 4 + 0 = 4, one further because of the padding slot.
  EXPECT_EQ(array.offsetOf(3), 4);
  EXPECT_EQ(array.floats(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  const std::vector<float> replacement = {10, 20, 30, 40, 50, 60};
  // The source is packed, six floats with no gaps, and only the destination follows the strides.
  // The -99 markers must survive, since that memory belongs to the caller.
  array.writeFloats(replacement.data());
  EXPECT_EQ(memory, (std::vector<float>{10, 20, 30, -99, 40, 50, 60, -99}));
}

// Every layout the bulk copies meet: runs merged across dimensions, dimensions of size 1 with
// any stride, a single padded axis gathered in one pass, transposed and broadcast strides.
TEST(MLMultiArrayTest, BulkReadsAndWritesFollowEveryStrideLayoutInEveryType) {
  struct Layout {
    const char* name;
    Shape shape;
    Shape strides;
  };
  // Strides of size-1 dimensions are deliberately odd (999, 77): their index can only be 0, so
  // they must never affect an offset. The furthest slot reached is 6 * 3 = 18 in the first layout,
  // well inside the 64 slots below. A new layout has to stay within that bound too.
  const std::vector<Layout> layouts = {
      {"padded single axis", {1, 7, 1}, {999, 3, 5}},
      {"padded rows", {2, 3}, {4, 1}},
      {"padded rows between unit dimensions", {1, 2, 1, 3}, {50, 5, 77, 1}},
      {"transposed", {3, 2}, {1, 3}},
      {"dense blocks inside padding", {2, 2, 2}, {6, 2, 1}},
      {"strided innermost", {2, 3}, {9, 3}},
      {"one element", {1, 1}, {4, 9}},
  };
  for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16, MLMultiArrayDataType::float64,
                          MLMultiArrayDataType::int32}) {
    for (const auto& layout : layouts) {
      SCOPED_TRACE(std::string(layout.name) + " " + std::string(platform::ml::dataTypeName(type)));
      std::vector<std::uint64_t> memory(64, 0);  // 8-byte slots: room for every type
      MLMultiArray array(memory.data(), layout.shape, type, layout.strides);
      // The elements are written one by one and read in bulk, so the bulk path is checked against
      // the single-element path. The values are distinct small integers, exact in all four types,
      // and a swapped pair would show.
      for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, static_cast<double>(i + 1));
      std::vector<float> expected(static_cast<std::size_t>(array.count()));
      for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<float>(i + 1);
      EXPECT_EQ(array.floats(), expected);

      // The snapshot holds elements and padding together, so the final comparison also catches a
      // bulk write that strayed between the elements.
      const auto before = memory;
      // Negating changes each element, so one that the bulk write skips cannot pass by still
      // holding its old value.
      for (auto& value : expected) value = -value;
      array.writeFloats(expected.data());
      for (std::int64_t i = 0; i < array.count(); ++i) EXPECT_EQ(array.value(i), -static_cast<double>(i + 1)) << "at " << i;
      // Padding is left alone: reset the elements and the memory is what it was.
      for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, static_cast<double>(i + 1));
      EXPECT_EQ(memory, before);
    }
  }
}

TEST(MLMultiArrayTest, ConvertsEveryElementTypeAtTheEdges) {
  MLMultiArray half({3}, MLMultiArrayDataType::float16);
  // Halves just above 1 are 2^-10 apart, so 1 + 2^-11 lies exactly midway between two of them.
  half.setValue(0, 1.0 + 0x1p-11);  // a tie: rounds to the even 1.0
  // 65520 is midway between 65504, the largest finite half, and 65536, so it rounds to infinity,
  // stored as 0x7c00.
  half.setValue(1, 65520.0);        // beyond the largest half
  half.setValue(2, -0.5);
  EXPECT_EQ(half.data<std::uint16_t>()[0], 0x3c00);
  EXPECT_EQ(half.data<std::uint16_t>()[1], 0x7c00);
  EXPECT_EQ(half.value(2), -0.5);

  MLMultiArray integers({4}, MLMultiArrayDataType::int32);
  // Fractions are cut toward zero, and values beyond the int32 range stop at its limits. A plain
  // C++ cast of 3e10f to int32 is undefined, so the clamp has to come before the cast.
  const std::vector<float> values = {2.9f, -2.9f, 3e10f, -3e10f};
  integers.writeFloats(values.data());
  const std::int32_t* stored = integers.data<std::int32_t>();
  EXPECT_EQ(stored[0], 2);
  EXPECT_EQ(stored[1], -2);
  EXPECT_EQ(stored[2], INT32_MAX);
  EXPECT_EQ(stored[3], INT32_MIN);

  MLMultiArray doubles({1}, MLMultiArrayDataType::float64);
  doubles.setValue(0, 0.1);
  // Exact equality shows that the value did not pass through float on its way: 0.1f widened to
  // double differs from 0.1.
  EXPECT_EQ(doubles.data<double>()[0], 0.1);
  // Typed access must match the stored type; a mismatch throws instead of reinterpreting the
  // bytes.
  EXPECT_THROW(doubles.data<float>(), NSError);
}

TEST(MLMultiArrayTest, DeallocatorRunsOnceWhenTheArrayGoes) {
  int calls = 0;
  void* seen = nullptr;
  float memory[4] = {};
  {
    // The inner scope ends the array's life before the counters are checked. They are captured by
    // reference, so they must outlive the array.
    MLMultiArray array(memory, {4}, MLMultiArrayDataType::float32, {1}, [&](void* data) {
      ++calls;
      seen = data;
    });
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, memory);
}

TEST(MLMultiArrayTest, RejectsBadShapesStridesAndIndicesWithoutTakingOwnership) {
  float memory[8] = {};
  int calls = 0;
  auto count = [&](void*) { ++calls; };
  struct Case {
    const char* name;
    Shape shape;
    Shape strides;
  };
  // Each entry breaks one rule. In the last one the furthest offset is 2 * (INT64_MAX / 2) + 1 =
  // INT64_MAX, so the number of slots spanned, one more, no longer fits.
  const Case cases[] = {
      {"empty shape", {}, {}},
      {"negative dimension", {2, -1}, {1, 1}},
      {"overflowing count", {std::int64_t{1} << 40, std::int64_t{1} << 40}, {1, 1}},
      {"stride rank mismatch", {2, 2}, {1}},
      {"negative stride", {2, 2}, {-2, 1}},
      {"stride extent overflow", {3, 2}, {INT64_MAX / 2, 1}},
  };
  for (const auto& entry : cases) {
    EXPECT_THROW(MLMultiArray(memory, entry.shape, MLMultiArrayDataType::float32, entry.strides, count), NSError)
        << entry.name;
  }
  // A constructor that throws has not taken the memory, so the deallocator must not run; otherwise
  // a caller that still owns the buffer would see it freed twice.
  EXPECT_EQ(calls, 0);
  // The count 2^62 fits in 64 bits, but at 4 bytes each the size would be 2^64, so the byte size
  // needs its own overflow check.
  EXPECT_THROW(MLMultiArray({std::int64_t{1} << 62}, MLMultiArrayDataType::float32), NSError);

  MLMultiArray array({2, 2}, MLMultiArrayDataType::float32);
  EXPECT_THROW(array.value(4), NSError);
  EXPECT_THROW(array.value(-1), NSError);
  EXPECT_THROW(array.value({2, 0}), NSError);
  // One index for a rank 2 array is refused. The vector is spelled out because bare braces around
  // 0 could be taken as the flat index 0, which is valid.
  EXPECT_THROW(array.value(std::vector<std::int64_t>{0}), NSError);
}

TEST(MLFeatureProviderTest, DictionaryProviderListsAndReturnsItsValues) {
  auto array = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
  MLDictionaryFeatureProvider provider(
      std::map<std::string, MLFeatureValue>{{"audio", MLFeatureValue(array)}, {"length", MLFeatureValue::fromInt64(5)}});
  EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"audio", "length"}));
  // This compares pointers: the provider returns the same array, not a copy with equal contents.
  EXPECT_EQ(provider.featureValue("audio")->multiArrayValue(), array);
  EXPECT_EQ(provider.featureValue("length")->type(), MLFeatureType::int64);
  EXPECT_EQ(provider.featureValue("length")->int64Value(), 5);
  // Asking for an array from a feature of another type gives null rather than an exception, so
  // callers have to check.
  EXPECT_EQ(provider.featureValue("length")->multiArrayValue(), nullptr);
  EXPECT_FALSE(provider.featureValue("missing").has_value());
  EXPECT_THROW(MLFeatureValue(std::shared_ptr<MLMultiArray>()), NSError);
}

}  // namespace ml_multi_array_tests
