/*
 * Checks the array cache through its public calls: prewarm fills a stock for each pair of shape
 * and data type, getArray takes from that stock or allocates, and stockCount shows what is left.
 * Tests that look for repeated arrays keep what they were handed alive and compare addresses.
 * Failures take two routes, a log line from prewarm and a thrown NSError from getArray. The last
 * tests add threads, to show that takers get separate arrays and that log listeners can read the
 * cache during a prewarm.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "Platform/ML/MLDictionaryFeatureProvider.hpp"
#include "Platform/ML/ModelWriter.hpp"
#include "Platform/ML/NSError.hpp"
#include "Platform/Runtime/SystemLog.hpp"
#include "Tessaro/ASR/ANEMemoryUtils.hpp"
#include "Tessaro/ASR/MLArrayCache.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace ml_array_cache_tests {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::NSError;
using platform::ml::Shape;
using tessaro::MLArrayCache;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;

// The shapes {1, 1} to {1, count} differ in one dimension only, so each is a separate key, and
// they stay small enough to allocate by the hundred. A count of zero gives an empty list.
std::vector<std::pair<Shape, MLMultiArrayDataType>> distinctShapes(int count) {
  std::vector<std::pair<Shape, MLMultiArrayDataType>> shapes;
  for (int i = 1; i <= count; ++i) shapes.push_back({{1, i}, f32});
  return shapes;
}

}  // namespace

TEST(MLArrayCacheTest, PrewarmStocksFewerArraysPerShapeAsShapesGrow) {
  // The counts fit min(5, 100 / shapes) in whole numbers: 3 shapes would get 33 each and are held
  // to 5, 30 get 3, 100 get 1, and 101 get none, since one each would exceed the capacity.
  const struct {
    int shapes;
    std::size_t perShape;
  } table[] = {{1, 5}, {3, 5}, {30, 3}, {100, 1}, {101, 0}};
  for (const auto& entry : table) {
    // A new cache for each row, because the shapes repeat between rows and old stock would blur
    // the counts.
    MLArrayCache cache(100);
    const auto shapes = distinctShapes(entry.shapes);
    cache.prewarm(shapes);
    for (const auto& [shape, type] : shapes) EXPECT_EQ(cache.stockCount(shape, type), entry.perShape) << entry.shapes;
  }
}

TEST(MLArrayCacheTest, GetArrayTakesFromTheStockThenAllocates) {
  MLArrayCache cache(100);
  const Shape shape = {1, 240000};
  cache.prewarm({{shape, f32}});
  // Every array handed out stays alive, so that a second hand-out of one array shows as a
  // repeated address (a freed array's address may come back from the allocator).
  std::vector<std::shared_ptr<MLMultiArray>> handedOut;
  std::set<MLMultiArray*> seen;
  // Five takes empty the stock and the sixth has to allocate. All six must meet the same shape,
  // stride and alignment checks, so a caller can't tell the two sources apart.
  for (std::size_t taken = 1; taken <= 6; ++taken) {
    auto array = handedOut.emplace_back(cache.getArray(shape, f32));
    EXPECT_EQ(array->shape(), shape);
    EXPECT_EQ(array->strides(), tessaro::ANEMemoryUtils::calculateOptimalStrides(shape));
    EXPECT_TRUE(tessaro::isANEAligned(*array));
    EXPECT_TRUE(seen.insert(array.get()).second) << "an array was handed out twice";
    // The first take leaves 4 and the fifth leaves 0. The sixth also leaves 0: an array allocated
    // on demand goes to the caller and is not counted as stock.
    EXPECT_EQ(cache.stockCount(shape, f32), taken < 5 ? 5 - taken : 0);
  }
  // Another data type is another key; its arrays never come from the float32 stock.
  cache.prewarm({{shape, f32}});
  auto half = cache.getArray(shape, MLMultiArrayDataType::float16);
  EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
  // The six takes had emptied this stock, so 5 shows both that the second prewarm refilled it and
  // that the float16 request took nothing from it.
  EXPECT_EQ(cache.stockCount(shape, f32), 5u);
  EXPECT_EQ(cache.stockCount(shape, MLMultiArrayDataType::float16), 0u);
}

TEST(MLArrayCacheTest, PrewarmLogsItsWorkAndSkipsShapesThatCannotBeAllocated) {
  testing_support::SystemLogCapture log;
  MLArrayCache cache(100);
  cache.prewarm({});
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Pre-warming cache with 0 shapes"));

  // 2^40 times 2^40 is 2^80 elements, more than a 64-bit count can hold, so the allocation fails
  // on every machine.
  const Shape absurd = {std::int64_t{1} << 40, std::int64_t{1} << 40};
  // The impossible shape stands between two good ones, so stock for {3} shows that prewarm carries
  // on after a failure.
  cache.prewarm({{{2, 2}, f32}, {absurd, f32}, {{3}, f32}});
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Pre-warming cache with 3 shapes"));
  EXPECT_TRUE(log.contains(platform::LogLevel::error,
                           "Failed to pre-warm shape [1099511627776, 1099511627776]: Failed to allocate ANE-aligned memory"));
  EXPECT_EQ(cache.stockCount({2, 2}, f32), 5u);
  EXPECT_EQ(cache.stockCount({3}, f32), 5u);
  EXPECT_EQ(cache.stockCount(absurd, f32), 0u);
  // The same failure that prewarm logs and skips reaches the caller of getArray as an error, since
  // there is no array to return.
  try {
    cache.getArray(absurd, f32);
    FAIL() << "an absurd array was allocated";
  } catch (const NSError& error) {
    EXPECT_EQ(error.domain(), "ANEOptimizer");
    EXPECT_EQ(error.code(), -1);
  }
}

TEST(MLArrayCacheTest, SharedCacheIsOneInstanceOfCapacityOneHundred) {
  EXPECT_EQ(&tessaro::sharedMLArrayCache(), &tessaro::sharedMLArrayCache());
  EXPECT_EQ(tessaro::sharedMLArrayCache().maxCacheSize(), 100);
}

TEST(MLArrayCacheTest, CompatPredictionReturnsTheModelsResultAndPassesItsErrors) {
  testing_support::TemporaryFolder folder;
  platform::ml::ModelWriter writer;
  writer.input("x", f32, {2}).op("neg", {"x"}, {"y"}).output("y", f32, {2});
  auto model = platform::ml::MLModel::load(writer.writeCompiled(folder.path(), "Negate"));
  auto backing = MLMultiArray::make({2}, f32);
  platform::ml::MLPredictionOptions options;
  options.outputBackings["y"] = backing;
  auto result = tessaro::compatPrediction(
      *model, platform::ml::MLDictionaryFeatureProvider({{"x", MLMultiArray::fromFloats({2}, {1, -2})}}), options);
  // Compares pointers, not contents: the result must hold the very array given as backing. The
  // next check shows that the model wrote its output there, {1, -2} negated to {-1, 2}.
  EXPECT_EQ(result->featureValue("y")->multiArrayValue(), backing);
  EXPECT_EQ(backing->floats(), (std::vector<float>{-1, 2}));
  // No value is given for the input "x", so the model's own error has to come through the wrapper.
  EXPECT_THROW(tessaro::compatPrediction(*model, platform::ml::MLDictionaryFeatureProvider(
                                                     std::map<std::string, std::shared_ptr<MLMultiArray>>{}),
                                         {}),
               NSError);
}

TEST(MLArrayCacheTest, ConcurrentTakersNeverShareAnArray) {
  MLArrayCache cache(100);
  cache.prewarm({{{4, 4}, f32}});
  // Sized before the threads start, so the references they hold stay valid, and each thread
  // appends to its own inner vector without a lock.
  std::vector<std::vector<std::shared_ptr<MLMultiArray>>> taken(4);
  std::vector<std::thread> threads;
  for (auto& mine : taken) {
    threads.emplace_back([&cache, &mine] {
      for (int i = 0; i < 10; ++i) mine.push_back(cache.getArray({4, 4}, f32));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<MLMultiArray*> distinct;
  for (const auto& mine : taken) {
    for (const auto& array : mine) distinct.insert(array.get());
  }
  // Four threads with ten takes each make 40 arrays: 5 from the stock and 35 allocated. One array
  // given to two threads would lower the count.
  EXPECT_EQ(distinct.size(), 40u);
  EXPECT_EQ(cache.stockCount({4, 4}, f32), 0u);
}

// Logging calls whatever listens to the log; a listener that reads the cache from another
// thread must not wait for the prewarm that is logging (nothing is logged under the lock).
TEST(MLArrayCacheTest, ConcurrentReadersAreNotHeldUpByPrewarmLogging) {
  MLArrayCache cache(100);
  cache.prewarm({{{2}, f32}});
  // The readers are joined after the prewarm, not in the listener. If the cache logged under its
  // lock, a join there would wait forever, while the timed wait below records false and lets the
  // test fail.
  std::vector<std::thread> readers;
  std::vector<bool> readWhileLogging;
  // Installed after the first prewarm, so that its log line is not among the two results expected
  // below.
  platform::SystemLog::setCapture([&](const platform::SystemLogEntry& entry) {
    if (entry.category != "MLArrayCache") return;
    std::packaged_task<std::size_t()> read([&cache] { return cache.stockCount({2}, f32); });
    auto result = read.get_future();
    readers.emplace_back(std::move(read));
    readWhileLogging.push_back(result.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
  });
  cache.prewarm({{{2}, f32}, {Shape{std::int64_t{1} << 40, std::int64_t{1} << 40}, f32}});
  // The listener refers to local variables of this test, so it is removed before they go away.
  platform::SystemLog::setCapture(nullptr);
  for (auto& reader : readers) reader.join();
  // One result for the opening line of the prewarm and one for the shape that failed.
  EXPECT_EQ(readWhileLogging, (std::vector<bool>{true, true}));
  // The stock was full before the second prewarm and is still 5, so prewarm tops a stock up
  // instead of adding five more.
  EXPECT_EQ(cache.stockCount({2}, f32), 5u);
}

}  // namespace ml_array_cache_tests
