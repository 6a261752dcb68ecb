/*
 * Turns a table of logit rows into a small model set whose outputs are known beforehand: the front
 * end recovers a row number from each audio block and the encoder looks that row up. Adding a row
 * returns the number that the test audio must carry. The write methods put the table, pieces and
 * variations into files as they stand at that moment, so rows and variations have to be set first.
 * Both models take their mel shape from one helper, which keeps the output of the first matched to
 * the input of the second.
 */
#include "tests/support/CtcModelBuilder.hpp"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/ML/ModelWriter.hpp"
#include "tests/support/LocalHub.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace testing_support {

namespace fs = std::filesystem;
using platform::ml::MLMultiArrayDataType;
using platform::ml::ModelWriter;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto f16 = MLMultiArrayDataType::float16;
constexpr auto i32 = MLMultiArrayDataType::int32;

// Rounds a non-negative float tensor to whole numbers: trunc(x + 0.5).
void round(ModelWriter& writer, const std::string& in, const std::string& out) {
  // The cast drops the fraction, so 2.4 becomes 2.9 and then 2, while 2.5 becomes 3.0 and then 3.
  // The helper tensors are named after `out`, so two calls on one writer need different `out`
  // names.
  writer.constant(out + "_half", f32, {1}, {0.5f})
      .op("add", {in, out + "_half"}, {out + "_shifted"})
      .op("cast", {out + "_shifted"}, {out}, {{"dtype", "int32"}});
}

// The empty dimension takes precedence over melRank, and a rank other than 4 gives the
// three-dimensional shape. Both non-empty shapes hold 188 elements, so a plain reshape converts
// between them and the flat list of codes.
platform::ml::Shape melShape(const CtcModelBuilder::Variations& variations) {
  if (variations.melEmptyLastDimension) return {1, CtcModelBuilder::windowFrames, 0};
  if (variations.melRank == 4) return {1, 1, CtcModelBuilder::windowFrames, 1};
  return {1, 1, CtcModelBuilder::windowFrames};
}

ModelWriter melSpectrogram(const CtcModelBuilder::Variations& variations) {
  ModelWriter writer;
  const bool flat = variations.audioRank == 1;
  // The slice takes samples 0, 1280, ... 239360. The window holds 187.5 blocks, so the 188th frame
  // comes from a half block whose first sample is still inside the window.
  writer.input("audio", variations.audioFloat16 ? f16 : f32,
               flat ? platform::ml::Shape{CtcModelBuilder::windowSamples} : platform::ml::Shape{1, CtcModelBuilder::windowSamples})
      .input("audio_length", i32, {1})
      .op("slice", {"audio"}, {"firsts"}, {{"axis", flat ? 0 : 1}, {"start", 0}, {"step", CtcModelBuilder::samplesPerCode}})
      .constant("scale", f32, {1}, {128.0f})
      .op("mul", {"firsts", "scale"}, {"scaled"});
  if (variations.failingPredictions) writer.input("unfed", f32, {1});
  round(writer, "scaled", "codes");
  const auto shape = melShape(variations);
  const std::string features = variations.melFeaturesMissing ? "features" : "melspectrogram_features";
  // A reshape cannot turn 188 codes into zero elements. The codes therefore get a last axis of
  // size 1 first, and the slice from 0 to 0 empties it.
  if (variations.melEmptyLastDimension) {
    writer.op("reshape", {"codes"}, {"frameCodes"}, {{"shape", {1, CtcModelBuilder::windowFrames, 1}}})
        .op("slice", {"frameCodes"}, {features}, {{"axis", 2}, {"start", 0}, {"end", 0}});
  } else {
    writer.op("reshape", {"codes"}, {features}, {{"shape", shape}});
  }
  writer.output(features, f32, shape);
  if (variations.melLengthOutput) {
    // Adding 1279 before the division makes the truncating cast round up: a length of 1280 gives
    // 2559 / 1280 and so 1 frame, 1281 gives 2560 / 1280 and so 2.
    writer.constant("partialFrame", f32, {1}, {static_cast<float>(CtcModelBuilder::samplesPerCode - 1)})
        .constant("frameSize", f32, {1}, {static_cast<float>(CtcModelBuilder::samplesPerCode)})
        .op("add", {"audio_length", "partialFrame"}, {"roundedUp"})
        .op("div", {"roundedUp", "frameSize"}, {"frames"})
        .op("cast", {"frames"}, {"mel_length"}, {{"dtype", "int32"}})
        .output("mel_length", i32, {1});
  }
  return writer;
}

}  // namespace

