/*
 * Builds a synthetic speech model set whose answers come from a table of codes and tokens.
 * melFor() and audioFor() put a code into a key mel frame as its loudest band; the encoder graph
 * copies it into column 0 of an output row, and the decoder graph caches that column, attends to
 * one cached row and looks its code up in the script. The rows set in the constructor and the
 * columns read in decoderWriter() share one layout and have to change together. The writer methods
 * read the members when called, so script(), vocabulary(), embeddingRow() and vary() have to come
 * first.
 */
#include "tests/support/Qwen3ModelBuilder.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/DSP/Half.hpp"
#include "tests/support/LocalHub.hpp"

namespace testing_support {

namespace fs = std::filesystem;
using platform::ml::DimensionRange;
using platform::ml::ModelWriter;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr std::int64_t hidden = 1024;
constexpr std::int64_t capacity = 512;
constexpr std::int64_t vocabSize = 151936;
// The first three ids select rows of the embedding table, so they must stay below vocabSize, the
// number of rows the file is sized for. endToken is an answer in the script instead.
constexpr std::int64_t audioStartToken = 151669;
constexpr std::int64_t audioEndToken = 151670;
constexpr std::int64_t placeholderToken = 151676;
constexpr std::int64_t endToken = 151645;
// Codes 0 to 127 for the bands, then 128 for the audio end and 129 for the placeholder: 130
// entries.
constexpr std::int64_t scriptSize = Qwen3ModelBuilder::codeCount + 2;

// The rotary inverse frequencies, each twice (the rotate-half layout of a 128-value row).
std::vector<float> inverseFrequencies() {
  std::vector<float> values(128);
  for (int i = 0; i < 64; ++i) {
    // The factor 0.0078125 is 1/128, so i = 0 gives 1 and i = 32 gives 1 / 1000000^0.5 = 0.001.
    // Since both halves are equal, a score summed over 128 columns counts each frequency twice,
    // which scales the scores but leaves their order alone.
    values[i] = values[i + 64] = 1.0f / std::pow(1000000.0f, static_cast<float>(2 * i) * 0.0078125f);
  }
  return values;
}

// A flexible sequence axis of 1...512 between fixed dimensions.
std::vector<DimensionRange> sequenceRanges(std::int64_t width) { return {{1, 1}, {1, capacity}, {width, width}}; }

// Shifting out the lowest byte first makes the file the same on any host byte order: 1024 becomes
// 00 04 00 00.
void writeLittleEndian32(std::ofstream& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Turns the map round, from id -> piece to piece -> id. When two ids share a piece the higher one
// stays, because the map is walked in ascending order.
std::string vocabularyJson(const std::map<std::int64_t, std::string>& pieces) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [id, piece] : pieces) object[piece] = id;
  return object.dump();
}

}  // namespace

Qwen3ModelBuilder::Qwen3ModelBuilder() : script_(scriptSize) {
  for (std::int64_t code = 0; code < codeCount; ++code) script_[static_cast<std::size_t>(code)] = static_cast<float>(code);
  script_[audioEndCode] = static_cast<float>(endToken);
  script_[placeholderCode] = static_cast<float>(unsplicedToken);
  vocabulary_ = {{unsplicedToken, "<unspliced>"}, {wrongPositionToken, "<wrong-position>"}, {wrongMaskToken, "<wrong-mask>"}};
  // The decoder caches the first four columns of a row: 0 is the code, 1 the frame index in
  // encoder rows, 2 marks the audio start and 3 the audio end. Encoder rows hold zeros in columns
  // 2 and 3, so the largest value there points at the marker row.
  embeddingRows_[audioStartToken] = {0, 0, 1, 0};
  embeddingRows_[audioEndToken] = {static_cast<float>(audioEndCode), 0, 0, 1};
  embeddingRows_[placeholderToken] = {static_cast<float>(placeholderCode)};
}

Qwen3ModelBuilder& Qwen3ModelBuilder::script(std::int64_t code, std::int64_t token) {
  // Codes 0 to 129 are accepted, so the audio-end and placeholder answers can be replaced too. The
  // check comes before the write and leaves the script unchanged when it throws.
  if (code < 0 || code >= scriptSize) throw std::out_of_range("Qwen3ModelBuilder: no code " + std::to_string(code));
  script_[static_cast<std::size_t>(code)] = static_cast<float>(token);
  return *this;
}

Qwen3ModelBuilder& Qwen3ModelBuilder::vocabulary(const std::map<std::int64_t, std::string>& pieces) {
  // Merges into the existing pieces; an id that is already present, a check token included, takes
  // the new piece.
  for (const auto& [id, piece] : pieces) vocabulary_[id] = piece;
  return *this;
}

