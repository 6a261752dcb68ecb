// A model holds its weights once: products whose weights are laid out at load read them only
// through that layout, one row or many, and the constants' own memory (decoded copies, pages of
// the weights file, a copy made from memory) goes once no other reader needs it. Results are
// checked against sums written out here in double precision.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Platform/ML/Graph.hpp"
#include "Platform/ML/OpRegistry.hpp"
#include "Platform/ML/Tensor.hpp"
#include "tests/Platform/ML/LstmRecurrence.hpp"
#include "tests/Platform/ML/ModelTestSupport.hpp"
#include "tests/support/OneDnnPathTest.hpp"
#include "tests/support/RandomValues.hpp"

namespace weight_release_tests {

using namespace ml_test;
using WeightReleaseTest = testing_support::OneDnnPathTest;
using platform::ml::ConstantMemory;
using platform::ml::MLMultiArrayDataType;
using testing_support::uniformRandomValues;

constexpr auto f16 = MLMultiArrayDataType::float16;
constexpr std::int64_t maxRows = 8;  // x's first dimension ranges over 1..maxRows

namespace {

// Values float16 holds exactly (multiples of 1/256 in [-1, 1]), so that a float16 constant and
// the sums written out here multiply the same numbers.
std::vector<float> weights(std::size_t count, unsigned seed) {
  auto values = uniformRandomValues(count, 1.0f, seed);
  for (float& value : values) value = std::round(value * 256.0f) / 256.0f;
  return values;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Expects `actual` to equal `expected` within float32 rounding of sums whose terms' magnitudes
// add up to at most `magnitude` over `terms` terms (the error bound of a float32 sum), plus one
// part in 10^6 for what functions after the sum (SiLU, sigmoid, tanh) round.
void expectSums(const std::vector<float>& actual, const std::vector<double>& expected, double magnitude, std::size_t terms) {
  ASSERT_EQ(actual.size(), expected.size());
  const double tolerance = 2.0 * static_cast<double>(terms) * std::numeric_limits<float>::epsilon() * magnitude + 1e-6;
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

ConstantMemory held(const MLModel& model) { return model.constantMemory(); }

// ---- matmul ----------------------------------------------------------------------------------

struct ProductCase {
  const char* name;
  MLMultiArrayDataType stored;  // of the weights and bias
  bool transposed;              // W stored [N, K]
  bool biased;
  bool silu;                    // a silu after the product (folded into it)
};

constexpr std::int64_t k = 24, n = 20;

struct Product {
  std::vector<float> w = weights(k * n, 3), bias = weights(n, 4);

  ModelWriter model(const ProductCase& c) const {
    ModelWriter writer;
    writer.input("x", f32, {4, k}, {{1, maxRows}, {k, k}});
    writer.constant("w", c.stored, c.transposed ? Shape{n, k} : Shape{k, n}, w);
    std::vector<std::string> operands{"x", "w"};
    if (c.biased) {
      writer.constant("bias", c.stored, {n}, bias);
      operands.push_back("bias");
    }
    writer.op("matmul", operands, {"product"}, {{"transpose_b", c.transposed}});
    if (c.silu) writer.op("silu", {"product"}, {"y"});
    else writer.op("identity", {"product"}, {"y"});
    return writer.output("y", f32, {4, n}, {{1, maxRows}, {n, n}});
  }

  // y = x W (+ bias), through SiLU, summed in double; `magnitude` gets the largest sum of |terms|.
  std::vector<double> expected(const ProductCase& c, const std::vector<float>& x, std::int64_t rows, double& magnitude) const {
    std::vector<double> y(static_cast<std::size_t>(rows * n));
    magnitude = 0.0;
    for (std::int64_t t = 0; t < rows; ++t) {
      for (std::int64_t j = 0; j < n; ++j) {
        double sum = c.biased ? bias[static_cast<std::size_t>(j)] : 0.0;
        double size = std::fabs(sum);
        for (std::int64_t i = 0; i < k; ++i) {
          const double weight = w[static_cast<std::size_t>(c.transposed ? j * k + i : i * n + j)];
          sum += x[static_cast<std::size_t>(t * k + i)] * weight;
          size += std::fabs(x[static_cast<std::size_t>(t * k + i)] * weight);
        }
        magnitude = std::max(magnitude, size);
        y[static_cast<std::size_t>(t * n + j)] = c.silu ? sum * sigmoid(sum) : sum;
      }
    }
    return y;
  }

  // Expects `model`'s y for `rows` rows of x (random, from `seed`) to be the sums written out;
  // returns that x.
  std::vector<float> expectPrediction(const MLModel& model, const ProductCase& c, std::int64_t rows, unsigned seed) const {
    SCOPED_TRACE(testing::Message() << rows << " rows");
    const auto x = uniformRandomValues(static_cast<std::size_t>(rows * k), 1.0f, seed);
    double magnitude = 0.0;
    const auto y = expected(c, x, rows, magnitude);
    expectSums(predict(model, {{"x", array({rows, k}, x)}}, "y")->floats(), y, magnitude, k + 1);
    return x;
  }
};

// ---- lstm ------------------------------------------------------------------------------------

constexpr std::int64_t inputs = 12, hidden = 5;

LstmRecurrence recurrence() {
  return {inputs, hidden, weights(4 * hidden * inputs, 5), weights(4 * hidden * hidden, 6), weights(4 * hidden, 7)};
}

// ---- an op that says where its weights were bound --------------------------------------------

// "test_stand_in" (x, w) copies w's values, as laid out at load, to its output; with attribute
// "stands_in" its preparation stands in for w. Its kernel records the memory the run bound to w.
std::atomic<const float*> boundWeights{nullptr};

struct CopiedWeights : platform::ml::OpPreparation {
  std::vector<float> values;
  bool standsIn = false;
  std::vector<std::size_t> standsInFor() const override { return standsIn ? std::vector<std::size_t>{1} : std::vector<std::size_t>{}; }
};

void registerStandInOp() {
  static const bool registered = [] {
    using namespace platform::ml;
    OpDefinition definition{"test_stand_in", 2, 2, 1, [](const std::vector<Shape>& in, const OpAttributes& attributes) {
                              const auto* copied = dynamic_cast<const CopiedWeights*>(attributes.prepared());
                              if (!copied) throw OpError("test_stand_in: w must be a constant");
                              return ops::single(in[1], [copied](const OpCall& call) {
                                boundWeights = call.inputs[1]->data();
                                std::copy(copied->values.begin(), copied->values.end(), call.outputs[0]->data());
                              });
                            }};
    definition.prepare = [](const std::vector<Shape>& in, const std::vector<const float*>& constants, const OpAttributes& attributes) {
      auto copied = std::make_shared<CopiedWeights>();
      copied->values.assign(constants[1], constants[1] + elementCount(in[1]));
      copied->standsIn = attributes.flag("stands_in", false);
      return std::shared_ptr<const OpPreparation>(copied);
    };
    OpRegistry::shared().add(std::move(definition));
    return true;
  }();
  (void)registered;
}

}  // namespace

TEST_F(WeightReleaseTest, LaidOutProductsGiveTheWrittenOutSumsAtOneRowAndMany) {
  const ProductCase cases[] = {
      {"float32 weights and bias", f32, false, true, false},
      {"float16 weights and bias", f16, false, true, false},
      {"float32 transposed weights, no bias", f32, true, false, false},
      {"float16 transposed weights, through silu", f16, true, true, true},
  };
  const Product product;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TemporaryFolder folder;
    const auto model = writeAndLoad(product.model(c), folder.path());
    // The laid-out copy stands in for the weights and the bias: nothing else is held for them.
    const auto memory = held(*model);
    EXPECT_EQ(memory.released, c.biased ? 2u : 1u);
    EXPECT_EQ(memory.viewedBytes, 0u);
    EXPECT_EQ(memory.decodedBytes, 0u);
    EXPECT_FALSE(memory.weightsHeld);
    for (const std::int64_t rows : {std::int64_t{1}, std::int64_t{5}}) product.expectPrediction(*model, c, rows, 9);
  }
}

TEST_F(WeightReleaseTest, LstmWithLaidOutInputWeightsGivesTheWrittenOutRecurrenceAtOneFrameAndMany) {
  const LstmRecurrence lstm = recurrence();
  for (const auto stored : {f32, f16}) {
    SCOPED_TRACE(stored == f32 ? "float32" : "float16");
    testing_support::TemporaryFolder folder;
    const auto model = writeAndLoad(lstm.model(stored, 4, maxRows), folder.path());
    // W and the bias go; R, read by the recurrent product, keeps its form.
    const auto memory = held(*model);
    const std::uint64_t recurrentBytes = 4 * hidden * hidden * sizeof(float);
    EXPECT_EQ(memory.released, 2u);
    EXPECT_EQ(memory.viewedBytes, stored == f32 ? recurrentBytes : 0u);
    EXPECT_EQ(memory.decodedBytes, stored == f16 ? recurrentBytes : 0u);
    EXPECT_EQ(memory.weightsHeld, stored == f32);
    for (const std::int64_t steps : {std::int64_t{1}, std::int64_t{6}}) {
      SCOPED_TRACE(testing::Message() << steps << " frames");
      const auto x = uniformRandomValues(static_cast<std::size_t>(steps * inputs), 1.0f, 10);
      const auto expected = lstm.expected(x, steps).h;
      // Each gate sums about inputs + hidden + 1 terms of size at most 1, through sigmoid and tanh
      // (slopes at most 1) and a recurrence that carries rounding from frame to frame.
      expectSums(predict(*model, {{"x", array({steps, 1, inputs}, x)}}, "y")->floats(), expected,
                 static_cast<double>(steps) * (inputs + hidden + 1), inputs + hidden + 1);
    }
  }
}

// A constant that another op reads too keeps its own form beside the laid-out copy, and both
// readers keep giving the right values; likewise a constant that is a model output.
TEST_F(WeightReleaseTest, WeightsReadElsewhereOrReturnedKeepTheirForm) {
  struct SharedCase {
    const char* name;
    MLMultiArrayDataType stored;
    const char* other;  // "gather" (an embedding shared with the projection), "add", "output"
  };
  const SharedCase cases[] = {
      {"float32, gathered", f32, "gather"}, {"float16, gathered", f16, "gather"}, {"float32, added", f32, "add"},
      {"float16, added", f16, "add"},       {"float32, returned", f32, "output"}, {"float16, returned", f16, "output"},
  };
  const Product product;
  const ProductCase plain{"", f32, false, false, false};
  const auto z = uniformRandomValues(static_cast<std::size_t>(k * n), 1.0f, 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelWriter writer;
    writer.input("x", f32, {4, k}, {{1, maxRows}, {k, k}})
        .constant("w", c.stored, {k, n}, product.w)
        .op("matmul", {"x", "w"}, {"y"})
        .output("y", f32, {4, n}, {{1, maxRows}, {n, n}});
    const std::string other = c.other;
    if (other == "gather") {
      writer.constant("rows", f32, {2}, {3, 0}).op("gather", {"w", "rows"}, {"seen"}).output("seen", f32, {2, n});
    } else if (other == "add") {
      writer.input("z", f32, {k, n}).op("add", {"w", "z"}, {"seen"}).output("seen", f32, {k, n});
    } else {
      writer.output("w", f32, {k, n});
    }
    testing_support::TemporaryFolder folder;
    const auto model = writeAndLoad(writer, folder.path());
    const auto memory = held(*model);
    const std::uint64_t weightBytes = k * n * sizeof(float);
    const std::uint64_t rowBytes = other == "gather" ? 2 * sizeof(float) : 0;  // the gather's indices, read in place
    EXPECT_EQ(memory.released, 0u);
    EXPECT_EQ(memory.viewedBytes, (c.stored == f32 ? weightBytes : 0u) + rowBytes);
    EXPECT_EQ(memory.decodedBytes, c.stored == f16 ? weightBytes : 0u);

    std::vector<float> seen;
    if (other == "gather") {
      seen.assign(product.w.begin() + 3 * n, product.w.begin() + 4 * n);
      seen.insert(seen.end(), product.w.begin(), product.w.begin() + n);
    } else if (other == "add") {
      for (std::size_t i = 0; i < z.size(); ++i) seen.push_back(product.w[i] + z[i]);
    } else {
      seen = product.w;
    }
    for (const std::int64_t rows : {std::int64_t{1}, std::int64_t{3}}) {
      SCOPED_TRACE(testing::Message() << rows << " rows");
      const auto x = uniformRandomValues(static_cast<std::size_t>(rows * k), 1.0f, 12);
      std::map<std::string, std::shared_ptr<MLMultiArray>> features{{"x", array({rows, k}, x)}};
      if (other == "add") features["z"] = array({k, n}, z);
      const auto result = model->prediction(MLDictionaryFeatureProvider(features));
      double magnitude = 0.0;
      const auto expected = product.expected(plain, x, rows, magnitude);
      expectSums(result->featureValue("y")->multiArrayValue()->floats(), expected, magnitude, k);
      EXPECT_EQ(result->featureValue(other == "output" ? "w" : "seen")->multiArrayValue()->floats(), seen);
    }
  }
}

// A model built from bytes in memory holds a copy of them: it goes when no constant reads it in
// place, and stays (its pages untouched) when one does.
TEST_F(WeightReleaseTest, ModelFromMemoryLetsItsCopyGoOnlyWhenNothingReadsIt) {
  const Product product;
  const ProductCase c{"", f32, false, true, false};
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "weights also gathered" : "weights only multiplied");
    ModelWriter writer = product.model(c);
    if (shared) writer.constant("rows", f32, {1}, {2}).op("gather", {"w", "rows"}, {"seen"}).output("seen", f32, {1, n});
    const auto model = MLModel::fromBytes(writer.description().dump(), writer.weights());
    const auto memory = held(*model);
    EXPECT_EQ(memory.weightsHeld, shared);
    EXPECT_EQ(memory.released, shared ? 1u : 2u);  // the bias goes either way
    for (const std::int64_t rows : {std::int64_t{1}, std::int64_t{4}}) {
      const auto x = product.expectPrediction(*model, c, rows, 13);
      if (shared) {
        EXPECT_EQ(predict(*model, {{"x", array({rows, k}, x)}}, "seen")->floats(),
                  std::vector<float>(product.w.begin() + 2 * n, product.w.begin() + 3 * n));
      }
    }
  }
}

