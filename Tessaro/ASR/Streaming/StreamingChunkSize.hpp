#pragma once

#include <cstdint>
#include <string>

namespace tessaro {

// The chunk sizes of the end-of-utterance recogniser; each needs its own compiled models.
enum class StreamingChunkSize { ms160, ms320, ms1600 };

namespace streaming_chunk {

// Samples in one chunk given to the encoder: 2560, 10080, 50928.
std::int64_t chunkSamples(StreamingChunkSize size) noexcept;
// Samples dropped from the buffer after each chunk: 1280, 5120, 25600.
std::int64_t shiftSamples(StreamingChunkSize size) noexcept;
// Mel frames of one chunk, (chunkSamples + 112) / 160 + 1: 17, 64, 320.
std::int64_t melFrames(StreamingChunkSize size) noexcept;
// Chunk length in milliseconds as logged, chunkSamples / 16: 160, 630, 3183.
std::int64_t durationMs(StreamingChunkSize size) noexcept;
// Encoder frames of each chunk that are decoded: 2, 4, 20.
std::int64_t validOutputLen(StreamingChunkSize size) noexcept;
// Length of the encoder's pre-encode cache in mel frames: 16, 9, 9.
std::int64_t preCacheSize(StreamingChunkSize size) noexcept;
// The variant's model sub-folder: "160ms", "320ms", "1600ms".
std::string modelSubdirectory(StreamingChunkSize size);

}  // namespace streaming_chunk

}  // namespace tessaro