Qwen3ModelBuilder& Qwen3ModelBuilder::embeddingRow(std::int64_t id, std::vector<float> values) {
  // Replaces the whole row, markers included, if the id already has one. The id must lie in
  // 0...vocabSize - 1 and the row hold at most 1024 values, since writeEmbeddings() seeks by id
  // and writes the values one after another.
  embeddingRows_[id] = std::move(values);
  return *this;
}

Qwen3ModelBuilder& Qwen3ModelBuilder::vary(Variations variations) {
  // Replaces the whole set: a field left at its default in a second call goes back to that
  // default.
  variations_ = variations;
  return *this;
}

ModelWriter Qwen3ModelBuilder::encoderWriter() const {
  const std::int64_t frames = variations_.encoderFrames;
  std::vector<float> frameIndex(static_cast<std::size_t>(frames));
  for (std::int64_t k = 0; k < frames; ++k) frameIndex[static_cast<std::size_t>(k)] = static_cast<float>(k);
  // The same name goes to the last operation and to the declared output, so the variation gives a
  // consistent model that merely lacks the expected name.
  const std::string output = variations_.withoutAudioFeatures ? "encoder_output" : "audio_features";
  ModelWriter writer;
  // With 13 frames the slice ends at 99, exclusive, so the last key frame is 98, inside the window
  // of 100. The code, the frame index and 1022 zeros then make up the 1024 columns of a row.
  writer.input("mel_input", f32, {1, 128, 100})
      .constant("frame_index", f32, {1, frames, 1}, frameIndex)
      .constant("padding", f32, {1, frames, hidden - 2}, std::vector<float>(static_cast<std::size_t>(frames * (hidden - 2))))
      // Key frames 2, 10, ..., one per output frame; each one's loudest band is its code.
      .op("slice", {"mel_input"}, {"key_frames"}, {{"axis", 2}, {"start", 2}, {"end", 2 + 8 * (frames - 1) + 1}, {"step", 8}})
      .op("argmax", {"key_frames"}, {"codes"}, {{"axis", 1}})
      .op("reshape", {"codes"}, {"code_column"}, {{"shape", {1, frames, 1}}})
      .op("concat", {"code_column", "frame_index", "padding"}, {output}, {{"axis", 2}})
      .output(output, f32, {1, frames, hidden});
  return writer;
}

