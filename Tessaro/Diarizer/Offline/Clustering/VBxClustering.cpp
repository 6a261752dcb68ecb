/*
 * Refines hard initial clusters into soft speaker probabilities by variational Bayes, and falls
 * back to k-means when the speaker count breaks the host's bounds. refine() flattens the features,
 * builds a one-hot start from the initial ids and hands both to runVBx(), then takes the largest
 * probability of each row as its hard cluster. refineWithConstraints() wraps this and may replace
 * the hard clusters. In the iterations gamma and pi feed the speaker estimates, which in turn
 * produce the next gamma and pi, so the order of steps within a round matters.
 */
#include "Tessaro/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "Platform/DSP/MatrixProduct.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"
#include "Tessaro/Shared/RaggedRow.hpp"

namespace tessaro {

namespace {

using platform::dsp::Transpose;

// Softens the one-hot start so that rows can still change speaker. With three speakers the weights
// 7, 0, 0 become about 0.998, 0.001 and 0.001.
constexpr double initSmoothing = 7.0;
constexpr double logTwoPi = 1.8378770664093453;

void checkRange(std::size_t value, const char* message) {
  if (value > static_cast<std::size_t>(INT_MAX)) throw ASRError::processingFailed(message);
}

OfflineDiarizationError vbxRowError(const std::string& text) { return OfflineDiarizationError::processingFailed(text); }

// False for zero, negative, infinite and NaN totals, which lets the callers divide without further
// checks.
bool usable(double total) { return total > 0 && std::isfinite(total); }

// Turns a row of log-weights into probabilities: exp(u - max) / sum. Returns ln of the sum of
// exp(u) when the row could be normalised; otherwise the row becomes uniform and the result
// is the maximum alone.
double softmaxRow(double* row, std::size_t count) {
  // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow. For {1000, 1000}
  // both terms become 1, the total is 2 and the result is 1000 + ln 2. A NaN never becomes the
  // maximum but does spoil the total, which leads to the uniform row.
  double maximum = -std::numeric_limits<double>::infinity();
  for (std::size_t s = 0; s < count; ++s) maximum = std::max(maximum, row[s]);
  double total = 0;
  for (std::size_t s = 0; s < count; ++s) {
    row[s] = std::exp(row[s] - maximum);
    total += row[s];
  }
  if (usable(total)) {
    for (std::size_t s = 0; s < count; ++s) row[s] /= total;
    return maximum + std::log(total);
  }
  std::fill(row, row + count, 1.0 / static_cast<double>(count));
  return maximum;
}

// Every row leaves as a distribution, even one that was all zeros.
void normalizeRow(double* row, std::size_t count) {
  double total = 0;
  for (std::size_t s = 0; s < count; ++s) total += row[s];
  if (usable(total)) {
    for (std::size_t s = 0; s < count; ++s) row[s] /= total;
  } else {
    std::fill(row, row + count, 1.0 / static_cast<double>(count));
  }
}

// The index of the largest value: the lowest of equal ones; NaN never replaces the maximum.
std::int64_t argmax(const std::vector<double>& row) {
  std::int64_t best = 0;
  for (std::size_t s = 1; s < row.size(); ++s) {
    if (row[s] > row[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(s);
  }
  return best;
}

// The map keeps ids in ascending order, giving text such as "[0: 12, 1: 5]".
std::string histogramText(const std::map<std::int64_t, std::int64_t>& counts) {
  if (counts.empty()) return "[:]";
  std::string text = "[";
  for (const auto& [id, count] : counts) {
    if (text.size() > 1) text += ", ";
    text += std::to_string(id) + ": " + std::to_string(count);
  }
  return text + "]";
}

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform, SeedSource seedSource)
    : config_(std::move(config)), pldaTransform_(std::move(pldaTransform)), seedSource_(std::move(seedSource)) {}

VBxClustering::RunResult VBxClustering::runVBx(const double* features, std::size_t T, std::size_t D, const double* phi,
                                               const double* initialGamma, std::size_t S, std::int64_t maxIterations,
                                               double epsilon, double Fa, double Fb, double kappa) {
  checkRange(T, "VBx frame count exceeds supported range");
  checkRange(S, "VBx speaker count exceeds supported range");
  checkRange(D, "VBx feature dimension exceeds supported range");

  RunResult result;
  result.gamma.assign(initialGamma, initialGamma + T * S);
  for (std::size_t t = 0; t < T; ++t) {
    double* row = result.gamma.data() + t * S;
    // A negative factor skips the smoothing and takes the initial weights as they are, merely
    // scaled to sum to 1 by the call below. An all-zero row becomes uniform either way.
    if (kappa >= 0) {
      for (std::size_t s = 0; s < S; ++s) row[s] *= kappa;
      softmaxRow(row, S);
    }
    normalizeRow(row, S);
  }
  result.pi.assign(S, 1.0 / static_cast<double>(S));
  // With no rounds to run, the caller gets the smoothed start, equal speaker weights and no ELBO
  // values.
  if (maxIterations <= 0) return result;

  std::vector<double> phiFloor(D);
  std::vector<double> R(T * D);
  std::vector<double> G(T);
  // The floor keeps the square root below real and stops a zero or negative entry from removing a
  // dimension.
  for (std::size_t d = 0; d < D; ++d) phiFloor[d] = phi[d] < 1e-12 ? 1e-12 : phi[d];
  for (std::size_t t = 0; t < T; ++t) {
    double squares = 0;
    for (std::size_t d = 0; d < D; ++d) {
      const double x = features[t * D + d];
      R[t * D + d] = x * std::sqrt(phiFloor[d]);
      squares += x * x;
    }
    // The log density of the row under a standard normal. It is the same for every speaker, so it
    // changes the evidence but not which speaker a row prefers, and it is computed once because
    // the features never change.
    G[t] = -0.5 * (squares + static_cast<double>(D) * logTwoPi);
  }

  const double ratio = Fa / Fb;
  const std::vector<double> ones(T, 1.0);
  std::vector<double> N(S);
  std::vector<double> L(S * D);
  std::vector<double> alpha(S * D);  // gamma^T R, then scaled in place
  std::vector<double> Q(S);
  std::vector<double> logLikelihood(T * S);
  std::vector<double> logL(S * D);
  double previousElbo = -std::numeric_limits<double>::max();
  for (std::int64_t iteration = 0;; ++iteration) {
    // Multiplying by a vector of ones sums each column of gamma: N[s] is the number of rows, in
    // fractions, that speaker s holds.
    platform::dsp::gemv(Transpose::transpose, T, S, 1.0, result.gamma.data(), S, ones.data(), 0.0, N.data());
    platform::dsp::gemm(Transpose::transpose, Transpose::none, S, D, T, 1.0, result.gamma.data(), S, R.data(), D, 0.0,
                        alpha.data(), D);
    double sumLogL = 0;
    double sumL = 0;
    double sumAlphaSquared = 0;
    for (std::size_t s = 0; s < S; ++s) {
      double q = 0;
      for (std::size_t d = 0; d < D; ++d) {
        const std::size_t i = s * D + d;
        // L is the posterior variance of one speaker in one dimension. With ratio 0.5, N 4 and phi
        // 1 it is 1 / 3. A speaker holding no rows gets variance 1 and mean 0, which is the prior.
        const double denominator = 1.0 + ratio * N[s] * phiFloor[d];
        L[i] = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
        // Until this line the entry holds the weighted feature sum, afterwards the posterior mean.
        // L must be ready before it, and q needs the scaled value.
        alpha[i] = ratio * L[i] * alpha[i];
        q += (L[i] + alpha[i] * alpha[i]) * phiFloor[d];
        logL[i] = std::log(L[i]);
        sumLogL += logL[i];
        sumL += L[i];
        sumAlphaSquared += alpha[i] * alpha[i];
      }
      Q[s] = q;
    }
    // Gives the T x S dot products of each scaled row with each speaker mean.
    platform::dsp::gemm(Transpose::none, Transpose::transpose, T, S, D, 1.0, R.data(), D, alpha.data(), D, 0.0,
                        logLikelihood.data(), S);

    double logEvidence = 0;
    for (std::size_t t = 0; t < T; ++t) {
      double* row = result.gamma.data() + t * S;
      const double* likelihood = logLikelihood.data() + t * S;
      for (std::size_t s = 0; s < S; ++s) {
        // The floor on the weight keeps the logarithm finite, so a speaker whose weight fell to
        // zero can still win rows back. Fa scales the acoustic part against that weight.
        row[s] = Fa * (likelihood[s] - 0.5 * Q[s] + G[t]) + std::log(std::max(result.pi[s], 1e-8));
      }
      // Overwrites the log-weights with the new gamma and returns the row's share of the log
      // evidence.
      logEvidence += softmaxRow(row, S);
    }
    // The new speaker weights are the column sums of the gamma just computed, so this must follow
    // the loop over the rows.
    platform::dsp::gemv(Transpose::transpose, T, S, 1.0, result.gamma.data(), S, ones.data(), 0.0, result.pi.data());
    normalizeRow(result.pi.data(), S);

    // The bracket sums ln L - L - alpha^2 + 1 over all speakers and dimensions, a penalty for
    // moving away from the prior. It is 0 for L = 1 and alpha = 0 and negative otherwise.
    const double elbo =
        logEvidence + (Fb / 2) * (sumLogL - sumL - sumAlphaSquared + static_cast<double>(S) * static_cast<double>(D));
    result.elbos.push_back(elbo);
    // The first round has nothing to compare with. The value is stored before this test, so the
    // last round is recorded too. A NaN never counts as converged and runs on to the iteration
    // limit.
    if ((iteration > 0 && std::abs(elbo - previousElbo) < epsilon) || iteration + 1 == maxIterations) break;
    previousElbo = elbo;
  }
  return result;
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
  if (rhoFeatures.empty()) return {};
  requireUniformRows(rhoFeatures, "VBx clustering of the PLDA features", vbxRowError);
  const std::size_t T = rhoFeatures.size();
  const std::size_t D = rhoFeatures.front().size();
  if (D == 0) {
    logger_.error("VBx received empty feature vectors");
    return {};
  }

  std::vector<double> phi = pldaTransform_.phiParameters();
  // runVBx() reads D values from phi, so a vector of another length cannot be passed on. Ones
  // weight all dimensions equally.
  if (phi.size() != D) {
    logger_.warning("PLDA psi dimension (" + std::to_string(phi.size()) + ") mismatches rho dimension (" +
                    std::to_string(D) + "); falling back to identity");
    phi.assign(D, 1.0);
  }

  std::map<std::int64_t, std::int64_t> histogram;
  for (const std::int64_t id : initialClusters) ++histogram[id];
  // Counts distinct ids, not the highest id plus one. The minimum of 1 keeps the uniform weights
  // below from dividing by zero.
  const std::size_t S = histogram.empty() ? 1 : histogram.size();
  logger_.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + histogramText(histogram));

  std::vector<double> features(T * D);
  for (std::size_t t = 0; t < T; ++t) std::copy_n(rhoFeatures[t].begin(), D, features.begin() + static_cast<std::ptrdiff_t>(t * D));
  std::vector<double> initialGamma(T * S, initialClusters.empty() ? 1.0 / static_cast<double>(S) : 0.0);
  for (std::size_t j = 0; j < initialClusters.size() && j < T; ++j) {
    // Ids are expected to run from 0 to S - 1; the clamp keeps others inside their row. Ids beyond
    // the last row are ignored, and a row without an id stays all zero, which runVBx() turns into
    // a uniform one.
    const auto column = std::clamp<std::int64_t>(initialClusters[j], 0, static_cast<std::int64_t>(S) - 1);
    initialGamma[j * S + static_cast<std::size_t>(column)] = 1.0;
  }

  RunResult run;
  try {
    run = runVBx(features.data(), T, D, phi.data(), initialGamma.data(), S, config_.vbx.maxIterations,
                 config_.vbx.convergenceTolerance, config_.clustering.warmStartFa, config_.clustering.warmStartFb,
                 initSmoothing);
  } catch (const ASRError& error) {
    // The sizes are checked before any work, so the unsmoothed start can stand in as the result:
    // the hard clusters then repeat the initial ones and there are no ELBO values.
    logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
    run = {initialGamma, std::vector<double>(S, 1.0 / static_cast<double>(S)), {}};
  }

  VBxOutput output;
  output.gamma.resize(T);
  std::vector<std::int64_t> hard(T);
  for (std::size_t t = 0; t < T; ++t) {
    output.gamma[t].assign(run.gamma.begin() + static_cast<std::ptrdiff_t>(t * S),
                           run.gamma.begin() + static_cast<std::ptrdiff_t>((t + 1) * S));
    hard[t] = argmax(output.gamma[t]);
  }
  if (run.pi.empty()) {
    logger_.debug("VBx mixture weights unavailable");
  } else {
    const auto [smallest, largest] = std::minmax_element(run.pi.begin(), run.pi.end());
    logger_.debug("VBx mixture weights – min: " + describeDouble(*smallest) + ", max: " + describeDouble(*largest) +
                  ", count: " + std::to_string(S));
  }
  output.pi = std::move(run.pi);
  output.hardClusters = {std::move(hard)};
  // This is the number of columns, which stays S even when no row ends up in one of them.
  output.numClusters = static_cast<std::int64_t>(S);
  output.elbos = std::move(run.elbos);
  return output;
}

VBxOutput VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                               const std::vector<std::vector<double>>& trainingEmbeddings,
                                               const std::vector<std::int64_t>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints) const {
  requireUniformRows(trainingEmbeddings, "VBx clustering of the training embeddings", vbxRowError);
  VBxOutput output = refine(rhoFeatures, initialClusters);
  // The test uses the count of initial clusters that refine() reports, not how many speakers the
  // hard clusters still use.
  if (!constraints || !constraints->needsAdjustment(output.numClusters)) return output;
  const std::int64_t detected = output.numClusters;
  const std::int64_t target = constraints->targetCount(detected);
  logger_.info("Speaker count " + std::to_string(detected) + " outside bounds [" +
               std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
               "]; re-clustering to " + std::to_string(target));
  // The source is asked just when k-means really runs. Without one the seed stays empty and
  // k-means draws its own.
  const std::optional<std::uint64_t> seed = seedSource_ ? std::optional(seedSource_()) : std::nullopt;
  auto kmeans = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, seed);
  // Hard clusters and centroids now describe the target count, while gamma, pi and the ELBO values
  // still belong to the run with the detected count.
  output.hardClusters = {std::move(kmeans.clusters)};
  output.centroids = std::move(kmeans.centroids);
  output.numClusters = target;
  output.wasAdjusted = true;
  output.originalClusterCount = detected;
  return output;
}

}  // namespace tessaro
