/*
 * Writes a set of four small models and a vocabulary that behave as a transducer whose answers a
 * test scripts. Each scripted token is a row of table_, and its row number is written into the
 * audio as a constant level. The preprocessor turns levels back into row numbers, the encoder
 * copies them across its hidden dimensions, and the joint looks up token, probability and duration
 * by row. The decoder passes on the token last fed, which the joint can use to suppress repeats.
 * Rows, vocabulary, variations and work must be set before the models are written.
 */
#include "tests/support/TransducerModelBuilder.hpp"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/ML/ModelWriter.hpp"
#include "tests/support/LocalHub.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace testing_support {

namespace fs = std::filesystem;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::ModelWriter;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;

std::vector<float> filled(std::size_t count, float value = 0.0f) { return std::vector<float>(count, value); }

// Rounds a non-negative float tensor to whole numbers: trunc(x + 0.5).
void round(ModelWriter& writer, const std::string& in, const std::string& out) {
  // The helper tensors take their names from `out`, so calls within one model need different
  // output names.
  writer.constant(out + "_half", f32, {1}, {0.5f})
      .op("add", {in, out + "_half"}, {out + "_shifted"})
      .op("cast", {out + "_shifted"}, {out}, {{"dtype", "int32"}});
}

}  // namespace

// Row 0 is what silence decodes to, since samples of zero give code 0: at first the blank token
// with probability 1 and duration 1.
TransducerModelBuilder::TransducerModelBuilder(std::int64_t blankId)
    : blankId_(blankId), table_{CodedToken{blankId, 1.0f, 1}} {}

int TransducerModelBuilder::add(CodedToken token) {
  // The size includes row 0, so the 126 scripted tokens get rows 1 to 126 and the returned row
  // number is the code to place in the audio.
  if (table_.size() >= 127) throw std::length_error("coded audio has room for 126 scripted tokens");
  table_.push_back(token);
  return static_cast<int>(table_.size() - 1);
}

// Replaces row 0 in place, so the codes already returned by add() keep their meaning.
void TransducerModelBuilder::setSilence(CodedToken token) { table_[0] = token; }

TransducerModelBuilder& TransducerModelBuilder::vocabulary(std::map<std::int64_t, std::string> pieces) {
  vocabulary_ = std::move(pieces);
  return *this;
}

TransducerModelBuilder& TransducerModelBuilder::vary(Variations variations) {
  variations_ = variations;
  return *this;
}

void TransducerModelBuilder::writeModelSet(const fs::path& folder) const {
  // The folder has to exist before writeVocabulary() opens its file, because an output stream
  // creates no folders.
  fs::create_directories(folder);
  writePreprocessor(folder);
  writeEncoder(folder);
  writeDecoder(folder);
  writeJoint(folder);
  writeVocabulary(folder);
}

TransducerModelBuilder::Work TransducerModelBuilder::realSizeWork() {
  return {{188, 1024, 576}, {1, 640, 16}, {1, 640, 15}};
}

TransducerModelBuilder& TransducerModelBuilder::work(Work work) {
  work_ = work;
  return *this;
}

fs::path TransducerModelBuilder::writePreprocessor(const fs::path& folder) const {
  ModelWriter writer;
  // Zeros fill the window up to windowFrames whole blocks so that the reshape comes out even. The
  // mean of a block divided by codeStep is its code: a block filled at level 5 * codeStep gives 5.
  // A block half covered by code 6 and half silent would average to 3 and select another row, so
  // coded audio has to line up with the blocks.
  writer.input("audio_signal", f32, {1, windowSamples})
      .input("audio_length", i32, {1})
      .constant("pad", f32, {1, windowFrames * samplesPerCode - windowSamples},
                filled(windowFrames * samplesPerCode - windowSamples))
      .op("concat", {"audio_signal", "pad"}, {"padded"}, {{"axis", 1}})
      .op("reshape", {"padded"}, {"blocks"}, {{"shape", {1, windowFrames, samplesPerCode}}})
      .op("reduce_mean", {"blocks"}, {"means"}, {{"axes", {2}}})
      .constant("scale", f32, {1}, {1.0f / codeStep})
      .op("mul", {"means", "scale"}, {"scaled"});
  round(writer, "scaled", "codes");
  // Here "mel" carries one code per frame instead of spectral values. Its length is audio_length /
  // samplesPerCode with the fraction cut off, so a last part block is not counted.
  writer.op("reshape", {"codes"}, {"mel"}, {{"shape", {1, 1, windowFrames}}})
      .constant("frameSize", f32, {1}, {static_cast<float>(samplesPerCode)})
      .op("div", {"audio_length", "frameSize"}, {"framesExact"})
      .op("cast", {"framesExact"}, {"mel_length"}, {{"dtype", "int32"}})
      .output("mel", f32, {1, 1, windowFrames})
      .output("mel_length", i32, {1});
  return writer.writeCompiled(folder, "Preprocessor");
}

