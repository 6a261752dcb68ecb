// What a prediction costs in memory: inputs, backed outputs and states used in place, a budget
// checked before anything is allocated, constants decoded at most once, states that belong to
// exactly one model.
#include <gtest/gtest.h>

#include <atomic>

#include "Platform/ML/Graph.hpp"
#include "Platform/ML/NSError.hpp"
#include "Platform/ML/OpRegistry.hpp"
#include "Platform/ML/Tensor.hpp"
#include "tests/Platform/ML/ModelTestSupport.hpp"

namespace runtime_memory_tests {

using namespace ml_test;
using nlohmann::json;
using platform::ml::MLModelConfiguration;
using platform::ml::MLPredictionOptions;
using platform::ml::NSError;
using platform::ml::TensorBuffer;
using platform::ml::describe;
namespace mlerror = platform::ml::mlerror;

namespace {

// "probe" copies its input and records where its input and output lay, so a test can see
// which memory the runtime handed to a kernel. It may write over its input, as a state update
// does.
struct ProbeRecord {
  std::atomic<const float*> input{nullptr};
  std::atomic<const float*> output{nullptr};
};

ProbeRecord& probe() {
  static ProbeRecord record;
  static const bool registered = [] {
    platform::ml::OpRegistry::shared().add(platform::ml::OpDefinition{
        "test_probe", 1, 1, 1, [](const std::vector<Shape>& in, const platform::ml::OpAttributes&) {
          auto plan = platform::ml::ops::single(in[0], [](const platform::ml::OpCall& call) {
            probe().input = call.inputs[0]->data();
            probe().output = call.outputs[0]->data();
            std::copy(call.inputs[0]->data(), call.inputs[0]->data() + call.inputs[0]->count(), call.outputs[0]->data());
          });
          plan.mayWriteInput0 = true;
          return plan;
        }});
    return true;
  }();
  (void)registered;
  return record;
}

class RuntimeMemoryTest : public ::testing::Test {
 protected:
  testing_support::TemporaryFolder folder_;
};

std::string errorOf(const std::function<void()>& body, std::int64_t expectedCode) {
  try {
    body();
  } catch (const NSError& error) {
    EXPECT_EQ(error.code(), expectedCode) << error.what();
    return error.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

}  // namespace

TEST_F(RuntimeMemoryTest, FlexibleStateUpdateOfAnotherShapeFailsThePredictionAndKeepsTheState) {
  // The state follows x, whose length may range from 1 to 8: only length 4 fits the state.
  ModelWriter writer;
  writer.input("x", f32, {1, 4}, {{1, 1}, {1, 8}})
      .state("s", f32, {1, 4}, "next")
      .op("identity", {"x"}, {"next"})
      .op("reduce_sum", {"s"}, {"total"})
      .output("total", f32, {1});
  auto model = writeAndLoad(writer, folder_.path());
  auto state = model->makeState();
  auto run = [&](Shape shape, std::vector<float> values) {
    return model->prediction(MLDictionaryFeatureProvider({{"x", array(shape, values)}}), *state);
  };
  run({1, 4}, {1, 2, 3, 4});
  for (const auto& [shape, values] : std::vector<std::pair<Shape, std::vector<float>>>{{{1, 2}, {9, 9}}, {{1, 8}, {9, 9, 9, 9, 9, 9, 9, 9}}}) {
    SCOPED_TRACE(describe(shape));
    const auto before = TensorBuffer::bytesAllocated();
    const auto error = errorOf([&] { run(shape, values); }, mlerror::prediction);
    EXPECT_NE(error.find("state 's' [1, 4] is updated from 'next' of shape " + describe(shape)), std::string::npos) << error;
    EXPECT_EQ(TensorBuffer::bytesAllocated(), before) << "refused before any tensor memory was taken";
    state->withMultiArray("s", [](MLMultiArray& s) { EXPECT_EQ(s.floats(), (std::vector<float>{1, 2, 3, 4})); });
  }
  EXPECT_EQ(run({1, 4}, {0, 0, 0, 0})->featureValue("total")->multiArrayValue()->value(0), 10.0);
}

TEST_F(RuntimeMemoryTest, OverlappingConstantsBeyondTheDecodeBudgetAreRefusedAtLoad) {
  // 1 MiB of weights read as 64 float16 constants that each start 2 bytes further on: decoded
  // one by one they would take 128 MiB.
  constexpr std::int64_t halves = 1 << 19;
  ModelWriter writer;
  writer.input("x", f32, {1}).op("identity", {"x"}, {"y"}).output("y", f32, {1});
  json description = writer.description();
  const std::int64_t length = halves - 64;
  for (int k = 0; k < 64; ++k) {
    description["constants"].push_back({{"name", "c" + std::to_string(k)}, {"dtype", "float16"}, {"shape", {length}},
                                        {"offset", 2 * k}, {"length", 2 * length}});
  }
  const std::vector<std::uint8_t> weights(2 * halves, 0x3c);
  const auto folder = folder_.path() / "Overlapping.mlmodelc";
  ModelWriter::writeFolder(folder, "coremldata.bin", description.dump(), weights);
  const auto before = TensorBuffer::bytesAllocated();
  const auto error = errorOf([&] { MLModel::load(folder); }, mlerror::resourceLimit);
  EXPECT_NE(error.find("would decode to more than"), std::string::npos) << error;
  EXPECT_LT(TensorBuffer::bytesAllocated() - before, std::uint64_t{4} << 20) << "no allocation storm before the refusal";

  // The same constants repeated at one extent decode once; float32 ones are read in place.
  // Each is read by an op, so each is needed (a constant that no op reads and no output hands
  // out is never decoded).
  description["constants"] = json::array();
  for (int k = 0; k < 64; ++k) {
    const std::string h = "h" + std::to_string(k), f = "f" + std::to_string(k);
    description["constants"].push_back({{"name", h}, {"dtype", "float16"}, {"shape", {halves}}, {"offset", 0}, {"length", 2 * halves}});
    description["constants"].push_back({{"name", f}, {"dtype", "float32"}, {"shape", {halves / 2 - k}}, {"offset", 4 * k}, {"length", 2 * halves - 4 * k}});
    description["ops"].push_back({{"op", "reduce_sum"}, {"inputs", {h}}, {"outputs", {h + "_sum"}}});
    description["ops"].push_back({{"op", "reduce_sum"}, {"inputs", {f}}, {"outputs", {f + "_sum"}}});
  }
  ModelWriter::writeFolder(folder, "coremldata.bin", description.dump(), weights);
  const auto start = TensorBuffer::bytesAllocated();
  std::shared_ptr<MLModel> model;
  EXPECT_NO_THROW(model = MLModel::load(folder));
  EXPECT_LE(TensorBuffer::bytesAllocated() - start, std::uint64_t{halves} * 4 + 4096);
  ASSERT_TRUE(model);
  const auto held = model->constantMemory();
  EXPECT_EQ(held.decodedBytes, std::uint64_t{halves} * 4);
  EXPECT_EQ(held.released, 0u);
  EXPECT_TRUE(held.weightsHeld);
}

TEST_F(RuntimeMemoryTest, BroadcastBeyondTheLiveBudgetFailsBeforeAllocating) {
  // [n, 1] + [1, m] makes n x m values: small at the default shapes, 16 MiB at n = m = 2048.
  ModelWriter writer;
  writer.input("a", f32, {4, 1}, {{1, 4096}, {1, 1}})
      .input("b", f32, {1, 4}, {{1, 1}, {1, 4096}})
      .op("add", {"a", "b"}, {"sum"})
      .op("reduce_max", {"sum"}, {"peak"}, {{"axes", {0, 1}}})
      .output("peak", f32, {1});
  MLModelConfiguration configuration;
  configuration.maximumLiveTensorBytes = 1 << 20;
  auto model = writeAndLoad(writer, folder_.path(), "Broadcast", configuration);
  auto run = [&](std::int64_t n) {
    std::vector<float> values(static_cast<std::size_t>(n), 1.0f);
    return predict(*model, {{"a", array({n, 1}, values)}, {"b", array({1, n}, values)}}, "peak")->value(0);
  };
  EXPECT_EQ(run(256), 2.0);  // 256 KiB of sums
  const auto before = TensorBuffer::bytesAllocated();
  const auto error = errorOf([&] { run(2048); }, mlerror::resourceLimit);
  EXPECT_NE(error.find("more than the model's 1 MiB limit"), std::string::npos) << error;
  EXPECT_EQ(TensorBuffer::bytesAllocated(), before);

  // A single tensor over its own limit, and a model too large at its default shapes.
  configuration.maximumTensorBytes = 32;
  EXPECT_NE(errorOf([&] { writeAndLoad(writer, folder_.path(), "Small", configuration); }, mlerror::resourceLimit)
                .find("32-byte tensor limit"),
            std::string::npos);
  configuration = {};
  configuration.maximumLiveTensorBytes = 64;
  errorOf([&] { writeAndLoad(writer, folder_.path(), "Tiny", configuration); }, mlerror::resourceLimit);
}

TEST_F(RuntimeMemoryTest, InputsBackedOutputsAndStatesAreUsedWhereTheyLie) {
  probe();
  // out = probe(x) into a backing; acc' = acc + x, updated in place in the state.
  ModelWriter writer;
  writer.input("x", f32, {1, 256})
      .state("acc", f32, {1, 256}, "next")
      .op("test_probe", {"x"}, {"out"})
      .op("add", {"acc", "x"}, {"next"})
      .output("out", f32, {1, 256});
  auto model = writeAndLoad(writer, folder_.path());
  auto state = model->makeState();
  const float* stateMemory = nullptr;
  state->withMultiArray("acc", [&](MLMultiArray& acc) { stateMemory = acc.data<float>(); });
  auto x = MLMultiArray::make({1, 256}, f32);
  for (std::int64_t i = 0; i < 256; ++i) x->setValue(i, static_cast<double>(i));
  MLPredictionOptions options;
  options.outputBackings["out"] = MLMultiArray::make({1, 256}, f32);
  const MLDictionaryFeatureProvider input({{"x", x}});

  auto result = model->prediction(input, *state, options);
  EXPECT_EQ(result->featureValue("out")->multiArrayValue(), options.outputBackings["out"]);
  EXPECT_EQ(probe().input.load(), x->data<float>()) << "the input was copied";
  EXPECT_EQ(probe().output.load(), options.outputBackings["out"]->data<float>()) << "the output was computed elsewhere";

  // A thousand more predictions allocate no tensor memory: nothing is copied in or out.
  const auto before = TensorBuffer::bytesAllocated();
  for (int i = 0; i < 1000; ++i) model->prediction(input, *state, options);
  EXPECT_EQ(TensorBuffer::bytesAllocated(), before);
  state->withMultiArray("acc", [&](MLMultiArray& acc) {
    EXPECT_EQ(acc.data<float>(), stateMemory);
    EXPECT_EQ(acc.value(255), 1001.0 * 255);
  });
  EXPECT_EQ(options.outputBackings["out"]->value(7), 7.0);
}

TEST_F(RuntimeMemoryTest, AnOutputBackingThatIsAlsoAnInputIsWrittenOnlyAfterTheInputIsRead) {
  probe();
  // out = probe(x) then x again in the sum: computing out straight into x would change the sum.
  ModelWriter writer;
  writer.input("x", f32, {4})
      .op("test_probe", {"x"}, {"out"})
      .op("add", {"out", "x"}, {"twice"})
      .output("out", f32, {4})
      .output("twice", f32, {4});
  auto model = writeAndLoad(writer, folder_.path());
  auto x = array({4}, {1, 2, 3, 4});
  MLPredictionOptions options;
  options.outputBackings["out"] = x;
  auto result = model->prediction(MLDictionaryFeatureProvider({{"x", x}}), options);
  EXPECT_EQ(result->featureValue("twice")->multiArrayValue()->floats(), (std::vector<float>{2, 4, 6, 8}));
  EXPECT_EQ(x->floats(), (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(RuntimeMemoryTest, StatesThatTradeValuesKeepBothValues) {
  ModelWriter writer;
  writer.input("x", f32, {2})
      .state("a", f32, {2}, "b")
      .state("b", f32, {2}, "sum")
      .op("add", {"a", "x"}, {"sum"})
      .output("sum", f32, {2});
  auto model = writeAndLoad(writer, folder_.path());
  auto state = model->makeState();
  const MLDictionaryFeatureProvider input({{"x", array({2}, {1, 2})}});
  // a' = b, b' = a + x; for x = 1: (0, 0) -> (0, 1) -> (1, 1) -> (1, 2) -> (2, 2).
  for (int i = 0; i < 4; ++i) model->prediction(input, *state);
  state->withMultiArray("a", [](MLMultiArray& a) { EXPECT_EQ(a.floats(), (std::vector<float>{2, 4})); });
  state->withMultiArray("b", [](MLMultiArray& b) { EXPECT_EQ(b.floats(), (std::vector<float>{2, 4})); });
}

TEST_F(RuntimeMemoryTest, AStateIsRefusedByEveryModelButItsOwnEvenAtTheSameAddress) {
  ModelWriter writer;
  writer.input("x", f32, {1}).state("s", f32, {1}, "y").op("add", {"s", "x"}, {"y"}).output("y", f32, {1});
  const auto folder = writer.writeCompiled(folder_.path(), "Stateful");
  auto model = MLModel::load(folder);
  const auto* address = model.get();
  auto state = model->makeState();
  model.reset();
  const MLDictionaryFeatureProvider input({{"x", array({1}, {1})}});
  bool sameAddressSeen = false;
  for (int i = 0; i < 20; ++i) {
    auto next = MLMultiArray::make({1}, f32);  // allocations in between, as a program makes them
    auto other = MLModel::load(folder);
    sameAddressSeen = sameAddressSeen || other.get() == address;
    errorOf([&] { other->prediction(input, *state); }, mlerror::featureType);
  }
  if (!sameAddressSeen) GTEST_LOG_(INFO) << "no model reused the freed address; the refusal held anyway";
}

TEST_F(RuntimeMemoryTest, AnOutputComputedInPlaceOverAnEarlierTensorIsWrittenWhateverTheOutputOrder) {
  // y = identity(y0) may overwrite y0 and be computed straight into its array; another output
  // placed in its own array, declared before or after y, must not send y back to y0's memory.
  for (const bool yFirst : {true, false}) {
    SCOPED_TRACE(yFirst ? "y declared first" : "y declared last");
    ModelWriter writer;
    writer.input("c", f32, {1, 4, 3})
        .input("big", f32, {1, 64, 64})
        .constant("k", f32, {1, 4, 3}, std::vector<float>(12, 1.0f))
        .op("add", {"k", "c"}, {"y0"})
        .op("identity", {"big"}, {"bigOut"})
        .op("identity", {"y0"}, {"y"});
    if (yFirst) writer.output("y", f32, {1, 4, 3});
    writer.output("bigOut", f32, {1, 64, 64});
    if (!yFirst) writer.output("y", f32, {1, 4, 3});
    const auto model = writeAndLoad(writer, folder_.path() / (yFirst ? "first" : "last"));
    std::vector<float> c(12), big(64 * 64), expected(12);
    for (std::size_t i = 0; i < c.size(); ++i) {
      c[i] = static_cast<float>(i);
      expected[i] = c[i] + 1.0f;
    }
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i) * 0.5f;
    const auto result =
        model->prediction(MLDictionaryFeatureProvider({{"c", array({1, 4, 3}, c)}, {"big", array({1, 64, 64}, big)}}));
    expectValues(result->featureValue("y")->multiArrayValue()->floats(), expected);
    expectValues(result->featureValue("bigOut")->multiArrayValue()->floats(), big);
  }
}

}  // namespace runtime_memory_tests
