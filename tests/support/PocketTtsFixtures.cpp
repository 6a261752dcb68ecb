/*
 * Builds the bytes of protobuf fields and, from them, a SentencePiece vocabulary, then writes that
 * and generated float tables into a folder laid out as a text-to-speech repository. Fields are
 * nested by passing one helper's bytes to another, and writeRepository runs the model, constants
 * and voice writers in turn.
 */
#include "tests/support/PocketTtsFixtures.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "Platform/ML/ModelWriter.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// Takes seven bits at a time, lowest first, and sets the high bit while more follow: 300 gives
// 0xAC 0x02. The loop tests at its end, so 0 still yields one byte.
std::string protobuf::varint(std::uint64_t value) {
  std::string bytes;
  do {
    const auto low = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
    bytes += static_cast<char>(value ? (low | 0x80) : low);
  } while (value);
  return bytes;
}

// The wire type takes the low three bits: field 1 with type 2 gives the byte 0x0A.
std::string protobuf::tag(std::uint64_t field, std::uint64_t wireType) { return varint(field << 3 | wireType); }

std::string protobuf::lengthDelimited(std::uint64_t field, std::string_view bytes) {
  return tag(field, 2) + varint(bytes.size()) + std::string(bytes);
}

std::string protobuf::fixed32(std::uint64_t field, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::string bytes = tag(field, 5);
  // Shifting puts the lowest byte first whatever the host's byte order.
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((bits >> (8 * i)) & 0xFF);
  return bytes;
}

SentencePieceModelWriter& SentencePieceModelWriter::piece(std::string_view text, float score) {
  return rawPiece(protobuf::lengthDelimited(1, text) + protobuf::fixed32(2, score));
}

SentencePieceModelWriter& SentencePieceModelWriter::rawPiece(std::string_view fields) {
  bytes_ += protobuf::lengthDelimited(1, fields);
  return *this;
}

SentencePieceModelWriter& SentencePieceModelWriter::raw(std::string_view bytes) {
  bytes_ += bytes;
  return *this;
}

std::string smallSentencePieceModel() {
  SentencePieceModelWriter writer;
  writer.raw(protobuf::lengthDelimited(2, "trainer settings, skipped"));
  writer.piece("\xE2\x96\x81", -3);
  for (char c = 'a'; c <= 'z'; ++c) writer.piece(std::string(1, c), -5);
  // The literals are split after \x81 because a hex escape runs on through any hex digit: joined
  // to "a" it would read as \x81a.
  for (const char* word : {"\xE2\x96\x81" "the", "\xE2\x96\x81" "a", "\xE2\x96\x81" "hello", "\xE2\x96\x81" "world", "ing", "."}) {
    writer.piece(word, -2);
  }
  return writer.bytes();
}

namespace pocket_tts {

std::string floatBytes(const std::vector<float>& values) {
  std::string bytes(values.size() * sizeof(float), '\0');
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());  // an empty vector's data may be null
  return bytes;
}

std::vector<float> ramp(std::size_t count, float step) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i) * step;
  return values;
}

void writeFile(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void writeModel(const fs::path& repoFolder, const std::string& name) {
  using platform::ml::MLMultiArrayDataType;
  platform::ml::ModelWriter writer;
  writer.input("x", MLMultiArrayDataType::float32, {1, 2})
      .op("relu", {"x"}, {"y"})
      .output("y", MLMultiArrayDataType::float32, {1, 2})
      .metadata("name", name);
  writer.writeCompiled(repoFolder, name);
}

void writeConstants(const fs::path& repoFolder, bool withTable) {
  const fs::path constants = repoFolder / "constants_bin";
  writeFile(constants / "bos_emb.bin", floatBytes(ramp(32)));
  if (withTable) {
    fs::create_directories(constants);
    // resize_file needs an existing file; cutting it to nothing first makes every byte it then
    // grows by read as zero.
    std::ofstream(constants / "text_embed_table.bin", std::ios::binary | std::ios::trunc).close();
    fs::resize_file(constants / "text_embed_table.bin", textEmbedTableBytes);  // zeros, sparse
  }
  writeFile(constants / "tokenizer.model", smallSentencePieceModel());
}

void writeVoice(const fs::path& repoFolder, const std::string& voice, float first) {
  // Whole numbers from 0 to 127999, which float32 holds exactly, so a shift by a small whole
  // `first` is exact as well, and two voices with different shifts differ in every value.
  std::vector<float> values = ramp(125 * 1024);
  for (auto& value : values) value += first;
  writeFile(repoFolder / "constants_bin" / (voice + "_audio_prompt.bin"), floatBytes(values));
}

void writeRepository(const fs::path& repoFolder, bool withTable) {
  for (const auto& name : generationModels) writeModel(repoFolder, name);
  writeConstants(repoFolder, withTable);
  writeVoice(repoFolder, "alba");
}

}  // namespace pocket_tts
}  // namespace testing_support
