/*
 * Runs speaker embeddings through a model in batches to get rho vectors, and compares two such
 * vectors by cosine. The list form of transform checks the row lengths, runs one throwaway
 * prediction on zeros, then passes slices to transformBatch, which packs the rows into one float32
 * array, predicts and unpacks the output as doubles. The single-embedding form wraps its input in
 * a list of one and takes the same path. Warm-up and batches share predict, and their input arrays
 * come from the one memory optimizer.
 */
#include "Tessaro/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include <cmath>
#include <string>

#include "Platform/Runtime/CancellationError.hpp"
#include "Tessaro/ASR/ANEMemoryUtils.hpp"
#include "Tessaro/ASR/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

namespace tessaro {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

PLDATransform::PLDATransform(std::shared_ptr<platform::ml::MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)), psi_(std::move(psi)), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stop) const {
  if (embeddings.empty()) return {};
  for (const auto& row : embeddings) {
    // Rows are all checked before the warm-up, so a bad row late in the list costs no model work.
    if (static_cast<std::int64_t>(row.size()) != embeddingDimension) {
      throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                          "-dim embeddings, got " + std::to_string(row.size()));
    }
  }
  std::vector<std::vector<double>> result;
  result.reserve(embeddings.size());
  try {
    // The warm-up result is dropped, so a failure here cannot change the output. A model that
    // keeps failing throws again in the batches below, where the error does reach the caller.
    performWarmup();
  } catch (const std::exception& error) {
    logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
  }
  const std::span<const std::vector<float>> rows(embeddings);
  // 70 embeddings give slices of 32, 32 and 6 rows. Slices are taken and appended in order, so
  // result[i] belongs to embeddings[i].
  for (std::size_t start = 0; start < rows.size(); start += maxBatchSize) {
    // A stop request takes effect between slices, not during a prediction, and the throw discards
    // the vectors gathered so far.
    if (stop.stop_requested()) throw platform::CancellationError();
    const std::size_t count = std::min<std::size_t>(maxBatchSize, rows.size() - start);
    for (auto& rho : transformBatch(rows.subspan(start, count))) result.push_back(std::move(rho));
  }
  return result;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding, std::stop_token stop) const {
  if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
    throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                        "-dim embedding, got " + std::to_string(embedding.size()));
  }
  auto rows = transform(std::vector<std::vector<float>>{embedding}, stop);
  return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) {
  // Equal lengths are settled here because the loop indexes b by a's size.
  if (static_cast<std::int64_t>(a.size()) != rhoDimension || b.size() != a.size()) return 0;
  double dot = 0;
  double normA = 0;
  double normB = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    normA += a[i] * a[i];
    normB += b[i] * b[i];
  }
  // Taking the roots before multiplying keeps the product in range: squared norms of 1e200 each
  // give 1e200 here, while their direct product would overflow a double.
  const double denominator = std::sqrt(normB) * std::sqrt(normA);
  // A NaN denominator fails this test too and yields 0.
  return denominator > 0 ? dot / denominator : 0;
}

std::shared_ptr<platform::ml::MLFeatureProvider> PLDATransform::predict(const std::shared_ptr<MLMultiArray>& input) const {
  const ZeroCopyDiarizerFeatureProvider features({{"embeddings", MLFeatureValue(input)}});
  prefetchToNeuralEngine(*input);
  return pldaRhoModel_->prediction(features);
}

void PLDATransform::performWarmup() const {
  auto input = memoryOptimizer_->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                                 {1, embeddingDimension}, MLMultiArrayDataType::float32);
  std::fill_n(input->data<float>(), embeddingDimension, 0.0f);
  predict(input);
}

std::vector<std::vector<double>> PLDATransform::transformBatch(std::span<const std::vector<float>> slice) const {
  if (slice.empty()) return {};
  const auto rows = static_cast<std::int64_t>(slice.size());
  if (rows > maxBatchSize) {
    throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                    ", got " + std::to_string(rows));
  }
  auto input = memoryOptimizer_->createAlignedArray({rows, embeddingDimension}, MLMultiArrayDataType::float32);
  for (std::int64_t row = 0; row < rows; ++row) {
    // Rows are packed end to end, so row 2 starts at value 512.
    memoryOptimizer_->optimizedCopy(std::span<const float>(slice[static_cast<std::size_t>(row)]), *input,
                                    row * embeddingDimension, false);
  }
  const auto outputs = predict(input);
  const auto rho = outputs->featureValue("rho");
  if (!rho || !rho->multiArrayValue()) {
    throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
  }
  // Read through the array's type and strides; a short output is refused, never overrun.
  const MLMultiArray& array = *rho->multiArrayValue();
  // Six rows need 768 values.
  const std::int64_t needed = rows * rhoDimension;
  if (array.count() < needed) {
    throw OfflineDiarizationError::processingFailed("PldaRho rho output holds " + std::to_string(array.count()) +
                                                    " values, expected " + std::to_string(needed));
  }
  // Sized by the array's full count rather than by `needed`, because readFloats is given no
  // length. Values beyond `needed` are read but not used.
  std::vector<float> values(static_cast<std::size_t>(array.count()));
  array.readFloats(values.data());
  std::vector<std::vector<double>> result(slice.size());
  for (std::size_t row = 0; row < slice.size(); ++row) {
    // Row 2 takes values 256 to 383, and assign widens them to double.
    const auto begin = values.begin() + static_cast<std::ptrdiff_t>(row * rhoDimension);
    result[row].assign(begin, begin + rhoDimension);
  }
  return result;
}

}  // namespace tessaro
