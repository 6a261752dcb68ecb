/*
 * Checks how aligned ML arrays are sized, allocated, viewed, filled, pooled, converted and passed
 * between models. ANEMemoryUtils, ANEOptimizer and ANEMemoryOptimizer offer overlapping
 * operations, and several tests pin that they accept and refuse the same requests while reporting
 * failure through different error types. An array's logical elements are reached through its
 * strides, so tests that look at raw memory have to count the padding as well. Arrays are compared
 * by pointer where sharing, rather than equal content, is the point.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <thread>

#include "Platform/DSP/Half.hpp"
#include "Platform/ML/NSError.hpp"
#include "Tessaro/ASR/ANEMemoryOptimizer.hpp"
#include "Tessaro/ASR/ANEMemoryUtils.hpp"
#include "Tessaro/ASR/ANEOptimizer.hpp"
#include "Tessaro/ASR/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Tessaro/ASR/ZeroCopyFeatureProvider.hpp"
#include "Tessaro/Diarizer/Core/DiarizerError.hpp"

namespace ane_memory_tests {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::NSError;
using platform::ml::Shape;
using namespace tessaro;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto f16 = MLMultiArrayDataType::float16;
// The element count would be 2^80, beyond 64 bits, so a size calculation has to notice the
// overflow instead of wrapping to a small number.
const Shape absurd = {std::int64_t{1} << 40, std::int64_t{1} << 40};

// Returns a copy of the NSError that body throws; other exception types pass through and fail the
// test. With no exception it records a failure and returns a dummy, since gtest's fatal FAIL()
// needs a function returning void.
template <typename Body>
NSError nsErrorOf(Body body) {
  try {
    body();
  } catch (const NSError& error) {
    return error;
  }
  ADD_FAILURE() << "no NSError";
  return NSError("", 0, "");
}

// Follows the same scheme as nsErrorOf but hands back just the error's kind; the value after
// ADD_FAILURE merely satisfies the return type.
template <typename Body>
DiarizerErrorCase diarizerErrorOf(Body body) {
  try {
    body();
  } catch (const DiarizerError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no DiarizerError";
  return DiarizerErrorCase::processingFailed;
}

}  // namespace

TEST(ANEMemoryUtilsTest, StrideRuleAndAllocationSizesFollowTheTable) {
  // With two or more dimensions the last one is rounded up to a multiple of 16, and the outer
  // strides are products of the inner sizes. The byte count is outer stride times outer size times
  // element size, rounded up to 64 and at least 64. For {4, 17} in int32, 17 pads to 32, giving 32
  // x 4 x 4 = 512.
  const struct {
    Shape shape;
    MLMultiArrayDataType type;
    Shape strides;
    std::size_t bytes;
  } table[] = {
      {{1, 3, 20}, f32, {96, 32, 1}, 384},   // 20 pads to 32: 96 x 1 x 4 bytes
      {{10}, f32, {1}, 64},                  // 40 bytes round up to 64
      {{17}, f32, {1}, 128},                 // one dimension is never padded: 68 -> 128
      {{5, 20}, f32, {32, 1}, 640},
      {{2, 3, 16}, f32, {48, 16, 1}, 384},
      {{2, 3}, f16, {16, 1}, 64},            // 2 x 16 x 2 = 64
      {{3, 1}, MLMultiArrayDataType::float64, {16, 1}, 384},
      {{4, 17}, MLMultiArrayDataType::int32, {32, 1}, 512},
      {{0, 5}, f32, {16, 1}, 64},            // nothing to hold, still one granule
  };
  for (const auto& entry : table) {
    SCOPED_TRACE(platform::ml::describe(entry.shape));
    EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(entry.shape), entry.strides);
    // Passing f16 for rows of other types shows that strides depend on the shape alone.
    EXPECT_EQ(ANEOptimizer::calculateOptimalStrides(entry.shape, f16), entry.strides);
    EXPECT_EQ(ANEMemoryUtils::allocationSize(entry.shape, entry.type), entry.bytes);
    auto array = ANEMemoryUtils::createAlignedArray(entry.shape, entry.type, true);
    EXPECT_EQ(array->strides(), entry.strides);
    EXPECT_EQ(array->shape(), entry.shape);
    EXPECT_TRUE(isANEAligned(*array));
    // The whole allocation exists and was cleared (AddressSanitizer checks the extent).
    const auto* bytes = static_cast<const unsigned char*>(array->dataPointer());
    std::size_t nonZero = 0;
    // Counting over entry.bytes rather than over the elements includes the padding and the
    // rounding at the end.
    for (std::size_t i = 0; i < entry.bytes; ++i) nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, 0u);
  }
  EXPECT_TRUE(ANEMemoryUtils::calculateOptimalStrides({}).empty());
  // An empty shape has a size but cannot be made into an array, as the allocation failure test
  // shows.
  EXPECT_EQ(ANEMemoryUtils::allocationSize({}, f32), 64u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(f16), 2);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float64), 8);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::int32), 4);
}

// The same impossible shape goes through each layer: the size function returns no value,
// ANEMemoryUtils throws ANEMemoryError, ANEOptimizer an NSError, and ANEMemoryOptimizer a
// DiarizerError.
TEST(ANEMemoryUtilsTest, AllocationFailuresAreReportedByEachLayer) {
  EXPECT_FALSE(ANEMemoryUtils::allocationSize(absurd, f32).has_value());
  try {
    ANEMemoryUtils::createAlignedArray(absurd, f32, false);
    FAIL();
  } catch (const ANEMemoryError& error) {
    EXPECT_EQ(error.kind(), ANEMemoryErrorCase::allocationFailed);
  }
  auto allocation = nsErrorOf([] { ANEOptimizer::createANEAlignedArray(absurd, f32); });
  EXPECT_EQ(allocation.domain(), "ANEOptimizer");
  EXPECT_EQ(allocation.code(), -1);
  EXPECT_STREQ(allocation.what(), "Failed to allocate ANE-aligned memory");
  // A constructor error (the empty shape) is wrapped with its own description.
  auto constructor = nsErrorOf([] { ANEOptimizer::createANEAlignedArray({}, f32); });
  EXPECT_EQ(constructor.code(), -1);
  EXPECT_EQ(std::string(constructor.what()).rfind("ANE memory allocation error: ", 0), 0u) << constructor.what();

  ANEMemoryOptimizer optimizer;
  EXPECT_EQ(diarizerErrorOf([&] { optimizer.createAlignedArray(absurd, f32); }), DiarizerErrorCase::memoryAllocationFailed);
  EXPECT_EQ(diarizerErrorOf([&] { optimizer.createAlignedArray({2, -1}, f32); }), DiarizerErrorCase::memoryAllocationFailed);
}

TEST(ANEMemoryUtilsTest, ViewsMustFitTheirSourceAndShareItsMemory) {
  auto source = ANEMemoryUtils::createAlignedArray({1024}, f32, true);
  // 768 + 256 = 1024 ends exactly at the source's last element, so this is the highest offset that
  // fits.
  auto view = ANEMemoryUtils::createZeroCopyView(source, 768, {256});
  EXPECT_EQ(view->dataPointer(), source->data<float>() + 768);
  view->setValue(255, 4.5);
  EXPECT_EQ(source->value(1023), 4.5);

  for (std::int64_t offset : {769, -1, 2000}) {
    try {
      ANEMemoryUtils::createZeroCopyView(source, offset, {256});
      FAIL() << offset;
    } catch (const ANEMemoryError& error) {
      EXPECT_EQ(error.kind(), ANEMemoryErrorCase::invalidShape);
    }
  }
  // ANEOptimizer and ANEMemoryOptimizer take the shape before the offset, the reverse of
  // ANEMemoryUtils; 769 + 256 is one element too many.
  auto outside = nsErrorOf([&] { ANEOptimizer::createZeroCopyView(source, {256}, 769); });
  EXPECT_EQ(outside.domain(), "ANEOptimizer");
  EXPECT_EQ(outside.code(), -2);
  EXPECT_STREQ(outside.what(), "View exceeds source array bounds");
  EXPECT_NO_THROW(ANEOptimizer::createZeroCopyView(source, {256}, 768));
  ANEMemoryOptimizer optimizer;
  EXPECT_EQ(diarizerErrorOf([&] { optimizer.createZeroCopyView(source, {256}, 769); }), DiarizerErrorCase::invalidArrayBounds);
  EXPECT_EQ(optimizer.createZeroCopyView(source, {16}, 0)->dataType(), f32);

  // Strided views are measured by their addressed extent: 1 + (2 - 1) x 4 + (3 - 1) x 1 = 7.
  auto small = ANEMemoryUtils::createAlignedArray({8}, f32, true);
  // Offset 1 plus the extent of 7 fills all 8 elements; offset 2 would need a ninth.
  EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(small, 1, {2, 3}, Shape{4, 1}));
  EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(small, 2, {2, 3}, Shape{4, 1}), ANEMemoryError);
  // The stride rule pads (2, 3) to rows of 16, so that view needs 19 elements.
  EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(small, 0, {2, 3}), ANEMemoryError);
  // The strides must match the shape in number, and an empty shape is refused.
  EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(small, 0, {2, 3}, Shape{1}), ANEMemoryError);
  EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(small, 0, {}, std::nullopt), ANEMemoryError);
  EXPECT_FALSE(isANEAligned(*ANEMemoryUtils::createZeroCopyView(small, 1, {4})));
}

TEST(ANEMemoryUtilsTest, AViewKeepsItsSourceAlive) {
  auto source = ANEMemoryUtils::createAlignedArray({32}, f32, true);
  source->setValue(20, 3.0);
  // Element 2 of the view is element 20 of the source. The test gives up its own reference before
  // reading, so the view has to own its source and not merely point into it.
  auto view = ANEOptimizer::createZeroCopyView(source, {4}, 18);
  source.reset();
  EXPECT_EQ(view->value(2), 3.0);  // AddressSanitizer would flag a freed source
}

TEST(ANEMemoryOptimizerTest, OptimizedCopyWritesFromTheOffsetAndPadsTheRest) {
  ANEMemoryOptimizer optimizer;
  auto fill = [](MLMultiArray& array, float value) {
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, value);
  };
  auto destination = optimizer.createAlignedArray({8}, f32);
  const std::vector<float> three = {1, 2, 3};

  fill(*destination, 9);
  // The offset leaves two elements alone, three are copied, and the final true zeroes the
  // remaining three.
  optimizer.optimizedCopy(three, *destination, 2, true);
  EXPECT_EQ(destination->floats(), (std::vector<float>{9, 9, 1, 2, 3, 0, 0, 0}));

  fill(*destination, 9);
  optimizer.optimizedCopy(std::deque<float>{1, 2, 3}, *destination, 2, true);  // element by element
  EXPECT_EQ(destination->floats(), (std::vector<float>{9, 9, 1, 2, 3, 0, 0, 0}));

  fill(*destination, 9);
  optimizer.optimizedCopy(three, *destination, 2, false);
  EXPECT_EQ(destination->floats(), (std::vector<float>{9, 9, 1, 2, 3, 9, 9, 9}));

  fill(*destination, 9);
  optimizer.optimizedCopy(std::vector<float>(20, 1), *destination, 6, true);  // only what fits
  EXPECT_EQ(destination->floats(), (std::vector<float>{9, 9, 9, 9, 9, 9, 1, 1}));

  // An offset outside 0 to 7 makes the call do nothing, zero fill included.
  for (std::int64_t offset : {-1, 8, 100}) {
    fill(*destination, 9);
    optimizer.optimizedCopy(three, *destination, offset, true);
    EXPECT_EQ(destination->floats(), std::vector<float>(8, 9)) << offset;
  }

  // A float16 destination is left untouched, and no error is raised.
  auto half = optimizer.createAlignedArray({8}, f16);
  fill(*half, 9);
  optimizer.optimizedCopy(three, *half, 2, true);
  EXPECT_EQ(half->floats(), std::vector<float>(8, 9));
}

TEST(ANEMemoryOptimizerTest, OptimizedCopyIntoPaddedRowsNeverWritesThePadding) {
  ANEMemoryOptimizer optimizer;
  auto destination = optimizer.createAlignedArray({2, 3}, f32);  // rows of 16
  float* raw = destination->data<float>();
  std::fill(raw, raw + 32, -7.0f);
  // The offset counts logical elements: 1 and 2 land in raw[1] and raw[2], then 3 and 4 in raw[16]
  // and raw[17], and the zero fill reaches raw[18]. A flat copy would have spilled into raw[3].
  optimizer.optimizedCopy(std::vector<float>{1, 2, 3, 4}, *destination, 1, true);
  EXPECT_EQ(destination->floats(), (std::vector<float>{-7, 1, 2, 3, 4, 0}));
  for (int i = 3; i < 16; ++i) EXPECT_EQ(raw[i], -7.0f) << "padding " << i;
}

TEST(ANEMemoryOptimizerTest, PooledBuffersAreReusedByKeyShapeAndType) {
  ANEMemoryOptimizer optimizer;
  auto first = optimizer.getPooledBuffer("waveform", {1, 160000}, f32);
  EXPECT_EQ(first->value(159999), 0.0);
  first->setValue(0, 5.0);
  auto again = optimizer.getPooledBuffer("waveform", {1, 160000}, f32);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->value(0), 5.0);  // handed out as it is, not cleared

  // A weak pointer observes whether the pool still holds the array; the test has to drop both of
  // its shared references first, or the array would stay alive in any case.
  std::weak_ptr<MLMultiArray> old = first;
  first.reset();
  again.reset();
  auto reshaped = optimizer.getPooledBuffer("waveform", {1, 80000}, f32);
  EXPECT_TRUE(old.expired()) << "the array of the old shape must leave the pool";
  EXPECT_EQ(optimizer.getPooledBuffer("waveform", {1, 80000}, f32), reshaped);
  EXPECT_NE(optimizer.getPooledBuffer("waveform", {1, 80000}, f16), reshaped);
  EXPECT_NE(optimizer.getPooledBuffer("mask", {1, 80000}, f16), optimizer.getPooledBuffer("waveform", {1, 80000}, f16));

  auto before = optimizer.getPooledBuffer("mask", {4}, f32);
  // Unlike getPooledBuffer, this replaces the entry even when shape and type match. Holding the
  // earlier array keeps its address in use, so the new one cannot compare equal by chance.
  optimizer.initializePooledBuffer("mask", {4}, f32);
  EXPECT_NE(optimizer.getPooledBuffer("mask", {4}, f32), before);
  EXPECT_EQ(diarizerErrorOf([&] { optimizer.initializePooledBuffer("mask", absurd, f32); }),
            DiarizerErrorCase::memoryAllocationFailed);
  // The entry must survive the failing request below, so the new array has to exist before the old
  // one is dropped.
  auto kept = optimizer.getPooledBuffer("mask", {4}, f32);
  EXPECT_EQ(diarizerErrorOf([&] { optimizer.getPooledBuffer("mask", absurd, f32); }), DiarizerErrorCase::memoryAllocationFailed);
  EXPECT_EQ(optimizer.getPooledBuffer("mask", {4}, f32), kept) << "a failure leaves the pool as it was";
  optimizer.clearBufferPool();
  EXPECT_NE(optimizer.getPooledBuffer("mask", {4}, f32), kept);
}

TEST(ANEMemoryOptimizerTest, ConcurrentCallersOfOneKeyShareOnePooledArray) {
  ANEMemoryOptimizer optimizer;
  // Sized before the threads start, so each thread writes through a reference to its own slot that
  // stays valid. Results are read after the joins, so the test needs no lock of its own. If lookup
  // and insertion were not one step inside the pool, some slots could hold different arrays.
  std::vector<std::shared_ptr<MLMultiArray>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&optimizer, &slot] { slot = optimizer.getPooledBuffer("segments", {1, 589, 3}, f32); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& array : seen) EXPECT_EQ(array, seen.front());
}

TEST(ANEOptimizerTest, Float16ConversionFollowsBothArraysStrides) {
  // (2, 3): the result's rows are 16 wide, so the second row starts 16 elements in.
  auto input = MLMultiArray::fromFloats({2, 3}, {0.1f, 1, 65520, -2, 0x1p-24f, 3});
  auto output = ANEOptimizer::convertToFloat16(*input);
  EXPECT_EQ(output->dataType(), f16);
  EXPECT_EQ(output->strides(), (Shape{16, 1}));
  EXPECT_TRUE(isANEAligned(*output));
  const std::uint16_t* bits = output->data<std::uint16_t>();
  // 65520 lies halfway between the largest half value, 65504, and the next step, and rounds to
  // infinity (0x7c00). 2^-24 is the smallest subnormal, 0x0001.
  const std::uint16_t expected[2][3] = {{0x2e66, 0x3c00, 0x7c00}, {0xc000, 0x0001, 0x4200}};
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 3; ++column) EXPECT_EQ(bits[row * 16 + column], expected[row][column]);
  }

  // A padded float32 source is read through its strides.
  std::vector<float> memory = {1, 2, -1, 3, 4, -1};
  // Rows hold two values but start 3 apart; a -1 in the result would mean the gap was read as
  // data.
  MLMultiArray padded(memory.data(), {2, 2}, f32, {3, 1});
  EXPECT_EQ(ANEOptimizer::convertToFloat16(padded)->floats(), (std::vector<float>{1, 2, 3, 4}));
  auto oneDimensional = ANEOptimizer::convertToFloat16(*MLMultiArray::fromFloats({5}, {1, 2, 3, 4, 5}));
  EXPECT_EQ(oneDimensional->floats(), (std::vector<float>{1, 2, 3, 4, 5}));

  auto wrongType = nsErrorOf([] { ANEOptimizer::convertToFloat16(MLMultiArray({2}, MLMultiArrayDataType::int32)); });
  EXPECT_EQ(wrongType.domain(), "ANEOptimizer");
  EXPECT_EQ(wrongType.code(), -3);
  EXPECT_STREQ(wrongType.what(), "Input must be float32");
}

TEST(ANEOptimizerTest, EveryModelTypeRunsOnTheNeuralEngineUnitsAndPrefetchOnlyReads) {
  for (auto type : {ANEOptimizer::ModelType::encoder, ANEOptimizer::ModelType::decoder, ANEOptimizer::ModelType::joint}) {
    EXPECT_EQ(ANEOptimizer::optimalComputeUnits(type), platform::ml::MLComputeUnits::cpuAndNeuralEngine);
  }
  auto array = MLMultiArray::fromFloats({3}, {1, 2, 3});
  prefetchToNeuralEngine(*array);
  prefetchForANE(*array);
  prefetchToNeuralEngine(MLMultiArray({0}, f32));
  EXPECT_EQ(array->floats(), (std::vector<float>{1, 2, 3}));
}

TEST(ZeroCopyProvidersTest, ChainAndBatchHandOnTheSameArrays) {
  auto encoded = MLMultiArray::make({4}, f32);
  auto extra = MLMultiArray::make({1}, f32);
  ZeroCopyFeatureProvider output({{"encoder_output", MLFeatureValue(encoded)}});
  EXPECT_EQ(output.featureNames(), (std::set<std::string>{"encoder_output"}));

  // The new provider carries just the chosen array under its new name; an unknown output name
  // gives null rather than an exception.
  auto next = ZeroCopyFeatureProvider::chain(output, "encoder_output", "encoder");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->featureNames(), (std::set<std::string>{"encoder"}));
  EXPECT_EQ(next->featureValue("encoder")->multiArrayValue(), encoded);
  EXPECT_EQ(ZeroCopyFeatureProvider::chain(output, "missing", "encoder"), nullptr);

  // The additional features also contain embedding, and the chained array wins over that entry.
  auto diarizer = ZeroCopyDiarizerFeatureProvider::chain(
      output, "encoder_output", "embedding", {{"embedding", MLFeatureValue(extra)}, {"mask", MLFeatureValue(extra)}});
  ASSERT_NE(diarizer, nullptr);
  EXPECT_EQ(diarizer->featureNames(), (std::set<std::string>{"embedding", "mask"}));
  EXPECT_EQ(diarizer->featureValue("embedding")->multiArrayValue(), encoded);
  EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(output, "missing", "embedding", {}), nullptr);

  std::vector<std::shared_ptr<MLMultiArray>> waveforms = {MLMultiArray::make({2}, f32), MLMultiArray::make({2}, f32),
                                                          MLMultiArray::make({2}, f32)};
  std::vector<std::shared_ptr<MLMultiArray>> masks = {MLMultiArray::make({1}, f32), MLMultiArray::make({1}, f32)};
  // Three waveforms and two masks give two providers: pairing stops at the shorter list, and
  // waveforms[2] is left out.
  auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
  ASSERT_EQ(batch.size(), 2u);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(batch[i]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
    EXPECT_EQ(batch[i]->featureValue("waveform")->multiArrayValue(), waveforms[i]);
    EXPECT_EQ(batch[i]->featureValue("mask")->multiArrayValue(), masks[i]);
  }
}

}  // namespace ane_memory_tests
