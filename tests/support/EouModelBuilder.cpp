/*
 * Builds small lookup-table networks that stand in for a streaming speech model, and audio that
 * drives them. Rules given through on() are only stored; the write functions turn them into
 * models. The encoder reduces a chunk to a code, the decoder carries the last token, and the joint
 * network uses both to find a cell in a table computed here from the rules. codedAudio() and
 * tone() place sound so that the encoder reads the wanted codes back, so their band and sample
 * arithmetic has to agree with writeEncoder(). Rules and variations must be set before the set is
 * written or published.
 */
#include "tests/support/EouModelBuilder.hpp"

#include <cmath>
#include <fstream>
#include <numbers>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/ML/ModelWriter.hpp"
#include "Tessaro/Repo.hpp"
#include "tests/support/LocalHub.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace testing_support {

namespace fs = std::filesystem;
namespace chunk = tessaro::streaming_chunk;
using platform::ml::MLMultiArrayDataType;
using platform::ml::ModelWriter;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;
// Blank is the highest id, so this is 1027, the length of the token lookup that writeJoint()
// builds.
constexpr std::int64_t vocabularySize = EouModelBuilder::blankId + 1;

std::vector<float> filled(std::size_t count, float value = 0.0f) { return std::vector<float>(count, value); }

// The mel frames whose 400-sample window lies wholly inside the chunk's last shiftSamples.
std::pair<std::int64_t, std::int64_t> newFrames(tessaro::StreamingChunkSize size) {
  const std::int64_t firstSample = chunk::chunkSamples(size) - chunk::shiftSamples(size);
  // Frame i is centred on sample 160 * i and reaches 200 samples to each side, so this is
  // (firstSample + 200) / 160 rounded up. For firstSample 1000 it gives 1359 / 160 = 8, whose
  // window starts at 1080; frame 7 would start at 920, in older audio.
  const std::int64_t first = (firstSample + 200 + 159) / 160;
  // Rounded down, so that the window's right half still ends within the chunk.
  const std::int64_t last = (chunk::chunkSamples(size) - 200) / 160;
  // Half-open, as the "slice" operation in writeEncoder() takes its bounds.
  return {first, last + 1};
}

void checkToken(std::int64_t token) {
  if (token < 0 || token >= vocabularySize) throw std::out_of_range("scripted tokens lie in 0...1026");
}

// Slaney mel scale, as the front end builds its bands.
double melToHertz(double mel) { return mel < 15.0 ? mel * 200.0 / 3.0 : 1000.0 * std::exp((mel - 15.0) * std::log(6.4) / 27.0); }

}  // namespace

EouModelBuilder::EouModelBuilder(tessaro::StreamingChunkSize chunkSize) : chunkSize_(chunkSize) {}

// A second call for the same code replaces the first. Codes need to lie below codeCount to get a
// row in the joint table.
EouModelBuilder& EouModelBuilder::on(int code, std::int64_t token) {
  checkToken(token);
  tokens_[code] = token;
  return *this;
}

EouModelBuilder& EouModelBuilder::on(int code, std::int64_t after, std::int64_t token) {
  // `after` is checked like an answer because writeJoint() uses it as an index into columnOf.
  checkToken(after);
  checkToken(token);
  // Kept apart from tokens_, so the order in which the two kinds of rule are added does not
  // matter; writeJoint() looks here first.
  afterRules_[{code, after}] = token;
  return *this;
}

EouModelBuilder& EouModelBuilder::vocabulary(std::map<std::int64_t, std::string> pieces) {
  vocabulary_ = std::move(pieces);
  return *this;
}

EouModelBuilder& EouModelBuilder::vary(Variations variations) {
  variations_ = variations;
  return *this;
}

EouModelBuilder& EouModelBuilder::work(Work work) {
  work_ = work;
  return *this;
}

void EouModelBuilder::writeModelSet(const fs::path& folder) const {
  // Has to come first: the stream that writes "vocab.json" creates no folders.
  fs::create_directories(folder);
  writeEncoder(folder);
  writeDecoder(folder);
  writeJoint(folder);
  writeVocabulary(folder);
}