ModelWriter Qwen3ModelBuilder::decoderWriter() const {
  const std::int64_t depth = variations_.logitCount;
  const std::string output = variations_.withoutLogits ? "output_logits" : "logits";
  ModelWriter w;
  // Each state names the tensor that becomes its next value. The graph uses the old counter as the
  // write offset and position_next as the number of written rows: a prompt of 30 rows fills
  // 0...29, and the next single row goes to 30 and makes the counter 31.
  w.input("hidden_states", f32, {1, 1, hidden}, sequenceRanges(hidden))
      .input("position_cos", f32, {1, 1, 128}, sequenceRanges(128))
      .input("position_sin", f32, {1, 1, 128}, sequenceRanges(128))
      .input("attention_mask", f32, {1, 1, 1, 1}, {{1, 1}, {1, 1}, {1, capacity}, {1, capacity}})
      .state("position", f32, {1}, "position_next")
      .state("cos_cache", f32, {1, capacity, 128}, "cos_cache_next")
      .state("sin_cache", f32, {1, capacity, 128}, "sin_cache_next")
      .state("value_cache", f32, {1, capacity, 4}, "value_cache_next")
      .constant("inv_freq", f32, {128}, inverseFrequencies())
      .constant("four", f32, {1}, {4})
      .constant("masked", f32, {1}, {-1000000000.0f})
      .constant("rope_tolerance", f32, {1}, {1e-3f})
      .constant("mask_tolerance", f32, {1}, {0.5f})
      .constant("script", f32, {scriptSize}, script_)
      .constant("wrong_position", f32, {1}, {static_cast<float>(wrongPositionToken)})
      .constant("wrong_mask", f32, {1}, {static_cast<float>(wrongMaskToken)});

  // The cache: this call's rows written at the counter, which then advances by L.
  w.op("shape", {"hidden_states"}, {"hidden_shape"})
      .op("slice", {"hidden_shape"}, {"length"}, {{"axis", 0}, {"start", 1}, {"end", 2}})
      .op("add", {"position", "length"}, {"position_next"})
      .op("slice_update", {"cos_cache", "position_cos", "position"}, {"cos_cache_next"}, {{"axis", 1}})
      .op("slice_update", {"sin_cache", "position_sin", "position"}, {"sin_cache_next"}, {{"axis", 1}})
      .op("slice", {"hidden_states"}, {"hidden_head"}, {{"axis", 2}, {"start", 0}, {"end", 4}})
      .op("slice_update", {"value_cache", "hidden_head", "position"}, {"value_cache_next"}, {{"axis", 1}});

  // Rotary rows must be those of the positions the counter says they are.
  w.op("range", {"hidden_states"}, {"row_index"}, {{"axis", 1}})
      .op("add", {"row_index", "position"}, {"row_position"})
      .op("reshape", {"row_position"}, {"row_column"}, {{"shape", {-1, 1}}})
      .op("mul", {"row_column", "inv_freq"}, {"row_angles"})
      .op("cos", {"row_angles"}, {"expected_cos"})
      .op("sin", {"row_angles"}, {"expected_sin"});
  // Both halves get the same check. Taking the largest distance over rows and columns means that
  // one wrong value anywhere fails the call.
  for (const std::string kind : {"cos", "sin"}) {
    w.op("reshape", {"position_" + kind}, {"given_" + kind}, {{"shape", {-1, 128}}})
        .op("sub", {"given_" + kind, "expected_" + kind}, {kind + "_difference"})
        .op("abs", {kind + "_difference"}, {kind + "_distance"})
        .op("reduce_max", {kind + "_distance"}, {kind + "_error"}, {{"axes", {0, 1}}});
  }
  // A shift by one position turns the column of frequency 1 by a full radian, which moves its
  // cosine or sine by more than 0.6, far above the tolerance of 0.001 left for rounding.
  w.op("maximum", {"cos_error", "sin_error"}, {"rope_error"}).op("less", {"rope_error", "rope_tolerance"}, {"rope_ok"});

  // The mask must be causal over the written positions: [Q = L, K = counter after this call].
  w.op("range", {"attention_mask"}, {"query_index"}, {{"axis", 2}})
      .op("add", {"query_index", "position"}, {"query_position"})
      .op("reshape", {"query_position"}, {"query_column"}, {{"shape", {-1, 1}}})
      .op("range", {"attention_mask"}, {"key_position"}, {{"axis", 3}})
      .op("less", {"query_column", "key_position"}, {"future"})
      .op("mul", {"future", "masked"}, {"expected_mask"})
      .op("sub", {"attention_mask", "expected_mask"}, {"mask_difference"})
      .op("abs", {"mask_difference"}, {"mask_distance"})
      .op("reduce_max", {"mask_distance"}, {"mask_error"}, {{"axes", {0, 1, 2, 3}}})
      .op("less", {"mask_error", "mask_tolerance"}, {"mask_values_ok"})
      .op("shape", {"attention_mask"}, {"mask_shape"})
      .op("slice", {"mask_shape"}, {"mask_queries"}, {{"axis", 0}, {"start", 2}, {"end", 3}})
      .op("slice", {"mask_shape"}, {"mask_keys"}, {{"axis", 0}, {"start", 3}, {"end", 4}})
      .op("equal", {"mask_queries", "length"}, {"queries_ok"})
      .op("equal", {"mask_keys", "position_next"}, {"keys_ok"})
      .op("mul", {"mask_values_ok", "queries_ok"}, {"mask_rows_ok"})
      .op("mul", {"mask_rows_ok", "keys_ok"}, {"mask_ok"});

  // D: from the last prompt position back to the first audio frame (audio end + 5 - (start + 1)).
  for (const auto& [marker, column] : {std::pair{std::string("audio_start"), 2}, std::pair{std::string("audio_end"), 3}}) {
    // Searches the updated cache, not the old one, so the call that writes the prompt already
    // finds its own markers. The argmax is the cache row, hence the position, of the marker.
    w.op("slice", {"value_cache_next"}, {marker + "_values"}, {{"axis", 2}, {"start", column}, {"end", column + 1}})
        .op("reshape", {marker + "_values"}, {marker + "_row"}, {{"shape", {1, capacity}}})
        .op("argmax", {marker + "_row"}, {marker}, {{"axis", 1}});
  }
  // With the start marker at 10, 13 frames at 11...23 and the end marker at 24, the last prompt
  // position is 29 and D is 14 + 4 = 18. Scores peak where the key position equals the query
  // position minus D: 29 reads row 11, 30 reads row 12, and 42 reads row 24, the end marker. The
  // clip keeps the code a valid script index. The rotary check is applied last, so
  // wrongPositionToken wins when the mask is wrong as well.
  w.op("sub", {"audio_end", "audio_start"}, {"marker_gap"})
      .op("add", {"marker_gap", "four"}, {"distance"})
      .op("mul", {"distance", "inv_freq"}, {"distance_angles"})
      .op("cos", {"distance_angles"}, {"distance_cos"})
      .op("sin", {"distance_angles"}, {"distance_sin"})
      .op("slice", {"position_cos"}, {"last_cos_row"}, {{"axis", 1}, {"start", -1}})
      .op("slice", {"position_sin"}, {"last_sin_row"}, {{"axis", 1}, {"start", -1}})
      .op("reshape", {"last_cos_row"}, {"last_cos"}, {{"shape", {1, 128}}})
      .op("reshape", {"last_sin_row"}, {"last_sin"}, {{"shape", {1, 128}}})
      // The query rotated back by D: cos and sin of (query angle - D angle).
      .op("mul", {"last_cos", "distance_cos"}, {"cc"})
      .op("mul", {"last_sin", "distance_sin"}, {"ss"})
      .op("add", {"cc", "ss"}, {"query_cos"})
      .op("mul", {"last_sin", "distance_cos"}, {"sc"})
      .op("mul", {"last_cos", "distance_sin"}, {"cs"})
      .op("sub", {"sc", "cs"}, {"query_sin"})
      .op("reshape", {"cos_cache_next"}, {"key_cos"}, {{"shape", {capacity, 128}}})
      .op("reshape", {"sin_cache_next"}, {"key_sin"}, {{"shape", {capacity, 128}}})
      .op("matmul", {"key_cos", "query_cos"}, {"score_cos"}, {{"transpose_b", true}})
      .op("matmul", {"key_sin", "query_sin"}, {"score_sin"}, {{"transpose_b", true}})
      .op("add", {"score_cos", "score_sin"}, {"scores"})
      .op("reshape", {"scores"}, {"score_row"}, {{"shape", {1, capacity}}})
      // Rows not yet written never win.
      .op("range", {}, {"cache_index"}, {{"size", capacity}})
      .op("less", {"cache_index", "position_next"}, {"written"})
      .op("where", {"written", "score_row", "masked"}, {"visible_scores"})
      .op("argmax", {"visible_scores"}, {"target"}, {{"axis", 1}})
      .op("slice", {"value_cache_next"}, {"code_values"}, {{"axis", 2}, {"start", 0}, {"end", 1}})
      .op("reshape", {"code_values"}, {"codes"}, {{"shape", nlohmann::json::array({capacity})}})
      .op("gather", {"codes", "target"}, {"code"}, {{"axis", 0}})
      .op("clip", {"code"}, {"known_code"}, {{"min", 0}, {"max", scriptSize - 1}})
      .op("gather", {"script", "known_code"}, {"scripted"}, {{"axis", 0}})
      .op("where", {"mask_ok", "scripted", "wrong_mask"}, {"mask_checked"})
      .op("reshape", {"rope_ok"}, {"rope_ok_flat"}, {{"shape", nlohmann::json::array({1})}})
      .op("where", {"rope_ok_flat", "mask_checked", "wrong_position"}, {"token"})
      .op("one_hot", {"token"}, {"token_logits"}, {{"depth", depth}})
      .op("reshape", {"token_logits"}, {output}, {{"shape", {1, 1, depth}}})
      .output(output, f32, {1, 1, depth});
  return w;
}

