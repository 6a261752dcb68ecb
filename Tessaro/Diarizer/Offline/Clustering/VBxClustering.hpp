#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Tessaro/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Tessaro/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// Variational-Bayes refinement of the initial speaker clusters under the PLDA model (no
// speaker transitions: every embedding is an independent draw from a mixture of S speakers),
// on the PLDA "rho" features, warm-started from the agglomerative clusters. Pure computation
// on the caller's thread; never fails towards its caller.
class VBxClustering {
 public:
  // Where the k-means fallback's seed comes from: 8 bytes from the system by default; tests
  // give a fixed one.
  using SeedSource = std::function<std::uint64_t()>;

  struct RunResult {
    std::vector<double> gamma;  // T x S, row-major
    std::vector<double> pi;     // S
    std::vector<double> elbos;  // one per iteration run
  };

  VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform, SeedSource seedSource = {});

  // gamma, pi, one list of hard clusters, the ELBO per iteration, numClusters = the number of
  // distinct initial ids. Empty output for no rows or rows of length 0 (logged). Rows of
  // different lengths are the caller's error: OfflineDiarizationError::processingFailed naming
  // the first row that differs from the first and both lengths, before any row is read.
  VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                   const std::vector<std::int64_t>& initialClusters) const;

  // refine(), then, when the cluster count lies outside the constraints, k-means of the
  // training embeddings into the nearest allowed count (at most 100 iterations). Training
  // embeddings of different lengths are refused like ragged features, before anything runs.
  VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                  const std::vector<std::vector<double>>& trainingEmbeddings,
                                  const std::vector<std::int64_t>& initialClusters,
                                  const std::optional<SpeakerCountConstraints>& constraints) const;

  // The iterations over flat row-major buffers: features T x D, phi D, initial gamma T x S.
  // Throws ASRError::processingFailed, before reading any buffer, when T, S or D does not fit a
  // 32-bit signed integer (the BLAS calls count in them). maxIterations must be >= 0.
  static RunResult runVBx(const double* features, std::size_t frameCount, std::size_t dimension, const double* phi,
                          const double* initialGamma, std::size_t speakerCount, std::int64_t maxIterations,
                          double epsilon, double Fa, double Fb, double initSmoothing);

  const OfflineDiarizerConfig& config() const noexcept { return config_; }
  const PLDATransform& pldaTransform() const noexcept { return pldaTransform_; }

 private:
  OfflineDiarizerConfig config_;
  PLDATransform pldaTransform_;
  SeedSource seedSource_;
  AppLogger logger_{"OfflineVBx"};
};

}  // namespace tessaro
