#include "Tessaro/ASR/Qwen3/EmbeddingWeights.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/DSP/Half.hpp"
#include "Platform/Runtime/MappedFile.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrConfig.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Tessaro/Shared/SystemInfo.hpp"

namespace tessaro {

namespace {

std::uint32_t littleEndian32(const std::byte* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint32_t>(at[i]);
  return value;
}

std::string mismatch(const char* what, std::uint64_t read, std::uint64_t expected) {
  return std::string(what) + std::to_string(read) + " != config " + std::to_string(expected);
}

}  // namespace

std::string EmbeddingWeights::buildProcessor() {
  if constexpr (SystemInfo::isAppleSilicon) return "arm64";
#if defined(__x86_64__)
  return "x86_64";
#else
  return "unknown";
#endif
}

EmbeddingWeights::Header EmbeddingWeights::checkHeader(const std::byte* data, std::size_t size) {
  if (size < headerBytes) throw Qwen3AsrError::invalidVocabulary();
  const Header header{littleEndian32(data), littleEndian32(data + 4)};
  if (header.vocabSize != Qwen3AsrConfig::vocabSize) {
    throw Qwen3AsrError::generationFailed(mismatch("Embedding vocab size ", header.vocabSize, Qwen3AsrConfig::vocabSize));
  }
  if (header.hiddenSize != Qwen3AsrConfig::hiddenSize) {
    throw Qwen3AsrError::generationFailed(mismatch("Embedding hidden size ", header.hiddenSize, Qwen3AsrConfig::hiddenSize));
  }
  if (size != expectedFileSize) {
    throw Qwen3AsrError::generationFailed("Embedding file size mismatch: expected " + std::to_string(expectedFileSize) +
                                          ", got " + std::to_string(size));
  }
  return header;
}

// The table stays mapped rather than read, so only the rows looked up are loaded. A writer that
// truncates the file in place while it is mapped makes the next lookup of a row past the new end
// die of SIGBUS; the model store's downloads rename finished files into place, which leaves the
// mapping on the old, whole file, so only a writer outside the package can do that.
EmbeddingWeights::EmbeddingWeights(const std::filesystem::path& file, const ProcessorCheck& processor)
    : data_(platform::MappedFile::map(file, platform::MappedFile::Access::random)),
      header_(checkHeader(data_->data(), data_->size())),
      lookupsSupported_(processor && processor() == "arm64") {}

void EmbeddingWeights::copyEmbedding(std::int64_t id, float* destination) const {
  const auto width = static_cast<std::size_t>(header_.hiddenSize);
  if (id < 0 || id >= header_.vocabSize) {
    std::fill_n(destination, width, 0.0f);
    return;
  }
  if (!lookupsSupported_) throw ASRError::unsupportedPlatform("Qwen3-ASR requires Apple Silicon (arm64)");
  // Rows start at even offsets of a page-aligned mapping, so they are aligned for 16-bit reads.
  const std::byte* row = data_->data() + headerBytes + static_cast<std::size_t>(id) * width * 2;
  platform::dsp::halfToFloat(reinterpret_cast<const std::uint16_t*>(row), destination, width);
}

std::vector<float> EmbeddingWeights::embedding(std::int64_t id) const {
  std::vector<float> row(static_cast<std::size_t>(header_.hiddenSize));
  copyEmbedding(id, row.data());
  return row;
}

std::vector<std::vector<float>> EmbeddingWeights::embeddings(const std::vector<std::int32_t>& ids) const {
  std::vector<std::vector<float>> rows;
  rows.reserve(ids.size());
  for (std::int32_t id : ids) rows.push_back(embedding(id));
  return rows;
}

}  // namespace tessaro