fs::path TransducerModelBuilder::writeEncoder(const fs::path& folder) const {
  const std::int64_t hidden = variations_.encoderHiddenSize;
  // The length input can go by either name; its value is handed on unchanged as encoder_length
  // unless a fixed length is set below.
  const std::string lengthInput = variations_.encoderReadsAudioLength ? "audio_length" : "mel_length";
  ModelWriter writer;
  writer.input("mel", f32, {1, 1, windowFrames}).input(lengthInput, i32, {1});
  // Adding a tensor of zeros broadcasts the code over the hidden dimensions, so each frame holds
  // its code `hidden` times. The time-major form swaps the axes first and yields [1, T, H] instead
  // of [1, H, T].
  if (variations_.encoderTimeMajor) {
    writer.op("transpose", {"mel"}, {"melByTime"}, {{"perm", {0, 2, 1}}})
        .constant("spread", f32, {1, 1, hidden}, filled(static_cast<std::size_t>(hidden)))
        .op("add", {"melByTime", "spread"}, {beforeWork(work_.encoder, "encoder")})
        .output("encoder", f32, {1, windowFrames, hidden});
  } else {
    writer.constant("spread", f32, {1, hidden, 1}, filled(static_cast<std::size_t>(hidden)))
        .op("add", {"mel", "spread"}, {beforeWork(work_.encoder, "encoder")})
        .output("encoder", f32, {1, hidden, windowFrames});
  }
  addModelWork(writer, work_.encoder, "mel", "encoder");
  if (variations_.encoderLength) {
    // The fixed length does not depend on the input, so a test can make the encoder report a
    // length that disagrees with the audio.
    writer.constant("fixedLength", f32, {1}, {static_cast<float>(*variations_.encoderLength)})
        .op("identity", {"fixedLength"}, {"encoder_length"});
  } else {
    writer.op("identity", {lengthInput}, {"encoder_length"});
  }
  writer.output("encoder_length", i32, {1});
  return writer.writeCompiled(folder, "Encoder");
}

fs::path TransducerModelBuilder::writeDecoder(const fs::path& folder) const {
  const std::int64_t size = variations_.decoderProjectionSize;
  const platform::ml::Shape projection =
      variations_.decoderTimeMajor ? platform::ml::Shape{1, 1, size} : platform::ml::Shape{1, size, 1};
  ModelWriter writer;
  // The two states make the decoder's history visible. h_out is h_in + 1, so three steps from a
  // zero state leave 3 in it; c_out is c_in cleared plus the target, so it holds the token last
  // fed. Multiplying by zero keeps the shape [2, 1, 640] for the token to spread over.
  writer.input("targets", i32, {1, 1})
      .input("target_length", i32, {1})
      .input("h_in", f32, {2, 1, 640})
      .input("c_in", f32, {2, 1, 640})
      .constant("one", f32, {1}, {1.0f})
      .constant("zero", f32, {1}, {0.0f})
      .op("add", {"h_in", "one"}, {beforeWork(work_.decoder, "h_out")})
      .op("reshape", {"targets"}, {"token"}, {{"shape", {1, 1, 1}}})
      .op("mul", {"c_in", "zero"}, {"cleared"})
      .op("add", {"cleared", "token"}, {"c_out"})
      .output("h_out", f32, {2, 1, 640})
      .output("c_out", f32, {2, 1, 640});
  addModelWork(writer, work_.decoder, "h_in", "h_out");
  if (!variations_.decoderWithoutProjection) {
    // The token id fills the whole projection, which is how the joint gets to see it in its
    // decoder_step input.
    writer.constant("projectionZeros", f32, projection, filled(static_cast<std::size_t>(size)))
        .op("add", {"token", "projectionZeros"}, {"decoder"})
        .output("decoder", f32, projection);
  }
  return writer.writeCompiled(folder, "Decoder");
}

