#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Tessaro/ASR/ANEMemoryOptimizer.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// Projects 256-value speaker embeddings to 128-value PLDA features ("rho") with the PldaRho
// model, and carries the PLDA psi vector that clustering reads as its phi values. Copies share
// the input pool, so calls on one instance and its copies are made one at a time.
class PLDATransform {
 public:
  static constexpr std::int64_t embeddingDimension = 256;
  static constexpr std::int64_t rhoDimension = 128;
  static constexpr std::int64_t maxBatchSize = 32;

  PLDATransform(std::shared_ptr<platform::ml::MLModel> pldaRhoModel, std::vector<double> psi);

  const std::vector<double>& phiParameters() const noexcept { return psi_; }
  const std::shared_ptr<platform::ml::MLModel>& pldaRhoModel() const noexcept { return pldaRhoModel_; }
  // Holds the warm-up input under "offline_plda_warmup_embedding_256".
  const std::shared_ptr<ANEMemoryOptimizer>& memoryOptimizer() const noexcept { return memoryOptimizer_; }

  // One rho vector per embedding, in input order. An empty list predicts nothing. Otherwise
  // every row is checked (invalidConfiguration "Expected 256-dim embeddings, got " + count for
  // the first that is not 256 long), one zero-input warm-up runs (its failure is only logged),
  // then slices of up to 32 rows are predicted, `stop` being checked before each
  // (platform::CancellationError). A "rho" output that is missing or not a multi-array is
  // processingFailed "PldaRho model did not produce rho output"; one holding fewer than
  // rows x 128 values is processingFailed naming both counts. Model and pool errors pass
  // through; nothing partial is returned.
  std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                             std::stop_token stop = {}) const;
  // The rho vector of one embedding (invalidConfiguration "Expected 256-dim embedding, got " +
  // count otherwise); the warm-up runs here too.
  std::vector<double> transform(const std::vector<float>& embedding, std::stop_token stop = {}) const;

  // Cosine similarity of two rho vectors in double precision; 0 unless `a` has 128 values and
  // `b` as many, and 0 for a zero denominator.
  static double score(const std::vector<double>& a, const std::vector<double>& b);

 private:
  void performWarmup() const;
  // At most maxBatchSize rows (invalidBatchSize otherwise); one prediction.
  std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> slice) const;
  std::shared_ptr<platform::ml::MLFeatureProvider> predict(const std::shared_ptr<platform::ml::MLMultiArray>& input) const;

  std::shared_ptr<platform::ml::MLModel> pldaRhoModel_;
  std::vector<double> psi_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  AppLogger logger_{"OfflinePLDA"};
};

}  // namespace tessaro