// Finds the loudest band with plain tensor operations: relu drops negative log-energies, the sum
// over axis 2 leaves one value per band, and argmax gives the band number. Code and count are then
// spread over all output frames by broadcasting. Band 5 in the third chunk after a zeroed cache
// gives the column [5, 3, 0, 0] in each frame, or [8, 3, 0, 0] with codeCountsChunks.
fs::path EouModelBuilder::writeEncoder(const fs::path& folder) const {
  const std::int64_t melFrames = chunk::melFrames(chunkSize_);
  const std::int64_t outFrames = chunk::validOutputLen(chunkSize_) + 1;
  const auto [first, end] = newFrames(chunkSize_);
  // Multiplying a [1, 1, 1] value by a mask of shape [1, 4, 1] puts it in one feature row and
  // leaves zeros in the others, so the two columns can simply be added.
  std::vector<float> codeMask(features, 0.0f);
  codeMask[0] = 1.0f;
  std::vector<float> countMask(features, 0.0f);
  countMask[1] = 1.0f;
  const char* encoded = variations_.withoutEncodedOutput ? "encoder_output" : "encoded_output";
  ModelWriter writer;
  // The count added to the code is the already incremented one, so a first silent chunk spells 1,
  // not 0. Band plus count must stay below codeCount, or the joint network would look past its
  // table.
  writer.input("audio_signal", f32, {1, 128, melFrames})
      .input("audio_length", i32, {1})
      .input("pre_cache", f32, {1, 128, chunk::preCacheSize(chunkSize_)})
      .input("cache_last_channel", f32, {17, 1, 70, 512})
      .input("cache_last_time", f32, {17, 1, 512, 8})
      .input("cache_last_channel_len", i32, {1})
      .op("slice", {"audio_signal"}, {"fresh"}, {{"axis", 2}, {"start", first}, {"end", end}})
      .op("relu", {"fresh"}, {"loud"})
      .op("reduce_sum", {"loud"}, {"bandEnergy"}, {{"axes", {2}}, {"keepdims", false}})
      .op("argmax", {"bandEnergy"}, {"band"}, {{"axis", 1}, {"keepdims", false}})
      .constant("one", f32, {1}, {1.0f})
      .op("add", {"cache_last_channel_len", "one"}, {"new_cache_last_channel_len"})
      .constant("countWeight", f32, {1}, {variations_.codeCountsChunks ? 1.0f : 0.0f})
      .op("mul", {"new_cache_last_channel_len", "countWeight"}, {"countPart"})
      .op("add", {"band", "countPart"}, {"code"})
      .op("reshape", {"code"}, {"code3"}, {{"shape", {1, 1, 1}}})
      .op("reshape", {"new_cache_last_channel_len"}, {"count3"}, {{"shape", {1, 1, 1}}})
      .constant("codeMask", f32, {1, features, 1}, codeMask)
      .constant("countMask", f32, {1, features, 1}, countMask)
      .constant("frames", f32, {1, features, outFrames}, filled(static_cast<std::size_t>(features * outFrames)))
      .op("mul", {"code3", "codeMask"}, {"codeColumn"})
      .op("mul", {"count3", "countMask"}, {"countColumn"})
      .op("add", {"codeColumn", "countColumn"}, {"column"})
      .op("add", {"frames", "column"}, {beforeWork(work_.encoder, encoded)})
      .op("identity", {"pre_cache"}, {"new_pre_cache"})
      .op("identity", {"cache_last_channel"}, {"new_cache_last_channel"})
      .op("identity", {"cache_last_time"}, {"new_cache_last_time"})
      .output(encoded, f32, {1, features, outFrames})
      .output("new_pre_cache", f32, {1, 128, chunk::preCacheSize(chunkSize_)})
      .output("new_cache_last_channel", f32, {17, 1, 70, 512})
      .output("new_cache_last_time", f32, {17, 1, 512, 8})
      .output("new_cache_last_channel_len", i32, {1});
  // Must get the same work and output name as the beforeWork() call in the chain above.
  addModelWork(writer, work_.encoder, "audio_signal", encoded);
  return writer.writeCompiled(folder, "streaming_encoder");
}

