// Runs the token-embedding table's header check over arbitrary bytes, as if they were the
// start of "qwen3_asr_embeddings.bin" with a length taken from the input. The check must accept
// only the one valid header and length, and refuse everything else with Qwen3AsrError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Tessaro/ASR/Qwen3/EmbeddingWeights.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrError.hpp"

using tessaro::EmbeddingWeights;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  // The input is its own length, and also claims the full table's length when it ends in 'F'.
  for (std::size_t length : {size, size >= 8 && data[size - 1] == 'F' ? std::size_t{EmbeddingWeights::expectedFileSize} : size}) {
    try {
      const auto header = EmbeddingWeights::checkHeader(bytes, length);
      if (header.vocabSize != 151936 || header.hiddenSize != 1024 || length != EmbeddingWeights::expectedFileSize) std::abort();
    } catch (const tessaro::Qwen3AsrError&) {
    }
  }
  return 0;
}
