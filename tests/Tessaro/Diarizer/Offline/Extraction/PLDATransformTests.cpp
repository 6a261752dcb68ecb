/*
 * Checks how PLDATransform turns 256-value embeddings into 128-value rho vectors, using small
 * models that copy, alter or break the output. Rows are validated first, then a warm-up runs, and
 * predictions follow in slices of up to 32 rows. Tests observe the warm-up by marking its pooled
 * input buffer and looking at whether the mark was zeroed. The last test covers the cosine score
 * of two rho vectors.
 */
#include <gtest/gtest.h>

#include "Platform/Runtime/CancellationError.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "tests/support/OfflineDiarizerModelBuilder.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace plda_transform_tests {

using tessaro::OfflineDiarizationError;
using tessaro::PLDATransform;
using Builder = testing_support::OfflineDiarizerModelBuilder;
using Variant = Builder::PldaRho;

namespace {

// Embedding i: value i + k / 1000 in dimension k.
std::vector<std::vector<float>> embeddings(std::size_t count, std::size_t dimensions = 256) {
  std::vector<std::vector<float>> rows(count, std::vector<float>(dimensions));
  for (std::size_t i = 0; i < count; ++i) {
    // Row and column both show in the value, so a mixed-up row or a shifted column changes the
    // result.
    for (std::size_t k = 0; k < dimensions; ++k) rows[i][k] = static_cast<float>(i) + static_cast<float>(k) / 1000.0f;
  }
  return rows;
}

class PLDATransformTest : public ::testing::Test {
 protected:
  PLDATransform transform(Variant variant = Variant::standard) {
    return PLDATransform(Builder::load(Builder::pldaRho(variant), folder_.path(), "PldaRho" + std::to_string(int(variant))),
                         {0.5, 1.5});
  }

  // Marks the pooled warm-up input, so a later warm-up shows by zeroing it.
  static std::shared_ptr<platform::ml::MLMultiArray> markWarmupInput(const PLDATransform& plda) {
    // The key, shape and type must match those of the warm-up itself, or the pool would hand out
    // another buffer. The mark would then survive every warm-up, and the tests expecting 7.0 would
    // pass without proving anything.
    auto input = plda.memoryOptimizer()->getPooledBuffer("offline_plda_warmup_embedding_256", {1, 256},
                                                         platform::ml::MLMultiArrayDataType::float32);
    input->setValue(0, 7.0);
    return input;
  }

  // Gives the error text, or a marker if the transform succeeds. Other exception types pass
  // through and fail the test.
  std::string failure(const PLDATransform& plda, const std::vector<std::vector<float>>& rows) {
    try {
      plda.transform(rows);
    } catch (const OfflineDiarizationError& error) {
      return error.what();
    }
    return "(no error)";
  }

  testing_support::TemporaryFolder folder_;
  testing_support::SystemLogCapture log_;
};

}  // namespace

TEST_F(PLDATransformTest, ThirtyThreeRowsAreTwoPredictionsAfterOneWarmUp) {
  const auto plda = transform(Variant::plusBatchSize);
  const auto warmupInput = markWarmupInput(plda);
  const auto rows = embeddings(33);
  const auto rho = plda.transform(rows);
  ASSERT_EQ(rho.size(), 33u);
  EXPECT_EQ(warmupInput->value(0), 0.0);  // the warm-up zeroed its input
  for (std::size_t i = 0; i < rho.size(); ++i) {
    ASSERT_EQ(rho[i].size(), 128u);
    // 33 rows split into slices of 32 and 1, so rows 0-31 gain 32 and row 32 gains 1. The sum is
    // formed in float before widening, to round as the model does.
    const double batch = i < 32 ? 32 : 1;  // the model adds its batch size
    EXPECT_EQ(rho[i][0], static_cast<double>(rows[i][0] + static_cast<float>(batch))) << i;
    EXPECT_EQ(rho[i][127], static_cast<double>(rows[i][127] + static_cast<float>(batch))) << i;
  }
  EXPECT_EQ(plda.phiParameters(), (std::vector<double>{0.5, 1.5}));
}

