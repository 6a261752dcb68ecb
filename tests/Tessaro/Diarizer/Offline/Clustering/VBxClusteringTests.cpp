/*
 * Compares the VBx clustering with a slow reference and pins its edge cases. The helpers build
 * random rows, run the reference on them and compare responsibilities, weights and ELBO values
 * within a tolerance. The tests then cover the warm start, a single cluster, empty input, a psi of
 * the wrong length, and sizes or ragged rows that have to be refused. Reference and routine must
 * use the same smoothing, floors and stopping rule, otherwise the number of ELBO values differs
 * and the comparison ends there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <set>

#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "tests/support/ErrorCapture.hpp"
#include "tests/support/SystemLogCapture.hpp"

namespace vbx_clustering_tests {

namespace {

using tessaro::OfflineDiarizerConfig;
using tessaro::PLDATransform;
using tessaro::VBxClustering;
using tessaro::VBxOutput;
using Rows = std::vector<std::vector<double>>;
using Ids = std::vector<std::int64_t>;

// Holds the reference results: gamma has one row per frame and one column per speaker, pi one
// weight per speaker, and elbos one value per completed iteration.
struct Reference {
  Rows gamma;
  std::vector<double> pi;
  std::vector<double> elbos;
};

// VBx written out as plain loops over nested lists, with no BLAS and no shared helpers: the
// yardstick for the routine's flat buffers and matrix products.
Reference naiveVBx(const Rows& X, std::vector<double> phi, const Ids& initial, std::size_t S, std::int64_t maxIterations,
                   double epsilon, double Fa, double Fb) {
  const std::size_t T = X.size();
  const std::size_t D = X[0].size();
  Reference out;
  out.gamma.assign(T, std::vector<double>(S, 0.0));
  for (std::size_t t = 0; t < T; ++t) {
    // Without initial ids each speaker gets 1 / S, and the softmax below keeps that uniform.
    if (initial.empty()) {
      for (auto& value : out.gamma[t]) value = 1.0 / S;
    } else {
      // Ids outside 0 to S - 1 are pulled to the nearest column, so the write stays inside the
      // row.
      out.gamma[t][static_cast<std::size_t>(std::clamp<std::int64_t>(initial[t], 0, static_cast<std::int64_t>(S) - 1))] = 1;
    }
    double m = -INFINITY, z = 0;
    // Softmax of the scaled row. Subtracting the maximum m first keeps the largest exponent at 0,
    // so exp cannot overflow. For S = 2 a one-hot row becomes e^7 / (e^7 + 1) = 0.99909 and
    // 0.00091.
    for (auto& value : out.gamma[t]) m = std::max(m, 7.0 * value);
    for (auto& value : out.gamma[t]) z += std::exp(7.0 * value - m);
    for (auto& value : out.gamma[t]) value = std::exp(7.0 * value - m) / z;
  }
  out.pi.assign(S, 1.0 / S);
  // The floor keeps each phi positive, so an entry of 0 behaves as 1e-12.
  for (auto& value : phi) value = std::max(value, 1e-12);
  Rows R(T, std::vector<double>(D));
  std::vector<double> G(T);
  for (std::size_t t = 0; t < T; ++t) {
    double squares = 0;
    for (std::size_t d = 0; d < D; ++d) {
      R[t][d] = X[t][d] * std::sqrt(phi[d]);
      squares += X[t][d] * X[t][d];
    }
    // Log density of the frame under a standard normal. It is the same for each speaker, so it
    // cancels in gamma and only shifts the evidence, and with it the ELBO.
    G[t] = -0.5 * (squares + D * std::log(2 * M_PI));
  }
  double previous = 0;
  // Each pass first derives the speaker models from the current gamma, then recomputes gamma from
  // those models, and last updates pi. The order matters: gamma uses the pi of the pass before,
  // and the ELBO belongs to the models just computed.
  for (std::int64_t i = 0; i < maxIterations; ++i) {
    Rows L(S, std::vector<double>(D)), alpha(S, std::vector<double>(D));
    std::vector<double> Q(S, 0.0);
    double extra = 0;
    for (std::size_t s = 0; s < S; ++s) {
      double N = 0;
      for (std::size_t t = 0; t < T; ++t) N += out.gamma[t][s];
      for (std::size_t d = 0; d < D; ++d) {
        // The posterior variance shrinks as N, the soft frame count of the speaker, grows. A
        // speaker without frames has N = 0, which gives variance 1 and mean 0, the prior.
        L[s][d] = 1.0 / (1.0 + Fa / Fb * N * phi[d]);
        double weighted = 0;
        for (std::size_t t = 0; t < T; ++t) weighted += out.gamma[t][s] * R[t][d];
        alpha[s][d] = Fa / Fb * L[s][d] * weighted;
        // Q is the expected squared speaker coordinate weighted by phi, needed for the frame
        // scores below. The sum in extra collects the part of the ELBO that depends on the models
        // alone.
        Q[s] += (L[s][d] + alpha[s][d] * alpha[s][d]) * phi[d];
        extra += std::log(L[s][d]) - L[s][d] - alpha[s][d] * alpha[s][d];
      }
    }
    double evidence = 0;
    for (std::size_t t = 0; t < T; ++t) {
      std::vector<double> u(S);
      double m = -INFINITY;
      for (std::size_t s = 0; s < S; ++s) {
        double projection = 0;
        for (std::size_t d = 0; d < D; ++d) projection += R[t][d] * alpha[s][d];
        // The floor on pi keeps the logarithm finite when a speaker has lost practically all its
        // weight.
        u[s] = Fa * (projection - 0.5 * Q[s] + G[t]) + std::log(std::max(out.pi[s], 1e-8));
        m = std::max(m, u[s]);
      }
      double z = 0;
      for (std::size_t s = 0; s < S; ++s) z += std::exp(u[s] - m);
      for (std::size_t s = 0; s < S; ++s) out.gamma[t][s] = std::exp(u[s] - m) / z;
      // This is the log of the summed exponentials: m puts back what was subtracted before exp.
      evidence += m + std::log(z);
    }
    double total = 0;
    for (std::size_t s = 0; s < S; ++s) {
      out.pi[s] = 0;
      for (std::size_t t = 0; t < T; ++t) out.pi[s] += out.gamma[t][s];
      total += out.pi[s];
    }
    for (auto& value : out.pi) value /= total;
    // The S * D term supplies the constant 1 for each speaker and dimension that extra leaves out.
    const double elbo = evidence + Fb / 2 * (extra + static_cast<double>(S * D));
    out.elbos.push_back(elbo);
    // The first pass has nothing to compare with, so at least two are needed to converge. The
    // value is stored before the test, so the converged ELBO is part of the list. The strict
    // comparison means an epsilon of 0 never stops the loop.
    if (i > 0 && std::abs(elbo - previous) < epsilon) break;
    previous = elbo;
  }
  return out;
}

Rows randomRows(std::size_t T, std::size_t D, unsigned seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal(0.0, 2.0);
  Rows rows(T, std::vector<double>(D));
  for (auto& row : rows) {
    for (auto& value : row) value = normal(random);
  }
  return rows;
}

void expectNear(double actual, double expected, const std::string& what) {
  // Absolute tolerance up to magnitude 1 and relative above it: an expected value of -500 allows a
  // difference of 5e-7.
  EXPECT_NEAR(actual, expected, 1e-9 * std::max(1.0, std::abs(expected))) << what;
}

void expectMatches(const VBxOutput& actual, const Reference& expected, const std::string& name) {
  // Sizes are asserted before any indexing. A failed assertion leaves only this helper, and the
  // calling test carries on.
  ASSERT_EQ(actual.gamma.size(), expected.gamma.size()) << name;
  for (std::size_t t = 0; t < expected.gamma.size(); ++t) {
    ASSERT_EQ(actual.gamma[t].size(), expected.gamma[t].size()) << name;
    for (std::size_t s = 0; s < expected.gamma[t].size(); ++s) expectNear(actual.gamma[t][s], expected.gamma[t][s], name + " gamma");
  }
  ASSERT_EQ(actual.pi.size(), expected.pi.size()) << name;
  for (std::size_t s = 0; s < expected.pi.size(); ++s) expectNear(actual.pi[s], expected.pi[s], name + " pi");
  ASSERT_EQ(actual.elbos.size(), expected.elbos.size()) << name;
  for (std::size_t i = 0; i < expected.elbos.size(); ++i) expectNear(actual.elbos[i], expected.elbos[i], name + " elbo");
}

OfflineDiarizerConfig withIterations(std::int64_t iterations, double epsilon) {
  OfflineDiarizerConfig config;
  config.vbx.maxIterations = iterations;
  config.vbx.convergenceTolerance = epsilon;
  return config;
}

}  // namespace

TEST(VBxClusteringTest, MatchesPlainLoops) {
  const std::size_t D = 6;
  const Rows rows = randomRows(12, D, 11);
  const Ids initial = {0, 2, 2, 0, 1, 1, 2, 0, 0, 1, 2, 2};
  std::vector<double> psi = {0.5, 1.5, 3.0, 0.25, 2.0, 1.0};
  std::vector<double> zeroPsi = psi;
  zeroPsi[2] = 0.0;  // raised to 1e-12
  struct Case {
    const char* name;
    std::vector<double> psi;
    std::vector<double> usedPhi;
    std::int64_t iterations;
    double epsilon;
  };
  // A psi whose length differs from the feature dimension is replaced by ones, so that case lists
  // a phi of six ones for the reference. The zero entry is passed to the reference unchanged
  // because it applies the 1e-12 floor itself.
  const std::vector<Case> cases = {
      {"defaults", psi, psi, 20, 1e-4},
      {"epsilon 0 runs to the limit", psi, psi, 7, 0.0},
      {"no iterations", psi, psi, 0, 1e-4},
      {"psi of the wrong length", std::vector<double>(D - 1, 3.0), std::vector<double>(D, 1.0), 20, 1e-4},
      {"psi entry 0", zeroPsi, zeroPsi, 20, 1e-4},
  };
  for (const Case& c : cases) {
    const auto config = withIterations(c.iterations, c.epsilon);
    const VBxClustering vbx(config, PLDATransform(nullptr, c.psi));
    const VBxOutput output = vbx.refine(rows, initial);
    // The literals 0.07 and 0.8 have to equal the default warm-start Fa and Fb, since the config
    // sets only the iteration limit and the tolerance.
    expectMatches(output, naiveVBx(rows, c.usedPhi, initial, 3, c.iterations, c.epsilon, 0.07, 0.8), c.name);
    EXPECT_EQ(output.numClusters, 3) << c.name;
    EXPECT_LE(output.elbos.size(), static_cast<std::size_t>(c.iterations)) << c.name;
    EXPECT_FALSE(output.wasAdjusted);
    EXPECT_TRUE(output.centroids.empty());
    ASSERT_EQ(output.hardClusters.size(), 1u);
    for (std::size_t t = 0; t < rows.size(); ++t) {
      const auto& row = output.gamma[t];
      // The hard id is the column with the largest responsibility, and max_element settles a tie
      // in favour of the lowest column.
      EXPECT_EQ(output.hardClusters[0][t], std::max_element(row.begin(), row.end()) - row.begin()) << c.name;
    }
  }
  EXPECT_EQ(VBxClustering(withIterations(7, 0.0), PLDATransform(nullptr, psi)).refine(rows, initial).elbos.size(), 7u);
}

TEST(VBxClusteringTest, WarmStartIsSmoothedOneHot) {
  testing_support::SystemLogCapture log;
  const VBxClustering vbx(withIterations(0, 1e-4), PLDATransform(nullptr, {1, 1}));
  // Ids 0 and 2 are two clusters: id 2 lands in column 1.
  const VBxOutput output = vbx.refine({{1, 0}, {0, 1}, {0, 1.5}}, {0, 2, 2});
  EXPECT_EQ(output.numClusters, 2);
  EXPECT_EQ(output.hardClusters, (std::vector<Ids>{{0, 1, 1}}));
  EXPECT_NEAR(output.gamma[0][0], 0.9990889, 1e-7);
  EXPECT_NEAR(output.gamma[0][1], 0.0009111, 1e-7);
  EXPECT_NEAR(output.gamma[1][1], 0.9990889, 1e-7);
  // The weights are still the uniform start, although the clusters hold one and two frames,
  // because only an iteration updates them.
  EXPECT_EQ(output.pi, (std::vector<double>{0.5, 0.5}));
  EXPECT_TRUE(output.elbos.empty());
  // The histogram is keyed by the ids as passed in, 0 and 2, not by the columns they were mapped
  // to.
  EXPECT_EQ(log.messagesContaining("VBx warm start"), (std::vector<std::string>{"VBx warm start clusters: 2 histogram: [0: 1, 2: 2]"}));
  EXPECT_EQ(log.messagesContaining("VBx mixture weights"),
            (std::vector<std::string>{"VBx mixture weights – min: 0.5, max: 0.5, count: 2"}));
}

TEST(VBxClusteringTest, OneClusterTakesEveryResponsibility) {
  const Rows rows = randomRows(5, 4, 3);
  // Five equal ids of 4 collapse to column 0, and missing ids also lead to a single cluster.
  for (const Ids& initial : {Ids{4, 4, 4, 4, 4}, Ids{}}) {
    const VBxOutput output = VBxClustering(OfflineDiarizerConfig(), PLDATransform(nullptr, {1, 1, 1, 1})).refine(rows, initial);
    EXPECT_EQ(output.numClusters, 1);
    EXPECT_EQ(output.gamma, Rows(5, std::vector<double>{1.0}));
    EXPECT_EQ(output.pi, std::vector<double>{1.0});
    EXPECT_EQ(output.hardClusters, (std::vector<Ids>{Ids(5, 0)}));
    // Nothing can change: the second ELBO repeats the first and ends the loop.
    ASSERT_EQ(output.elbos.size(), 2u);
    EXPECT_EQ(output.elbos[0], output.elbos[1]);
  }
}

TEST(VBxClusteringTest, EmptyFeaturesGiveEmptyOutput) {
  testing_support::SystemLogCapture log;
  const VBxClustering vbx(OfflineDiarizerConfig(), PLDATransform(nullptr, {}));
  // No rows at all is a normal case and stays silent, while rows without values give the same
  // empty output but log an error.
  EXPECT_EQ(vbx.refine({}, {}), VBxOutput{});
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(vbx.refine({{}, {}}, {0, 0}), VBxOutput{});
  EXPECT_TRUE(log.contains(platform::LogLevel::error, "VBx received empty feature vectors"));
}

TEST(VBxClusteringTest, MismatchedPsiIsLogged) {
  testing_support::SystemLogCapture log;
  const VBxClustering vbx(OfflineDiarizerConfig(), PLDATransform(nullptr, std::vector<double>(127, 2.0)));
  vbx.refine(randomRows(3, 128, 5), {0, 1, 1});
  EXPECT_TRUE(log.contains(platform::LogLevel::error,
                           "PLDA psi dimension (127) mismatches rho dimension (128); falling back to identity"));
}

TEST(VBxClusteringTest, SizesBeyondThirtyTwoBitsAreRefusedBeforeAnyRead) {
  // The cast comes before the addition, as INT_MAX + 1 in int would overflow. The result is
  // 2147483648.
  const std::size_t huge = static_cast<std::size_t>(INT_MAX) + 1;
  const double one = 1.0;
  const auto failure = [&](std::size_t T, std::size_t D, std::size_t S) -> std::string {
    try {
      // The pointers refer to one double, so the size checks have to come before any access to the
      // buffers.
      VBxClustering::runVBx(&one, T, D, &one, &one, S, 1, 0, 0.07, 0.8, 7);
    } catch (const tessaro::ASRError& error) {
      return error.what();
    }
    return "(no error)";
  };
  EXPECT_EQ(failure(huge, 1, 1), "ASR processing failed: VBx frame count exceeds supported range");
  EXPECT_EQ(failure(1, 1, huge), "ASR processing failed: VBx speaker count exceeds supported range");
  EXPECT_EQ(failure(1, huge, 1), "ASR processing failed: VBx feature dimension exceeds supported range");
}

TEST(VBxClusteringTest, RowsOfOtherLengthsAreRefusedBeforeAnyIsRead) {
  const VBxClustering vbx(OfflineDiarizerConfig(), PLDATransform(nullptr, {1, 1}));
  const Rows uniform = {{1, 0}, {0, 1}, {1, 1}};
  // Row numbers in these messages count from 0, and the text names which of the two inputs was
  // uneven.
  const auto refusal = testing_support::errorTextOf<tessaro::OfflineDiarizationError>;
  EXPECT_EQ(refusal([&] { vbx.refine({{1, 0}, {0, 1}, {1}}, {0, 1, 1}); }),
            "Processing failed: VBx clustering of the PLDA features: row 2 has 1 values, the first row 2");
  EXPECT_EQ(refusal([&] { vbx.refine({{1, 0}, {0, 1, 2}}, {0, 1}); }),
            "Processing failed: VBx clustering of the PLDA features: row 1 has 3 values, the first row 2");
  // The training embeddings only reach k-means when the count is off, and are checked anyway.
  EXPECT_EQ(refusal([&] { vbx.refineWithConstraints(uniform, {{1, 0}, {0}, {1, 1}}, {0, 1, 1}, std::nullopt); }),
            "Processing failed: VBx clustering of the training embeddings: row 1 has 1 values, the first row 2");
  EXPECT_EQ(refusal([&] { vbx.refineWithConstraints({{1, 0}, {1}, {1, 1}}, uniform, {0, 1, 1}, std::nullopt); }),
            "Processing failed: VBx clustering of the PLDA features: row 1 has 1 values, the first row 2");
}

}  // namespace vbx_clustering_tests