// Adds the fed token, reshaped to [1, 1, 1], to a constant of shape [1, 640, steps]; broadcasting
// fills each value of a step with that token plus the step's offset.
fs::path EouModelBuilder::writeDecoder(const fs::path& folder) const {
  const std::int64_t steps = variations_.multiStepPrediction ? 3 : 1;
  // Earlier steps carry an id no table knows, so a decoder that read them would fail the joint.
  std::vector<float> stepOffsets(static_cast<std::size_t>(640 * steps), 0.0f);
  // The layout is row by row, so value h of step s sits at h * steps + s. With three steps,
  // indices 0 and 1 of each row are offset and index 2 stays 0; with one step the inner loop does
  // not run.
  for (std::int64_t h = 0; h < 640; ++h) {
    for (std::int64_t s = 0; s + 1 < steps; ++s) stepOffsets[static_cast<std::size_t>(h * steps + s)] = 100000.0f;
  }
  ModelWriter writer;
  writer.input("targets", i32, {1, 1})
      .input("target_length", i32, {1})
      .input("h_in", f32, {1, 1, 640})
      .input("c_in", f32, {1, 1, 640})
      .constant("one", f32, {1}, {1.0f})
      .op("add", {"h_in", "one"}, {beforeWork(work_.decoder, "h_out")})
      .op("add", {"c_in", "one"}, {"c_out"})
      .op("reshape", {"targets"}, {"token"}, {{"shape", {1, 1, 1}}})
      .constant("steps", f32, {1, 640, steps}, stepOffsets)
      .op("add", {"token", "steps"}, {"decoder"});
  const std::pair<const char*, platform::ml::Shape> outputs[] = {
      {"decoder", {1, 640, steps}}, {"h_out", {1, 1, 640}}, {"c_out", {1, 1, 640}}};
  // Only the declaration as an output is skipped; the operation that computes the tensor stays in
  // the model.
  for (const auto& [name, shape] : outputs) {
    if (variations_.decoderOmits != name) writer.output(name, f32, shape);
  }
  addModelWork(writer, work_.decoder, "h_in", "h_out");
  return writer.writeCompiled(folder, "decoder");
}

// Flattens the rules into one table with a row per code and a column per distinguishable last
// token, addressed as code * columns + column. With on(5, 7) alone the columns are {-1, 7}: code 5
// after another token reads cell 10 and gets 7, while after 7 it reads cell 11 and gets blank.
// Adding on(5, 7, 9) changes cell 11 to 9.
fs::path EouModelBuilder::writeJoint(const fs::path& folder) const {
  // Column 0: any last token without a column of its own; then one per token that a rule names.
  std::set<std::int64_t> named;
  // A plain rule's answer needs its own column because the same code must give blank right after
  // it.
  for (const auto& [code, token] : tokens_) named.insert(token);
  // Only the `after` part matters here. A token that occurs just as the answer of such a rule
  // behaves like any other last token and shares column 0.
  for (const auto& [key, token] : afterRules_) named.insert(key.second);
  // -1 can't equal a real token, since checkToken() refuses negatives. So in column 0 no
  // after-rule matches and a plain rule always applies.
  std::vector<std::int64_t> columnTokens{-1};
  std::vector<float> columnOf(static_cast<std::size_t>(vocabularySize), 0.0f);
  for (const std::int64_t token : named) {
    // The size before the push is the index the token is about to get, starting at 1; tokens not
    // named keep 0.
    columnOf[static_cast<std::size_t>(token)] = static_cast<float>(columnTokens.size());
    columnTokens.push_back(token);
  }
  const auto columns = static_cast<std::int64_t>(columnTokens.size());
  std::vector<float> table;
  // Codes run in the outer loop because the network computes the row offset as code * columns;
  // swapping the loops would transpose the table.
  for (int code = 0; code < codeCount; ++code) {
    const auto own = tokens_.find(code);
    for (const std::int64_t last : columnTokens) {
      std::int64_t answer = blankId;
      // The specific rule wins, then the plain one unless it would repeat its token; anything else
      // stays blank.
      if (const auto rule = afterRules_.find({code, last}); rule != afterRules_.end()) {
        answer = rule->second;
      } else if (own != tokens_.end() && own->second != last) {
        answer = own->second;
      }
      table.push_back(static_cast<float>(answer));
    }
  }
  const char* answer = variations_.jointWithoutTokenId ? "token" : "token_id";
  ModelWriter writer;
  // Reading only the first decoder value is enough, as all 640 hold the same token. The index
  // arithmetic runs in float32, which is exact here: even with all 1027 tokens named the table has
  // 256 * 1028 = 263168 cells, far below 2^24.
  writer.input("encoder_step", f32, {1, features, 1})
      .input("decoder_step", f32, {1, 640, 1})
      .op("slice", {"encoder_step"}, {"code"}, {{"axis", 1}, {"start", 0}, {"end", 1}})
      .op("slice", {"decoder_step"}, {"last"}, {{"axis", 1}, {"start", 0}, {"end", 1}})
      .constant("columnOf", f32, {vocabularySize}, columnOf)
      .op("gather", {"columnOf", "last"}, {"column"}, {{"axis", 0}})
      .constant("columns", f32, {1}, {static_cast<float>(columns)})
      .op("mul", {"code", "columns"}, {"row"})
      .op("add", {"row", "column"}, {"cell"})
      .constant("table", f32, {codeCount * columns}, table)
      .op("gather", {"table", "cell"}, {beforeWork(work_.joint, answer)}, {{"axis", 0}})
      .output(answer, i32, {1, 1, 1});
  addModelWork(writer, work_.joint, "encoder_step", answer);
  return writer.writeCompiled(folder, "joint_decision");
}

