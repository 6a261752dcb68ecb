/*
 * Builds small computation graphs that stand in for a streaming diarization model, and predicts in
 * plain C++ what they answer. writer() assembles the graph: it turns the chunk into per-speaker
 * probabilities, stacks them under the rows kept in the cache and FIFO inputs, and gathers the
 * filled rows together. The write, load and publish methods go through writer(), while
 * framePredictions() and probability() repeat its arithmetic, so a change to one side needs the
 * same change on the other. addTone() makes audio that drives a chosen speaker's bands.
 */
#include "tests/support/SortformerModelBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "Tessaro/ModelNames.hpp"
#include "tests/support/EouModelBuilder.hpp"
#include "tests/support/LocalHub.hpp"

namespace testing_support {

using platform::ml::MLMultiArrayDataType;
using platform::ml::ModelWriter;
using tessaro::SortformerConfig;
using Builder = SortformerModelBuilder;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;
constexpr std::int64_t speakers = SortformerConfig::numSpeakers;
constexpr std::int64_t dims = SortformerConfig::preEncoderDims;
// The graph splits the bands into bands / speakers per group, while framePredictions() and
// addTone() use bandsPerSpeaker; both must come to the same number, here 128 / 4 = 32.
constexpr std::int64_t bands = SortformerConfig::melFeatures;
constexpr std::int64_t perFrame = SortformerConfig::subsamplingFactor;

nlohmann::json firstColumns(std::int64_t count) { return {{"axis", 2}, {"start", 0}, {"end", count}}; }

// Rows `rows` x 4 of a [1, rows, 512] input's first four dimensions, as `name`.
void leadingDims(ModelWriter& writer, const std::string& input, std::int64_t rows, const std::string& name) {
  writer.op("slice", {input}, {name + "Wide"}, firstColumns(speakers))
      .op("reshape", {name + "Wide"}, {name}, {{"shape", {rows, speakers}}});
}

// "indices" [rows]: where each row of "speaker_preds" comes from in the table of cache rows
// (0 ... C-1), FIFO rows (C ... C+F-1) and chunk rows (C+F ... rows-1), given the two lengths.
void packingIndices(ModelWriter& writer, std::int64_t cache, std::int64_t fifo, std::int64_t rows) {
  // Example with C = 4, F = 3, two chunk rows (9 rows in the table) and lengths 2 and 1. Positions
  // 0 and 1 are in the cache and keep their index; position 2 is a FIFO row, 2 - 2 + 4 = 4;
  // position 3 starts the chunk, 3 - 3 + 7 = 7. Position 5 would give 9 and is clipped to 8, so
  // the indices are 0, 1, 4, 7, 8, 8, 8, 8, 8. Without that clip the tail would point past the
  // table.
  writer.constant("cacheCapacity", f32, {1}, {static_cast<float>(cache)})
      .constant("tableChunkStart", f32, {1}, {static_cast<float>(cache + fifo)})
      .op("range", {}, {"positions"}, {{"size", rows}})
      .op("clip", {"spkcache_lengths"}, {"cacheRows"}, {{"min", 0}, {"max", cache}})
      .op("clip", {"fifo_lengths"}, {"fifoRows"}, {{"min", 0}, {"max", fifo}})
      .op("add", {"cacheRows", "fifoRows"}, {"packedRows"})
      .op("less", {"positions", "cacheRows"}, {"inCache"})
      .op("less", {"positions", "packedRows"}, {"beforeChunk"})
      .op("sub", {"positions", "cacheRows"}, {"fifoOffset"})
      .op("add", {"fifoOffset", "cacheCapacity"}, {"fifoIndex"})
      .op("sub", {"positions", "packedRows"}, {"chunkOffset"})
      .op("add", {"chunkOffset", "tableChunkStart"}, {"chunkIndexUnclipped"})
      .op("clip", {"chunkIndexUnclipped"}, {"chunkIndex"}, {{"min", 0}, {"max", rows - 1}})
      .op("where", {"beforeChunk", "fifoIndex", "chunkIndex"}, {"laterIndex"})
      .op("where", {"inCache", "positions", "laterIndex"}, {"indices"});
}

}  // namespace

Builder::SortformerModelBuilder(const SortformerConfig& config, Variant variant, float slope, float offset)
    : config_(config), variant_(variant), slope_(slope), offset_(offset) {}

Builder& Builder::work(ModelWork work) {
  work_ = work;
  return *this;
}