fs::path TransducerModelBuilder::writeJoint(const fs::path& folder) const {
  // Three parallel columns of table_; the joint gathers from them with the same row number, so
  // their order has to stay the same.
  std::vector<float> tokens;
  std::vector<float> probabilities;
  std::vector<float> durations;
  for (const auto& row : table_) {
    tokens.push_back(static_cast<float>(row.tokenId));
    probabilities.push_back(row.probability);
    durations.push_back(static_cast<float>(row.durationBin));
  }
  const auto rows = static_cast<std::int64_t>(table_.size());
  ModelWriter writer;
  // These shapes stay at 1024 and 640 even when the variations give the encoder or the decoder
  // another size. The first hidden value is enough to read the code, because the encoder fills the
  // dimension with it.
  writer.input("encoder_step", f32, {1, 1024, 1})
      .input("decoder_step", f32, {1, 640, 1})
      .op("slice", {"encoder_step"}, {"code"}, {{"axis", 1}, {"start", 0}, {"end", 1}});
  round(writer, "code", "row");
  writer.constant("tokens", f32, {rows}, tokens)
      .constant("probabilities", f32, {rows}, probabilities)
      .constant("durations", f32, {rows}, durations)
      .op("gather", {"probabilities", "row"}, {beforeWork(work_.joint, "token_prob")}, {{"axis", 0}});
  addModelWork(writer, work_.joint, "encoder_step", "token_prob");
  // Without this a code held over several frames would emit its token again and again. Example
  // with blank 100, a row with token 7 and duration 2, and 7 last fed: the distance is 0, so same
  // is 1, the token becomes 7 + 93 = 100 and the duration 2 - 1 = 1. With 5 last fed the distance
  // 2 is capped at 1, same is 0 and the row passes unchanged. token_prob is the row's own in both
  // cases.
  if (variations_.jointSuppressesRepeats) {
    // same = 1 - min(|token - fed|, 1): 1 exactly when the row's token is the one last fed.
    writer.op("gather", {"tokens", "row"}, {"rowToken"}, {{"axis", 0}})
        .op("gather", {"durations", "row"}, {"rowDuration"}, {{"axis", 0}})
        .op("slice", {"decoder_step"}, {"fed"}, {{"axis", 1}, {"start", 0}, {"end", 1}})
        .constant("unit", f32, {1}, {1.0f})
        .constant("blank", f32, {1}, {static_cast<float>(blankId_)})
        .op("sub", {"rowToken", "fed"}, {"difference"})
        .op("abs", {"difference"}, {"distance"})
        .op("minimum", {"distance", "unit"}, {"differs"})
        .op("sub", {"unit", "differs"}, {"same"})
        .op("sub", {"blank", "rowToken"}, {"towardsBlank"})
        .op("mul", {"same", "towardsBlank"}, {"tokenShift"})
        .op("add", {"rowToken", "tokenShift"}, {"token_id"})
        .op("sub", {"unit", "rowDuration"}, {"towardsOne"})
        .op("mul", {"same", "towardsOne"}, {"durationShift"})
        .op("add", {"rowDuration", "durationShift"}, {"duration"});
  } else {
    // Here the row is answered as scripted, whatever the decoder passes in, so decoder_step has no
    // effect on the result.
    writer.op("gather", {"tokens", "row"}, {"token_id"}, {{"axis", 0}})
        .op("gather", {"durations", "row"}, {"duration"}, {{"axis", 0}});
  }
  writer
      .output("token_id", i32, {1, 1, 1})
      .output("token_prob", f32, {1, 1, 1})
      .output("duration", i32, {1, 1, 1});
  return writer.writeCompiled(folder, "JointDecision");
}

void TransducerModelBuilder::writeVocabulary(const fs::path& folder) const {
  // Starting from an object makes an empty vocabulary come out as {} instead of null. The keys are
  // the token ids as decimal strings.
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [id, piece] : vocabulary_) json[std::to_string(id)] = piece;
  // The temporary stream is closed at the end of the statement, so publish() can read the file
  // back right after.
  std::ofstream(folder / "parakeet_vocab.json") << json.dump();
}

void TransducerModelBuilder::publish(LocalHub& hub, const std::string& repository, const fs::path& staging) const {
  const fs::path folder = staging / "model-set";
  // Clearing the staging folder keeps files of an earlier publish() out of the bundles added to
  // the hub.
  fs::remove_all(folder);
  writeModelSet(folder);
  // These names must match the ones the write methods above pass to writeCompiled().
  for (const char* model : {"Preprocessor", "Encoder", "Decoder", "JointDecision"}) {
    const std::string name = std::string(model) + ".mlmodelc";
    hub.addFolder(repository, name, folder / name);
  }
  hub.addFile(repository, "parakeet_vocab.json", readFile(folder / "parakeet_vocab.json"));
}

std::vector<float> TransducerModelBuilder::codedAudio(const std::vector<int>& codes, std::size_t totalSamples) {
  // totalSamples can lengthen the audio but never cut codes off; the samples after the last code
  // stay zero and read as code 0.
  std::vector<float> samples(std::max(totalSamples, codes.size() * samplesPerCode), 0.0f);
  for (std::size_t block = 0; block < codes.size(); ++block) {
    std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(block * samplesPerCode), samplesPerCode,
                static_cast<float>(codes[block]) * codeStep);
  }
  return samples;
}

std::shared_ptr<MLMultiArray> TransducerModelBuilder::encoderFrames(const std::vector<int>& codes, std::int64_t frames,
                                                                    bool timeMajor) {
  auto array = MLMultiArray::make(timeMajor ? platform::ml::Shape{1, frames, 1024} : platform::ml::Shape{1, 1024, frames}, f32);
  // Codes beyond `frames` are dropped. The others fill the 1024 hidden values of their frame, as
  // the encoder model would, so a decoder can be tested without running the first two models.
  for (std::int64_t t = 0; t < frames && t < static_cast<std::int64_t>(codes.size()); ++t) {
    for (std::int64_t h = 0; h < 1024; ++h) {
      array->setValue(timeMajor ? std::vector<std::int64_t>{0, t, h} : std::vector<std::int64_t>{0, h, t},
                      codes[static_cast<std::size_t>(t)]);
    }
  }
  return array;
}

}  // namespace testing_support