void EouModelBuilder::writeVocabulary(const fs::path& folder) const {
  // Starting from an object makes an empty vocabulary come out as {} rather than null. Keys are
  // the ids in decimal, such as "12".
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [id, piece] : vocabulary_) json[std::to_string(id)] = piece;
  std::ofstream(folder / "vocab.json") << json.dump();
}

// The hub keeps the file contents in memory, so the staging folder is not needed once this
// returns.
void EouModelBuilder::publish(LocalHub& hub, const fs::path& staging) const {
  const tessaro::Repo repo =
      chunkSize_ == tessaro::StreamingChunkSize::ms320 ? tessaro::Repo::parakeetEou320 : tessaro::Repo::parakeetEou160;
  const fs::path folder = staging / "eou-model-set";
  // Leftovers of an earlier set would otherwise be uploaded too, since addFolder() takes every
  // regular file it finds.
  fs::remove_all(folder);
  writeModelSet(folder);
  const std::string prefix = repo.subPath().value_or("") + "/";
  for (const char* model : {"streaming_encoder", "decoder", "joint_decision"}) {
    const std::string name = std::string(model) + ".mlmodelc";
    hub.addFolder(repo.remotePath(), prefix + name, folder / name);
  }
  hub.addFile(repo.remotePath(), prefix + "vocab.json", readFile(folder / "vocab.json"));
}

// Chunk k covers the samples from k * shift to k * shift + chunkSamples, so after the leading
// silence its last `shift` samples are exactly block k. For n codes the result holds exactly n
// full chunks.
std::vector<float> EouModelBuilder::codedAudio(const std::vector<int>& codes) const {
  const auto shift = static_cast<std::size_t>(chunk::shiftSamples(chunkSize_));
  std::vector<float> samples(static_cast<std::size_t>(chunk::chunkSamples(chunkSize_)) - shift, 0.0f);
  for (const int code : codes) {
    const auto block = tone(code, shift);
    samples.insert(samples.end(), block.begin(), block.end());
  }
  return samples;
}

double EouModelBuilder::centreFrequency(int code) {
  // The top of the mel scale, about 45.25; melToHertz() maps it back to 1000 * 8 = 8000 Hz.
  const double melMax = 15.0 + std::log(8.0) * 27.0 / std::log(6.4);  // 8000 Hz
  // 128 triangular bands share 130 evenly spaced edges, hence 129 intervals, and band b peaks at
  // edge b + 1. Code 1 lies near 47 Hz and code 127 near 7.8 kHz. Code 128 would fall on 8000 Hz,
  // beyond the last band, so tones can spell only codes up to 127.
  return melToHertz((code + 1) * melMax / 129.0);
}

std::vector<float> EouModelBuilder::tone(int code, std::size_t samples, double sampleRate) {
  std::vector<float> out(samples, 0.0f);
  // Code 0 is what the encoder reads from silence, so no sine is needed for it.
  if (code == 0) return out;
  const double step = 2.0 * std::numbers::pi * centreFrequency(code) / sampleRate;
  for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(0.5 * std::sin(step * static_cast<double>(i)));
  return out;
}

}  // namespace testing_support
