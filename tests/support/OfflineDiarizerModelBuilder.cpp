/*
 * Writes small op graphs that turn coded audio into predictable diarization outputs. Segmentation
 * reads sample 0 of a frame and fbank reads sample 1; the fbank result feeds embedding, which
 * weighs it by a mask, and pldaRho cuts the embeddings down. The graphs agree on sizes through
 * samplesPerFrame, so a set has to be built from one window length, as writeModelSet does. publish
 * writes such a set to disk first and then hands the folders and a parameter file to the hub,
 * while code prepares the matching audio.
 */
#include "tests/support/OfflineDiarizerModelBuilder.hpp"

#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "tests/support/LocalHub.hpp"
#include "tests/support/ModelWork.hpp"

namespace testing_support {

using platform::ml::DimensionRange;
using platform::ml::MLMultiArrayDataType;
using platform::ml::ModelWriter;
using Builder = OfflineDiarizerModelBuilder;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
// Upper bound of the flexible row count, shared by segmentation and pldaRho.
constexpr std::int64_t maxBatch = 32;

std::vector<float> countingFrom(float first, std::int64_t count) {
  std::vector<float> values;
  for (std::int64_t i = 0; i < count; ++i) values.push_back(first + static_cast<float>(i));
  return values;
}

// `end` is exclusive: 0 to 1 keeps one entry, and 0 to 0 keeps none, which the empty variants use.
nlohmann::json sliceOf(std::int64_t axis, std::int64_t start, std::int64_t end) {
  return {{"axis", axis}, {"start", start}, {"end", end}};
}

// "audio" cut into frames of 160 samples as `framed` ([rows, frames, 160], one of them -1), and
// sample `sample` of every frame as `name` [rows, frames, 1].
void frameSample(ModelWriter& writer, std::int64_t rows, std::int64_t frames, std::int64_t sample, const std::string& name) {
  // Expects a tensor called "audio" to exist. The dimension given as -1 is worked out from the
  // sample count: segmentation leaves the rows open, fbank the frames.
  writer.op("reshape", {"audio"}, {"framed"}, {{"shape", {rows, frames, Builder::samplesPerFrame}}})
      .op("slice", {"framed"}, {name}, sliceOf(2, sample, sample + 1));
}

}  // namespace

// `windowSamples` has to be a multiple of 160, because the reshape into frames must use up every
// sample: 160000 samples give 1000 frames. `work` takes effect only in the variants that reach the
// default case below.
ModelWriter Builder::segmentation(std::int64_t windowSamples, Segmentation variant, const ModelWork& work) {
  const std::int64_t frames = windowSamples / samplesPerFrame;
  const std::int64_t classCount = variant == Segmentation::sevenClasses ? 7 : variant == Segmentation::nineClasses ? 9 : 8;
  ModelWriter writer;
  writer.input("audio", f32, {1, 1, windowSamples}, {{1, maxBatch}, {1, 1}, {windowSamples, windowSamples}})
      .constant("classes", f32, {classCount}, countingFrom(0, classCount))
      .constant("twenty", f32, {1}, {variant == Segmentation::decisive ? 200.0f : 20.0f})
      .constant("minusTen", f32, {1}, {variant == Segmentation::decisive ? -100.0f : -10.0f});
  frameSample(writer, -1, frames, 0, "codes");
  // Codes [B, F, 1] are compared with the row of classes by broadcasting, giving [B, F, classes].
  // A hit counts 1, so it scores 1 x 20 - 10 = 10 and a miss 0 x 20 - 10 = -10; decisive makes
  // that 200 - 100 = 100 and -100.
  writer.op("equal", {"codes", "classes"}, {"hits"})
      .op("mul", {"hits", "twenty"}, {"spread"})
      .op("add", {"spread", "minusTen"}, {"scores"});
  const std::vector<DimensionRange> batched{{1, maxBatch}, {frames, frames}, {classCount, classCount}};
  switch (variant) {
    case Segmentation::noOutput: break;
    case Segmentation::logProbsName:
    // The second name is "scores_out" because "scores" is already the tensor being copied.
    case Segmentation::otherName: {
      const std::string name = variant == Segmentation::logProbsName ? "log_probs" : "scores_out";
      writer.op("identity", {"scores"}, {name}).output(name, f32, {1, frames, classCount}, batched);
      break;
    }
    // Taking the first window before the reshape makes [frames, classes] fit whatever the batch.
    case Segmentation::rank2:
      writer.op("slice", {"scores"}, {"first"}, sliceOf(0, 0, 1))
          .op("reshape", {"first"}, {"segments"}, {{"shape", {frames, classCount}}})
          .output("segments", f32, {frames, classCount});
      break;
    // The batch moves to the second dimension, so the flexible range moves with it.
    case Segmentation::rank4:
      writer.op("reshape", {"scores"}, {"segments"}, {{"shape", {1, -1, frames, classCount}}})
          .output("segments", f32, {1, 1, frames, classCount}, {{1, 1}, {1, maxBatch}, {frames, frames}, {classCount, classCount}});
      break;
    case Segmentation::firstRowOnly:
      writer.op("slice", {"scores"}, {"segments"}, sliceOf(0, 0, 1)).output("segments", f32, {1, frames, classCount});
      break;
    case Segmentation::noFrames:
      writer.op("slice", {"scores"}, {"segments"}, sliceOf(1, 0, 0))
          .output("segments", f32, {1, 0, classCount}, {{1, maxBatch}, {0, 0}, {classCount, classCount}});
      break;
    case Segmentation::noClasses:
      writer.op("slice", {"scores"}, {"segments"}, sliceOf(2, 0, 0))
          .output("segments", f32, {1, frames, 0}, {{1, maxBatch}, {frames, frames}, {0, 0}});
      break;
    // Standard, sevenClasses, nineClasses and decisive end up here. With work, the identity writes
    // an intermediate name and addModelWork then produces "segments"; without it, the identity
    // produces "segments" itself.
    default:
      writer.op("identity", {"scores"}, {beforeWork(work, "segments")}).output("segments", f32, {1, frames, classCount}, batched);
      addModelWork(writer, work, "audio", "segments");
  }
  return writer;
}