CtcModelBuilder::CtcModelBuilder(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {
  // This row must be the first in the table, because silent samples scale to code 0. The row
  // length comes from columns(), which can be used here since pieces_ is already initialised.
  std::vector<float> silence(static_cast<std::size_t>(columns()), -10.0f);
  silence.back() = 0.0f;
  table_.push_back(std::move(silence));
}

CtcModelBuilder& CtcModelBuilder::vary(Variations variations) {
  // Replaces the whole set of variations. A second call does not add to the first, and fields left
  // out return to their defaults.
  variations_ = variations;
  return *this;
}

int CtcModelBuilder::add(std::vector<float> logits) {
  // writeEncoder joins the rows into one flat tensor, where a row of another length would shift
  // every row after it.
  if (static_cast<std::int64_t>(logits.size()) != columns()) throw std::invalid_argument("a row needs one logit per column");
  // The count includes the silence row. With 127 rows the highest code is 126, an amplitude of
  // 126/128, which stays below full scale.
  if (table_.size() >= 127) throw std::length_error("coded audio has room for 126 scripted rows");
  table_.push_back(std::move(logits));
  return static_cast<int>(table_.size() - 1);
}

int CtcModelBuilder::addPeak(std::int64_t column, float logit, float others) {
  std::vector<float> row(static_cast<std::size_t>(columns()), others);
  // at() throws for a column outside the row, and a negative column becomes a huge index that
  // throws too. The blank column is allowed.
  row.at(static_cast<std::size_t>(column)) = logit;
  return add(std::move(row));
}

void CtcModelBuilder::writeModelSet(const fs::path& folder) const {
  fs::create_directories(folder);
  writeMelSpectrogram(folder);
  writeEncoder(folder);
  writeVocabulary(folder);
  writeTokenizer(folder);
}

fs::path CtcModelBuilder::writeMelSpectrogram(const fs::path& folder) const {
  return melSpectrogram(variations_).writeCompiled(folder, "MelSpectrogram");
}

fs::path CtcModelBuilder::writeMelSpectrogramSource(const fs::path& folder) const {
  fs::create_directories(folder);
  const fs::path package = melSpectrogram(variations_).writePackage(folder, "MelSpectrogramSource");
  const fs::path shipped = folder / "MelSpectrogram.mlmodelc";
  // The source package takes the place of any compiled front end already in the folder, so this
  // has to run after writeModelSet to have an effect. The old folder goes first because a rename
  // cannot replace a directory that has content.
  fs::remove_all(shipped);
  fs::rename(package, shipped);
  return shipped;
}

fs::path CtcModelBuilder::writeEncoder(const fs::path& folder) const {
  using Head = Variations::Head;
  std::vector<float> table;
  // Rows are laid end to end, so the constant of shape [rows, V] has one code's logits in each row
  // and gather along axis 0 picks whole rows.
  for (const auto& row : table_) table.insert(table.end(), row.begin(), row.end());
  const auto rows = static_cast<std::int64_t>(table_.size());
  const std::int64_t v = columns();
  ModelWriter writer;
  // A front end without mel frames never reaches the encoder, which keeps the usual input.
  auto encoderVariations = variations_;
  encoderVariations.melEmptyLastDimension = false;
  writer.input("melspectrogram_features", f32, melShape(encoderVariations))
      .input("mel_length", i32, {1})
      .input("input_1", f16, {1, 1, 1, 1})
      .op("reshape", {"melspectrogram_features"}, {"frameCodes"}, {{"shape", {windowFrames}}});
  if (variations_.failingPredictions) writer.input("unfed", f32, {1});
  // The codes arrive as floats, but gather needs whole-number indices. The audio may only carry
  // codes of rows that were added.
  round(writer, "frameCodes", "rows");
  writer.constant("logits", f32, {rows, v}, table).op("gather", {"logits", "rows"}, {"tableLogits"}, {{"axis", 0}});
  if (variations_.encoderRevealsMelLength) {
    // Only column 0 is non-zero, so the product leaves the other columns unchanged. A length of
    // 188 adds 11.75, which lifts column 0 of a silent frame from -10 to 1.75, above the blank's
    // 0, so decoded text can change as well.
    std::vector<float> firstColumn(static_cast<std::size_t>(v), 0.0f);
    firstColumn[0] = 1.0f / 16;
    writer.constant("firstColumn", f32, {v}, firstColumn)
        .op("mul", {"mel_length", "firstColumn"}, {"reveal"})
        .op("add", {"tableLogits", "reveal"}, {"frameLogits"});
  } else {
    // The shape is already [188, V] here. The step gives the tensor the name that every head below
    // reads.
    writer.op("reshape", {"tableLogits"}, {"frameLogits"}, {{"shape", {windowFrames, v}}});
  }
  switch (variations_.head) {
    case Head::raw:
      writer.op("reshape", {"frameLogits"}, {"ctc_head_raw_output"}, {{"shape", {1, windowFrames, v}}})
          .output("ctc_head_raw_output", f32, {1, windowFrames, v});
      break;
    case Head::rawChannelsFirst:
      // The transpose has to come before the reshape. A reshape alone keeps the element order and
      // would mix frames with columns.
      writer.op("transpose", {"frameLogits"}, {"columnMajor"}, {{"perm", {1, 0}}})
          .op("reshape", {"columnMajor"}, {"ctc_head_raw_output"}, {{"shape", {1, v, 1, windowFrames}}})
          .output("ctc_head_raw_output", f32, {1, v, 1, windowFrames});
      break;
    case Head::softmaxOnly:
      writer.op("softmax", {"frameLogits"}, {"probabilities"}, {{"axis", -1}})
          .op("reshape", {"probabilities"}, {"ctc_head_output"}, {{"shape", {1, windowFrames, v}}})
          .output("ctc_head_output", f32, {1, windowFrames, v});
      break;
    case Head::none:
      writer.op("reshape", {"frameLogits"}, {"ctc_logits"}, {{"shape", {1, windowFrames, v}}})
          .output("ctc_logits", f32, {1, windowFrames, v});
      break;
    case Head::rankTwo:
      writer.op("reshape", {"frameLogits"}, {"ctc_head_raw_output"}, {{"shape", {windowFrames, v}}})
          .output("ctc_head_raw_output", f32, {windowFrames, v});
      break;
    case Head::noFrames:
      writer.op("reshape", {"frameLogits"}, {"timeMajor"}, {{"shape", {1, windowFrames, v}}})
          .op("slice", {"timeMajor"}, {"ctc_head_raw_output"}, {{"axis", 1}, {"start", 0}, {"end", 0}})
          .output("ctc_head_raw_output", f32, {1, 0, v});
      break;
  }
  return writer.writeCompiled(folder, "AudioEncoder");
}

void CtcModelBuilder::writeVocabulary(const fs::path& folder) const {
  fs::create_directories(folder);
  nlohmann::json json = nlohmann::json::object();
  // The ids are string keys, which the JSON object sorts as text, "10" before "2". A reader must
  // go by the key and not by the position.
  for (std::size_t id = 0; id < pieces_.size(); ++id) json[std::to_string(id)] = pieces_[id].text;
  std::ofstream(folder / "vocab.json") << json.dump();
}

void CtcModelBuilder::writeTokenizer(const fs::path& folder) const {
  fs::create_directories(folder);
  nlohmann::json vocab = nlohmann::json::array();
  // Each entry is a [text, score] pair, and its position is the token id, so the order has to
  // match the logit columns.
  for (const auto& piece : pieces_) vocab.push_back({piece.text, piece.score});
  // The same settings serve the pre-tokenizer and the decoder, so the word marks put in when
  // encoding are turned back into spaces when decoding.
  const nlohmann::json metaspace = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}};
  const nlohmann::json tokenizer = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", nlohmann::json::array()},
      {"normalizer", nullptr},
      {"pre_tokenizer", metaspace},
      {"post_processor", nullptr},
      {"decoder", metaspace},
      {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}, {"byte_fallback", false}}},
  };
  std::ofstream(folder / "tokenizer.json") << tokenizer.dump(2);
  // Piece 0 must exist, or at() throws. Its text is pasted in without escaping, so it has to be
  // free of quotes and backslashes.
  std::ofstream(folder / "tokenizer_config.json") << R"({"unk_token": ")" << pieces_.at(0).text << R"(", "model_max_length": 1000000})";
}

void CtcModelBuilder::publish(LocalHub& hub, const std::string& repository, const fs::path& staging) const {
  const fs::path folder = staging / "ctc-model-set";
  // Starts from an empty folder, so nothing from an earlier publish with the same staging folder
  // remains.
  fs::remove_all(folder);
  writeModelSet(folder);
  // Compiled models are directories and go up as folders, while the JSON files are passed by
  // content.
  for (const char* model : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}) hub.addFolder(repository, model, folder / model);
  for (const char* file : {"vocab.json", "tokenizer.json", "tokenizer_config.json"}) {
    hub.addFile(repository, file, readFile(folder / file));
  }
}

}  // namespace testing_support
