/*
 * Holds the token-and-duration decoding parameters as given, without checking them.
 */
#include "Tessaro/ASR/TDT/TdtConfig.hpp"

namespace tessaro {

TdtConfig::TdtConfig(bool includeTokenDuration, std::int64_t maxSymbolsPerStep, std::vector<std::int64_t> durationBins,
                     std::int64_t blankId, std::int64_t boundarySearchFrames, std::int64_t maxTokensPerChunk,
                     std::int64_t consecutiveBlankLimit)
    : includeTokenDuration(includeTokenDuration),
      maxSymbolsPerStep(maxSymbolsPerStep),
      durationBins(std::move(durationBins)),
      blankId(blankId),
      boundarySearchFrames(boundarySearchFrames),
      maxTokensPerChunk(maxTokensPerChunk),
      consecutiveBlankLimit(consecutiveBlankLimit) {}

// The function-local static is initialised once even with concurrent first calls, and the returned
// reference stays valid until the program shuts down.
const TdtConfig& TdtConfig::default_() {
  static const TdtConfig config(true, 10, {0, 1, 2, 3, 4}, 8192, 20, 150, 5);
  return config;
}

}  // namespace tessaro