ModelWriter Builder::fbank(std::int64_t windowSamples, FBank variant) {
  const std::int64_t frames = windowSamples / samplesPerFrame;
  ModelWriter writer;
  const std::string input = variant == FBank::missingAudio ? "waveform" : "audio";
  // The input runs from one frame to two windows, and the output range below follows it: 160 to
  // 320000 samples become 1 to 2000 frames for the default window.
  if (variant == FBank::rangedInput) {
    writer.input(input, f32, {1, 1, windowSamples}, {{1, 1}, {1, 1}, {samplesPerFrame, 2 * windowSamples}});
  } else {
    writer.input(input, f32, {1, 1, windowSamples});
  }
  // Only the declared input name differs; the copy gives frameSample the "audio" it reads.
  if (variant == FBank::missingAudio) writer.op("identity", {input}, {"audio"});
  frameSample(writer, 1, -1, 1, "speakers");
  const std::string output = variant == FBank::missingFeatures ? "features" : "fbank_features";
  writer.op("reshape", {"speakers"}, {output}, {{"shape", {1, -1}}});
  if (variant == FBank::rangedInput) {
    writer.output(output, f32, {1, frames}, {{1, 1}, {1, 2 * frames}});
  } else {
    writer.output(output, f32, {1, frames});
  }
  // Both shapes hold the same number of samples (8000 x 20 = 160000), so the reshape into frames
  // gives the same result for either.
  if (variant == FBank::paddedRows) writer.enumeratedShapes(input, {{1, windowSamples / 20, 20}, {1, 1, windowSamples}});
  if (variant == FBank::enumeratedInput) {
    // Listed first is not the default shape, which still serves as the element count.
    writer.enumeratedShapes(input, {{1, 1, 2 * windowSamples}, {1, 1, windowSamples}})
        .enumeratedShapes(output, {{1, 2 * frames}, {1, frames}});
  }
  return writer;
}

// `frames` must equal the fbank output length for the same window. The weights need a nonzero sum,
// since the shares are divided by it.
ModelWriter Builder::embedding(std::int64_t frames, Embedding variant, const ModelWork& work) {
  ModelWriter writer;
  const std::string features = variant == Embedding::missingFeatures ? "features" : "fbank_features";
  const std::string weights = variant == Embedding::missingWeights ? "mask" : "weights";
  writer.input(features, f32, {1, frames});
  if (variant == Embedding::rangedWeights) {
    writer.input(weights, f32, {1, frames}, {{1, 1}, {1, frames}});
  } else {
    writer.input(weights, f32, {1, frames});
  }
  // The first row serves, so a listed shape of more rows loads too.
  if (variant == Embedding::enumeratedWeights) writer.enumeratedShapes(weights, {{2, frames}, {1, frames}});
  // Hits are [1, F, 3], one column per speaker, and are scaled by the frame's weight before the
  // sum over frames. Codes 1, 1, 2, 0 with weights of 1 give shares 2, 1, 0 and total 4, so the
  // head is 0.5, 0.25, 0: a frame without a speaker still counts in the total.
  writer.constant("speakers", f32, {3}, {1, 2, 3})
      .constant("rest", f32, {1, 253},
                std::vector<float>(253, variant == Embedding::notFinite ? std::numeric_limits<float>::quiet_NaN() : 0.0f))
      .op("reshape", {features}, {"codes"}, {{"shape", {1, frames, 1}}})
      .op("equal", {"codes", "speakers"}, {"hits"})
      .op("slice", {weights}, {"flatWeights"}, sliceOf(0, 0, 1))
      .op("reshape", {"flatWeights"}, {"frameWeights"}, {{"shape", {1, frames, 1}}})
      .op("mul", {"hits", "frameWeights"}, {"weighted"})
      .op("reduce_sum", {"weighted"}, {"shares"}, {{"axes", {1}}})
      .op("reduce_sum", {"flatWeights"}, {"total"}, {{"axes", {1}}, {"keepdims", true}})
      .op("div", {"shares", "total"}, {"head"});
  const std::string output = variant == Embedding::missingEmbedding ? "speaker_embedding" : "embedding";
  // Changes just the declared output type; the ops stay the same.
  const auto type = variant == Embedding::halfPrecision ? MLMultiArrayDataType::float16 : f32;
  // 3 head values and 253 others make the 256 declared.
  writer.op("concat", {"head", "rest"}, {beforeWork(work, output)}, {{"axis", 1}}).output(output, type, {1, 256});
  addModelWork(writer, work, features, output);
  return writer;
}

