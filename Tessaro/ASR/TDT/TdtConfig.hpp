#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// The parameters of token-and-duration decoding, carried inside ASRConfig.
struct TdtConfig {
  TdtConfig(bool includeTokenDuration, std::int64_t maxSymbolsPerStep, std::vector<std::int64_t> durationBins,
            std::int64_t blankId, std::int64_t boundarySearchFrames, std::int64_t maxTokensPerChunk,
            std::int64_t consecutiveBlankLimit);

  // (true, 10, [0, 1, 2, 3, 4], 8192, 20, 150, 5), built once on first use.
  static const TdtConfig& default_();  // `default` is a keyword

  bool includeTokenDuration;               // carried; the decoder does not consult it
  std::int64_t maxSymbolsPerStep;          // tokens on one frame before the decoder moves on; flush passes
  std::vector<std::int64_t> durationBins;  // joint duration index -> encoder frames to advance
  std::int64_t blankId;                    // token id of the blank symbol
  std::int64_t boundarySearchFrames;       // search width of duplicate removal between streaming windows
  std::int64_t maxTokensPerChunk;          // most tokens one decoding call emits
  std::int64_t consecutiveBlankLimit;      // blanks in a row that end the final-window flush

  bool operator==(const TdtConfig&) const = default;
};

}  // namespace tessaro
