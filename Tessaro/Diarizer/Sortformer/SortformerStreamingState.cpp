#include "Tessaro/Diarizer/Sortformer/SortformerStreamingState.hpp"

#include <algorithm>

namespace tessaro {
namespace {

// Reservation is an optimisation: a configuration asking for more than this many values per
// matrix (16 MB) grows on demand instead of claiming the memory up front.
constexpr std::int64_t kMaxReservedValues = std::int64_t{1} << 22;

void reserveRows(std::vector<float>& matrix, std::int64_t rows) {
  const std::int64_t values = std::max<std::int64_t>(rows, 0) * SortformerConfig::preEncoderDims;
  matrix.reserve(static_cast<std::size_t>(std::min(values, kMaxReservedValues)));
}

}  // namespace

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(SortformerConfig::preEncoderDims, 0.0f) {
  reserveRows(spkcache, static_cast<std::int64_t>(config.spkcacheLen) + config.spkcacheUpdatePeriod);
  reserveRows(fifo, static_cast<std::int64_t>(config.fifoLen) + config.chunkLen);
}

void SortformerStreamingState::cleanup() { *this = SortformerStreamingState(); }

}  // namespace tessaro