ModelWriter Builder::pldaRho(PldaRho variant) {
  const std::int64_t kept = variant == PldaRho::shortRho ? 127 : 128;
  const std::string output = variant == PldaRho::missingRho ? "rho_out" : "rho";
  const bool marked = variant == PldaRho::plusBatchSize;
  ModelWriter writer;
  writer.input("embeddings", f32, {1, 256}, {{1, maxBatch}, {256, 256}})
      .op("slice", {"embeddings"}, {marked ? "kept" : output}, sliceOf(1, 0, kept));
  // The first entry of the shape is the row count, so a batch of 3 adds 3 to every value and the
  // output reveals how many rows were predicted together.
  if (marked) {
    writer.op("shape", {"embeddings"}, {"dimensions"})
        .op("slice", {"dimensions"}, {"rows"}, sliceOf(0, 0, 1))
        .op("add", {"kept", "rows"}, {output});
  }
  writer.output(output, f32, {1, kept}, {{1, maxBatch}, {kept, kept}});
  return writer;
}

std::shared_ptr<platform::ml::MLModel> Builder::load(const ModelWriter& writer, const std::filesystem::path& folder,
                                                     const std::string& name) {
  return platform::ml::MLModel::load(writer.writeCompiled(folder, name));
}

// `variant` changes the segmentation alone. The embedding's frame count is derived from the window
// so that it accepts what fbank puts out.
void Builder::writeModelSet(const std::filesystem::path& folder, std::int64_t windowSamples, Segmentation variant) {
  segmentation(windowSamples, variant).writeCompiled(folder, "Segmentation");
  fbank(windowSamples).writeCompiled(folder, "FBank");
  embedding(windowSamples / samplesPerFrame).writeCompiled(folder, "Embedding");
  pldaRho().writeCompiled(folder, "PldaRho");
}

void Builder::publish(LocalHub& hub, const std::filesystem::path& staging, const std::vector<float>& psi,
                      std::int64_t windowSamples, Segmentation variant) {
  // The folders have to be on disk before the loop passes them to the hub.
  writeModelSet(staging, windowSamples, variant);
  for (const char* name : {"Segmentation", "FBank", "Embedding", "PldaRho"}) {
    const std::string folder = std::string(name) + ".mlmodelc";
    hub.addFolder(hubRepository, folder, staging / folder);
  }
  hub.addFile(hubRepository, "plda-parameters.json", pldaParameters(psi));
}

// Three bytes become four characters, with "=" where the last group runs short: the single byte 1
// gives "AQ==". Empty input gives empty text.
std::string Builder::base64(const std::vector<std::uint8_t>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t a = bytes[i];
    const std::uint32_t b = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const std::uint32_t c = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const std::uint32_t bits = (a << 16) | (b << 8) | c;
    text += alphabet[(bits >> 18) & 63];
    text += alphabet[(bits >> 12) & 63];
    text += i + 1 < bytes.size() ? alphabet[(bits >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? alphabet[bits & 63] : '=';
  }
  return text;
}

std::vector<std::uint8_t> Builder::littleEndian(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes;
  for (const float value : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Shifting fixes the byte order whatever the host's: 1.0f (0x3F800000) becomes 00 00 80 3F.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return bytes;
}

std::string Builder::pldaParameters(const std::vector<std::uint8_t>& bytes) {
  // The shape counts whole floats, so 512 bytes are listed as [128] and leftover bytes do not
  // count.
  return nlohmann::json{{"tensors", {{"psi", {{"data_base64", base64(bytes)}, {"shape", {bytes.size() / 4}}}}}}}.dump();
}

std::string Builder::pldaParameters(const std::vector<float>& psi) { return pldaParameters(littleEndian(psi)); }

void Builder::code(std::vector<float>& samples, std::int64_t firstFrame, std::int64_t count, float classCode,
                   float speakerCode) {
  // Frames must not be negative. Samples are never cut, and those other than the two codes keep
  // their values: frames 2 to 4 need 800 samples and write at 320, 321, 480, 481, 640 and 641.
  const auto end = static_cast<std::size_t>((firstFrame + count) * samplesPerFrame);
  if (samples.size() < end) samples.resize(end, 0.0f);
  for (std::int64_t frame = firstFrame; frame < firstFrame + count; ++frame) {
    samples[static_cast<std::size_t>(frame * samplesPerFrame)] = classCode;
    samples[static_cast<std::size_t>(frame * samplesPerFrame + 1)] = speakerCode;
  }
}

}  // namespace testing_support