ModelWriter Builder::writer() const {
  const std::int64_t melFrames = config_.chunkMelFrames();
  // The graph reshapes the chunk to `frames` blocks of perFrame mel frames, so melFrames has to be
  // a multiple of perFrame.
  const std::int64_t frames = melFrames / perFrame;
  const std::int64_t cache = config_.spkcacheLen;
  const std::int64_t fifo = config_.fifoLen;
  const std::int64_t rows = cache + fifo + frames;

  ModelWriter writer;
  writer.input("chunk", f32, {1, melFrames, bands})
      .input("chunk_lengths", i32, {1})
      .input("spkcache", f32, {1, cache, dims})
      .input("spkcache_lengths", i32, {1})
      .input("fifo", f32, {1, fifo, dims})
      .input("fifo_lengths", i32, {1})
      .constant("slope", f32, {1}, {slope_})
      .constant("offset", f32, {1}, {offset_})
      .constant("subsampling", f32, {1}, {static_cast<float>(perFrame)});

  // Per model frame and speaker: the loudest log-mel value of the speaker's band group.
  writer.op("reshape", {"chunk"}, {"grouped"}, {{"shape", {frames, perFrame, speakers, bands / speakers}}})
      .op("reduce_max", {"grouped"}, {"peaks"}, {{"axes", {1, 3}}})
      .op("mul", {"peaks", "slope"}, {"scaled"})
      .op("add", {"scaled", "offset"}, {"logits"})
      .op("sigmoid", {"logits"}, {"chunkPreds"})
      .op("pad", {"chunkPreds"}, {"embeddingRows"}, {{"pads", {0, 0, 0, dims - speakers}}});
  // This variant loses the output alone; chunkPreds still feeds the table below, so the
  // predictions stay the same.
  if (variant_ != Variant::missingEmbeddings) {
    writer.op("reshape", {"embeddingRows"}, {"chunk_pre_encoder_embs_out"}, {{"shape", {1, frames, dims}}})
        .output("chunk_pre_encoder_embs_out", f32, {1, frames, dims});
  }

  // The embeddings handed out above carry the probabilities in their first four dimensions, so
  // slicing those off the stored rows recovers what earlier chunks answered.
  leadingDims(writer, "spkcache", cache, "cachePreds");
  leadingDims(writer, "fifo", fifo, "fifoPreds");
  writer.op("concat", {"cachePreds", "fifoPreds", "chunkPreds"}, {"table"}, {{"axis", 0}});
  packingIndices(writer, cache, fifo, rows);
  std::string gatherIndices = "indices";
  if (variant_ == Variant::failsWithFifo) {
    // Any FIFO row pushes every index out of the table, which fails the gather.
    writer.constant("zero", f32, {1}, {0.0f})
        .constant("outside", f32, {1}, {static_cast<float>(4 * rows)})
        .op("greater", {"fifo_lengths", "zero"}, {"hasFifo"})
        .op("mul", {"hasFifo", "outside"}, {"shift"})
        .op("add", {"indices", "shift"}, {"shiftedIndices"});
    gatherIndices = "shiftedIndices";
  }
  writer.op("gather", {"table", gatherIndices}, {"packed"}, {{"axis", 0}});
  if (variant_ != Variant::missingPredictions) {
    // Half precision changes just the type declared for the output; the graph that computes the
    // values is the same.
    const auto type = variant_ == Variant::halfPrecisionPredictions ? MLMultiArrayDataType::float16 : f32;
    // beforeWork() and addModelWork() must get the same work_ and the same output name, since the
    // first chooses the name under which the result is stored before the work is added.
    writer.op("reshape", {"packed"}, {beforeWork(work_, "speaker_preds")}, {{"shape", {1, rows, speakers}}})
        .output("speaker_preds", type, {1, rows, speakers});
    addModelWork(writer, work_, "chunk", "speaker_preds");
  }

  // The division keeps its fraction and the cast to int32 cuts it off: 20 mel frames give 2.5 and
  // then 2.
  writer.op("div", {"chunk_lengths", "subsampling"}, {"lengthRatio"});
  switch (variant_) {
    case Variant::emptyLengths:
      // An empty slice range, 0 to 0, leaves a tensor with no element, matching the declared shape
      // {0}.
      writer.op("slice", {"lengthRatio"}, {"noLength"}, {{"axis", 0}, {"start", 0}, {"end", 0}})
          .op("cast", {"noLength"}, {"chunk_pre_encoder_lengths_out"}, {{"dtype", "int32"}})
          .output("chunk_pre_encoder_lengths_out", i32, {0});
      break;
    case Variant::negativeLength:
      // Multiplying by 0 before adding -1 gives -1 for whatever length comes in, while the output
      // still depends on the input.
      writer.constant("never", f32, {1}, {0.0f})
          .constant("minusOne", f32, {1}, {-1.0f})
          .op("mul", {"lengthRatio", "never"}, {"noRows"})
          .op("add", {"noRows", "minusOne"}, {"chunk_pre_encoder_lengths_out"})
          .output("chunk_pre_encoder_lengths_out", i32, {1});
      break;
    // Variants that break something else also land here and report a normal length; floatLengths
    // differs in the declared type alone.
    default:
      writer.op("cast", {"lengthRatio"}, {"chunk_pre_encoder_lengths_out"}, {{"dtype", "int32"}})
          .output("chunk_pre_encoder_lengths_out", variant_ == Variant::floatLengths ? f32 : i32, {1});
      break;
  }
  return writer;
}

