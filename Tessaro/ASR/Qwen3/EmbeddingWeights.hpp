#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class MappedFile;
}

namespace tessaro {

// The Qwen3 token-embedding table, "qwen3_asr_embeddings.bin": two little-endian unsigned
// 32-bit header values (vocabulary size 151936, hidden size 1024), then one row of 1024 IEEE
// half-precision values per token id. The whole file is mapped read-only, so its pages load
// only as rows are read; rows are widened to 32-bit floats on lookup. Immutable: lookups may run
// from any thread, and copies of a model set share one table.
class EmbeddingWeights {
 public:
  // The processor the lookups run on, by name ("arm64", "x86_64"). In-range lookups are
  // refused unless it answers "arm64"; tests inject the answer.
  using ProcessorCheck = std::function<std::string()>;
  static std::string buildProcessor();  // the processor this build targets

  static constexpr std::uint64_t headerBytes = 8;
  // 8 + 151936 x 1024 x 2.
  static constexpr std::uint64_t expectedFileSize = 311164936;

  // Maps `file` and checks its header and length (see checkHeader). A file that cannot be
  // opened or mapped throws std::system_error naming it.
  explicit EmbeddingWeights(const std::filesystem::path& file, const ProcessorCheck& processor = buildProcessor);

  struct Header {
    std::int64_t vocabSize = 0;
    std::int64_t hiddenSize = 0;
  };
  // The checks of a table of `size` bytes starting with `data`, in order: fewer than 8 bytes is
  // Qwen3AsrError::invalidVocabulary; a vocabulary size other than 151936, then a hidden size
  // other than 1024, then a length other than 311164936 are generationFailed naming the value
  // read and the one expected.
  static Header checkHeader(const std::byte* data, std::size_t size);

  std::int64_t vocabSize() const noexcept { return header_.vocabSize; }
  std::int64_t hiddenSize() const noexcept { return header_.hiddenSize; }

  // Row `id` widened to 1024 floats; 1024 zeros for an id outside [0, vocabSize). An in-range
  // id on a processor other than arm64 throws ASRError::unsupportedPlatform ("Qwen3-ASR
  // requires Apple Silicon (arm64)").
  std::vector<float> embedding(std::int64_t id) const;
  // One row per id, in order.
  std::vector<std::vector<float>> embeddings(const std::vector<std::int32_t>& ids) const;
  // The same as embedding(id), written to `destination` (hiddenSize floats), allocating nothing.
  void copyEmbedding(std::int64_t id, float* destination) const;

 private:
  std::shared_ptr<const platform::MappedFile> data_;  // the whole file, header included
  Header header_;
  bool lookupsSupported_ = false;
};

}  // namespace tessaro
