#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Protobuf wire-format pieces for building SentencePiece model files byte by byte, so a test
// can write exactly the entry (or the malformed field) it needs.
namespace protobuf {
std::string varint(std::uint64_t value);
std::string tag(std::uint64_t field, std::uint64_t wireType);
std::string lengthDelimited(std::uint64_t field, std::string_view bytes);  // wire type 2
std::string fixed32(std::uint64_t field, float value);                     // wire type 5
}  // namespace protobuf

// A SentencePiece model file: vocabulary entries (field 1) holding a text (field 1) and a score
// (field 2), plus any raw bytes a test adds.
class SentencePieceModelWriter {
 public:
  SentencePieceModelWriter& piece(std::string_view text, float score);
  // An entry made of these raw field bytes.
  SentencePieceModelWriter& rawPiece(std::string_view fields);
  // Raw top-level bytes (other fields, broken data).
  SentencePieceModelWriter& raw(std::string_view bytes);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The model file of a small vocabulary: U+2581, the letters a-z, and a few words, with scores
// that favour whole words.
std::string smallSentencePieceModel();

// The text-to-speech repository folder, built for tests: the four generation models (tiny
// writer models), constants_bin with bos_emb.bin, text_embed_table.bin (the full 4001 x 1024
// table of zeros), tokenizer.model (smallSentencePieceModel) and voice prompts.
namespace pocket_tts {

inline const std::vector<std::string> generationModels = {"cond_step", "flowlm_step", "flow_decoder",
                                                         "mimi_decoder_v2"};

// Float32 values as a file's bytes (little-endian).
std::string floatBytes(const std::vector<float>& values);
// `count` values i x step, so a test can tell files apart.
std::vector<float> ramp(std::size_t count, float step = 1.0f);

void writeFile(const std::filesystem::path& file, std::string_view bytes);
void writeModel(const std::filesystem::path& repoFolder, const std::string& name);
// constants_bin; without the 16 MB table when `withTable` is false (a hub serves it generated).
void writeConstants(const std::filesystem::path& repoFolder, bool withTable = true);
inline constexpr std::uint64_t textEmbedTableBytes = std::uint64_t{4001} * 1024 * 4;
// <voice>_audio_prompt.bin of 125 x 1024 values starting at `first`.
void writeVoice(const std::filesystem::path& repoFolder, const std::string& voice, float first = 0);
// Everything above, with the voice "alba".
void writeRepository(const std::filesystem::path& repoFolder, bool withTable = true);

}  // namespace pocket_tts
}  // namespace testing_support