void Qwen3ModelBuilder::writeEmbeddings(const fs::path& folder) const {
  const fs::path file = folder / "qwen3_asr_embeddings.bin";
  {
    // The inner scope closes the stream, so the 8-byte header is on disk before the file is
    // resized and opened again.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    writeLittleEndian32(out, static_cast<std::uint32_t>(vocabSize));
    writeLittleEndian32(out, static_cast<std::uint32_t>(hidden));
  }
  // Full length without writing it: the table is a sparse file of zero rows.
  fs::resize_file(file, 8 + static_cast<std::uint64_t>(vocabSize) * hidden * 2);
  // Opening with both in and out keeps the contents; out alone would empty the file and lose the
  // header and the length.
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [id, values] : embeddingRows_) {
    // Skips the header and id rows of 1024 two-byte values: row 1 starts at byte 2056. Columns
    // past the given values keep the zeros of the resized file.
    out.seekp(static_cast<std::streamoff>(8 + id * hidden * 2));
    for (float value : values) {
      // Half precision holds whole numbers up to 2048 exactly, so codes up to 129 and the markers
      // survive the conversion. The low byte goes first, as in the header.
      const std::uint16_t half = platform::dsp::floatToHalf(value);
      out.put(static_cast<char>(half & 0xFF));
      out.put(static_cast<char>(half >> 8));
    }
  }
}