TEST_F(PLDATransformTest, EmptyInputPredictsNothing) {
  const auto plda = transform();
  const auto warmupInput = markWarmupInput(plda);
  // The type is spelled out to select the overload for many rows instead of the one for a single
  // embedding. The mark left at 7.0 shows that not even a warm-up ran.
  EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
  EXPECT_EQ(warmupInput->value(0), 7.0);
}

TEST_F(PLDATransformTest, RowsOfTheWrongLengthAreRefusedBeforeAnyPrediction) {
  const auto plda = transform();
  const auto warmupInput = markWarmupInput(plda);
  auto rows = embeddings(4);
  // Rows 0 and 1 are valid, yet nothing may run: all lengths are checked before the warm-up.
  rows[2].pop_back();
  EXPECT_EQ(failure(plda, rows), "Invalid configuration: Expected 256-dim embeddings, got 255");
  EXPECT_EQ(warmupInput->value(0), 7.0);
  try {
    plda.transform(std::vector<float>(128));
    // Reached only if the short embedding is accepted, since the call above has to throw.
    FAIL();
  } catch (const OfflineDiarizationError& error) {
    EXPECT_STREQ(error.what(), "Invalid configuration: Expected 256-dim embedding, got 128");
  }
  const auto one = embeddings(1)[0];
  // The same transform still works after refusing bad input, and a single embedding gives its
  // first 128 values.
  EXPECT_EQ(plda.transform(one), std::vector<double>(one.begin(), one.begin() + 128));
}

TEST_F(PLDATransformTest, RhoOutputsThatBreakTheContract) {
  EXPECT_EQ(failure(transform(Variant::missingRho), embeddings(2)), "Processing failed: PldaRho model did not produce rho output");
  // Two rows need 2 x 128 = 256 values, and this variant returns two fewer.
  EXPECT_EQ(failure(transform(Variant::shortRho), embeddings(2)), "Processing failed: PldaRho rho output holds 254 values, expected 256");
}

TEST_F(PLDATransformTest, AFailedWarmUpIsOnlyLogged) {
  // A model that takes two rows or more refuses the single-row warm-up; the transform goes on.
  platform::ml::ModelWriter writer;
  writer.input("embeddings", platform::ml::MLMultiArrayDataType::float32, {2, 256}, {{2, 32}, {256, 256}})
      .op("slice", {"embeddings"}, {"rho"}, {{"axis", 1}, {"start", 0}, {"end", 128}})
      .output("rho", platform::ml::MLMultiArrayDataType::float32, {2, 128}, {{2, 32}, {128, 128}});
  const PLDATransform pairsOnly(Builder::load(writer, folder_.path(), "PairsOnly"), {});
  // Two rows satisfy the model's minimum, so the result is complete although the warm-up failed
  // and left one log message.
  EXPECT_EQ(pairsOnly.transform(embeddings(2)).size(), 2u);
  EXPECT_EQ(log_.messagesContaining("PLDA warmup skipped due to error: ").size(), 1u);
}

TEST_F(PLDATransformTest, CancellationBeforeTheFirstSlice) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(transform().transform(embeddings(3), stop.get_token()), platform::CancellationError);
}

TEST(PLDATransformScoreTest, CosineOfRhoVectors) {
  // Both vectors have length 5. Their product is 3 x 4 - 4 x 3 = 0, so they score 0, while a
  // against itself gives 25 / 25 = 1.
  std::vector<double> a(128, 0.0);
  a[0] = 3;
  a[1] = 4;
  std::vector<double> b(128, 0.0);
  b[0] = 4;
  b[1] = -3;
  EXPECT_DOUBLE_EQ(PLDATransform::score(a, a), 1.0);
  EXPECT_EQ(PLDATransform::score(a, b), 0.0);
  // The score is 0 instead of an error for unequal lengths, for zero vectors, where the cosine
  // would divide by zero, and for equal lengths other than 128.
  EXPECT_EQ(PLDATransform::score(a, std::vector<double>(127, 1.0)), 0.0);
  EXPECT_EQ(PLDATransform::score(std::vector<double>(128, 0.0), std::vector<double>(128, 0.0)), 0.0);
  EXPECT_EQ(PLDATransform::score(std::vector<double>(256, 1.0), std::vector<double>(256, 1.0)), 0.0);
}

}  // namespace plda_transform_tests