// A constant released at load is bound to no memory in a run: an op whose preparation stands in
// for it is handed null, and one that does not is handed the constant's values.
TEST_F(WeightReleaseTest, ReleasedConstantIsBoundToNoMemory) {
  registerStandInOp();
  struct BindingCase {
    const char* name;
    bool standsIn;
    bool alsoAdded;  // an add reads the constant too
    bool released;
  };
  const BindingCase cases[] = {
      {"stood in for", true, false, true},
      {"not stood in for", false, false, false},
      {"stood in for, but also added", true, true, false},
  };
  const std::vector<float> w{1.5f, -2.0f, 0.25f};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto stored : {f32, f16}) {
      ModelWriter writer;
      writer.input("x", f32, {1})
          .constant("w", stored, {3}, w)
          .op("test_stand_in", {"x", "w"}, {"y"}, {{"stands_in", c.standsIn}})
          .output("y", f32, {3});
      if (c.alsoAdded) writer.op("add", {"w", "y"}, {"twice"}).output("twice", f32, {3});
      testing_support::TemporaryFolder folder;
      const auto model = writeAndLoad(writer, folder.path());
      EXPECT_EQ(held(*model).released, c.released ? 1u : 0u);
      boundWeights = nullptr;
      const auto result = model->prediction(MLDictionaryFeatureProvider({{"x", array({1}, {0.0f})}}));
      EXPECT_EQ(result->featureValue("y")->multiArrayValue()->floats(), w);
      EXPECT_EQ(boundWeights.load() == nullptr, c.released);
      if (c.alsoAdded) {
        EXPECT_EQ(result->featureValue("twice")->multiArrayValue()->floats(), (std::vector<float>{3.0f, -4.0f, 0.5f}));
      }
    }
  }
}

}  // namespace weight_release_tests
