/*
 * Serves the fixed figures of each chunk variant from one constant table, with melFrames and
 * durationMs computed from the chunk length.
 */
#include "Tessaro/ASR/Streaming/StreamingChunkSize.hpp"

namespace tessaro::streaming_chunk {

namespace {

struct Row {
  std::int64_t chunkSamples;
  std::int64_t shiftSamples;
  std::int64_t validOutputLen;
  std::int64_t preCacheSize;
  const char* subdirectory;
};

// Consecutive chunks overlap by chunkSamples - shiftSamples (1280, 4960, 25328 samples).
const Row& rowOf(StreamingChunkSize size) noexcept {
  static constexpr Row rows[] = {
      {2560, 1280, 2, 16, "160ms"},
      {10080, 5120, 4, 9, "320ms"},
      {50928, 25600, 20, 9, "1600ms"},
  };
  // The enum value is the row index, so the rows must keep the enum's order: ms320 is 1 and finds
  // 10080.
  return rows[static_cast<int>(size)];
}

}  // namespace

std::int64_t chunkSamples(StreamingChunkSize size) noexcept { return rowOf(size).chunkSamples; }
std::int64_t shiftSamples(StreamingChunkSize size) noexcept { return rowOf(size).shiftSamples; }
// The division drops the remainder: for ms320, 10192 / 160 is 63, plus 1 gives 64.
std::int64_t melFrames(StreamingChunkSize size) noexcept { return (chunkSamples(size) + 112) / 160 + 1; }
std::int64_t durationMs(StreamingChunkSize size) noexcept { return chunkSamples(size) / 16; }
std::int64_t validOutputLen(StreamingChunkSize size) noexcept { return rowOf(size).validOutputLen; }
std::int64_t preCacheSize(StreamingChunkSize size) noexcept { return rowOf(size).preCacheSize; }
std::string modelSubdirectory(StreamingChunkSize size) { return rowOf(size).subdirectory; }

}  // namespace tessaro::streaming_chunk