std::filesystem::path Builder::writeCompiled(const std::filesystem::path& folder, const std::string& name) const {
  return writer().writeCompiled(folder, name);
}

std::filesystem::path Builder::writePackage(const std::filesystem::path& folder, const std::string& name) const {
  return writer().writePackage(folder, name);
}

std::shared_ptr<platform::ml::MLModel> Builder::load(const std::filesystem::path& folder) const {
  return platform::ml::MLModel::load(writeCompiled(folder, "Sortformer"));
}

void Builder::publish(LocalHub& hub, const std::filesystem::path& staging) {
  namespace names = tessaro::ModelNames::Sortformer;
  for (const auto variant : names::allVariants) {
    // The bundle is written under name(variant) but picked up under fileName(variant), so the
    // latter must be the former plus the suffix that writeCompiled() adds.
    SortformerModelBuilder(names::defaultConfiguration(variant)).writeCompiled(staging, names::name(variant));
    hub.addFolder(hubRepository, names::fileName(variant), staging / names::fileName(variant));
  }
}

float Builder::probability(float peak) const {
  // The same scale, shift and sigmoid as in the graph: with the default slope and offset a peak of
  // 0 gives a logit of 4 and a probability of about 0.98.
  const float logit = peak * slope_ + offset_;
  return 1.0f / (1.0f + std::exp(-logit));
}

std::vector<float> Builder::framePredictions(const std::vector<float>& mel) const {
  // Integer division drops a part frame: 20 mel frames hold 2560 values, and 2560 / 1024 gives 2
  // model frames, leaving out the last 4 mel frames.
  const std::size_t frames = mel.size() / static_cast<std::size_t>(bands * perFrame);
  std::vector<float> predictions;
  predictions.reserve(frames * speakers);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const float* rows = mel.data() + frame * bands * perFrame;
    for (std::int64_t speaker = 0; speaker < speakers; ++speaker) {
      // Log-mel values are often negative, so a start at 0 would hide the real maximum.
      float peak = -std::numeric_limits<float>::infinity();
      for (std::int64_t row = 0; row < perFrame; ++row) {
        // The values are frame-major: row 2 of speaker 1 starts 2 * 128 + 32 = 288 values into the
        // model frame.
        const float* group = rows + row * bands + speaker * bandsPerSpeaker;
        peak = std::max(peak, *std::max_element(group, group + bandsPerSpeaker));
      }
      predictions.push_back(probability(peak));
    }
  }
  return predictions;
}

void Builder::addTone(std::vector<float>& audio, int speaker, std::size_t from, std::size_t to) {
  if (audio.size() < to) audio.resize(to, 0.0f);
  // The middle band of the group: 16 for speaker 0, 3 * 32 + 16 = 112 for speaker 3.
  const double frequency = EouModelBuilder::centreFrequency(speaker * bandsPerSpeaker + bandsPerSpeaker / 2);
  const double step = 2.0 * std::numbers::pi * frequency / SortformerConfig::sampleRate;
  // The phase counts from `from`, so a tone starts at zero wherever it is placed. Adding instead
  // of assigning lets tones of several speakers overlap.
  for (std::size_t i = from; i < to; ++i) audio[i] += static_cast<float>(0.5 * std::sin(step * static_cast<double>(i - from)));
}

}  // namespace testing_support