void Qwen3ModelBuilder::writeVocabulary(const fs::path& folder) const {
  std::ofstream(folder / "vocab.json", std::ios::binary | std::ios::trunc) << vocabularyJson(vocabulary_);
}

void Qwen3ModelBuilder::writeModelSet(const fs::path& folder) const {
  // Has to come first, because the embedding and vocabulary writers open their files in this
  // folder without creating it.
  fs::create_directories(folder);
  encoderWriter().writeCompiled(folder, "qwen3_asr_audio_encoder");
  decoderWriter().writeCompiled(folder, "qwen3_asr_decoder_stateful");
  writeEmbeddings(folder);
  writeVocabulary(folder);
}

void Qwen3ModelBuilder::publish(LocalHub& hub, const fs::path& staging) const {
  fs::create_directories(staging);
  // Only the models pass through the staging folder; the table and the vocabulary are handed to
  // the hub as text.
  const auto encoder = encoderWriter().writeCompiled(staging, "qwen3_asr_audio_encoder");
  const auto decoder = decoderWriter().writeCompiled(staging, "qwen3_asr_decoder_stateful");
  hub.addFolder(hubRepository, "f32/qwen3_asr_audio_encoder.mlmodelc", encoder);
  hub.addFolder(hubRepository, "f32/qwen3_asr_decoder_stateful.mlmodelc", decoder);
  hub.addFile(hubRepository, "f32/qwen3_asr_embeddings.bin", "stand-in table");
  hub.addFile(hubRepository, "f32/vocab.json", vocabularyJson(vocabulary_));
}

std::int64_t Qwen3ModelBuilder::encoderFramesFor(std::int64_t melFrames) {
  const std::int64_t rest = melFrames % 100;
  // Adding 7 before the division rounds up, and a rest of 0 still gives 0. For 250 mel frames: 2 *
  // 13 + 57 / 8 = 26 + 7 = 33.
  return melFrames / 100 * 13 + (rest + 7) / 8;
}

// Counts on 13 encoder frames per window, whatever variations_ says. Ordinal 15 is frame 2 of the
// second window: 100 + 2 * 8 + 2 = 118.
std::int64_t Qwen3ModelBuilder::keyMelFrame(std::int64_t ordinal) { return ordinal / 13 * 100 + ordinal % 13 * 8 + 2; }

std::vector<std::vector<float>> Qwen3ModelBuilder::melFor(const std::vector<std::int64_t>& codes, std::int64_t melFrames) {
  std::vector<std::vector<float>> mel(128, std::vector<float>(static_cast<std::size_t>(melFrames), -1.5f));
  for (std::size_t j = 0; j < codes.size(); ++j) {
    const std::int64_t frame = keyMelFrame(static_cast<std::int64_t>(j));
    // A negative code leaves its frame silent, and a code whose key frame lies past the end is
    // dropped: with 100 mel frames, ordinal 13 would need frame 102. Other codes must be below
    // 128, as they index the bands.
    if (frame < melFrames && codes[j] >= 0) mel[static_cast<std::size_t>(codes[j])][static_cast<std::size_t>(frame)] = 1.0f;
  }
  return mel;
}

double Qwen3ModelBuilder::bandCentre(std::int64_t band) {
  const double melMax = 2595.0 * std::log10(1.0 + 8000.0 / 700.0);
  // The range from 0 to 8000 Hz is cut into 129 equal steps on the mel scale, which gives 128
  // inner points. Band 0 sits on the first and band 127 on the last, below 8000 Hz.
  const double mel = static_cast<double>(band + 1) * melMax / 129.0;
  return (std::pow(10.0, mel / 2595.0) - 1.0) * 700.0;
}

std::vector<float> Qwen3ModelBuilder::audioFor(const std::vector<std::int64_t>& codes, std::size_t samples) {
  std::vector<float> audio(samples, 0.0f);
  for (std::size_t j = 0; j < codes.size(); ++j) {
    if (codes[j] < 0) continue;
    const double frequency = bandCentre(codes[j]);
    // One mel frame is 160 samples, so key frame 2 starts at sample 320 and key frame 10 at 1600.
    // Tones of 400 samples therefore never overlap.
    const auto start = static_cast<std::size_t>(keyMelFrame(static_cast<std::int64_t>(j)) * 160);
    // The second condition cuts a tone at the end of the audio, and skips it when it would start
    // beyond that.
    for (std::size_t i = 0; i < 400 && start + i < samples; ++i) {
      audio[start + i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / 16000.0));
    }
  }
  return audio;
}

}  // namespace testing_support
