/*
 * Builds two small arithmetic graphs that turn constant amplitudes in test audio into exact class
 * scores and speaker vectors, and paints such amplitudes into sample buffers. Both graphs read the
 * same sample of each frame, so one painted stretch steers the segmentation and the embedding
 * alike. Writing compiles a graph into a folder, and loading and publishing both start from that
 * written folder. No state is kept between calls.
 */
#include "tests/support/DiarizerModelBuilder.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/LocalHub.hpp"

namespace testing_support {

using platform::ml::MLMultiArrayDataType;
using platform::ml::ModelWriter;
using Builder = DiarizerModelBuilder;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
// The last sample a frame reads is 588 x 270; the slice ends just after it.
constexpr std::int64_t pickedEnd = (Builder::frames - 1) * Builder::samplesPerFrame + 1;

// Gives 0, 1, ... count - 1, used as class numbers in one model and as vector positions in the
// other.
std::vector<float> countingUpTo(std::int64_t count) {
  std::vector<float> values;
  for (std::int64_t i = 0; i < count; ++i) values.push_back(static_cast<float>(i));
  return values;
}

nlohmann::json sliceOf(std::int64_t axis, std::int64_t start, std::int64_t end, std::int64_t step = 1) {
  return {{"axis", axis}, {"start", start}, {"end", end}, {"step", step}};
}

}  // namespace

ModelWriter Builder::segmentation(Segmentation variant, const ModelWork& work) {
  // The eighth class only matters for loud frames: an amplitude of 0.875 scales to 7 and hits
  // class 7 exactly, while with seven classes the nearest is class 6 with a score of -1.
  const std::int64_t classes = variant == Segmentation::eightClasses ? 8 : 7;
  ModelWriter writer;
  // Subtracting [1, 1, classes] from [1, 589, 1] broadcasts to one score per frame and class. At
  // amplitude 0.25 the scaled value is 2, so classes 0 to 3 score -4, -1, 0 and -1. The last
  // sample read is 158760, so what follows it in the window affects no frame.
  writer.input("audio", f32, {1, 1, windowSamples})
      .constant("eight", f32, {1}, {8.0f})
      .constant("minusOne", f32, {1}, {-1.0f})
      .constant("classes", f32, {1, 1, classes}, countingUpTo(classes))
      .op("slice", {"audio"}, {"picked"}, sliceOf(2, 0, pickedEnd, samplesPerFrame))
      .op("reshape", {"picked"}, {"column"}, {{"shape", {1, frames, 1}}})
      .op("mul", {"column", "eight"}, {"scaled"})
      .op("sub", {"scaled", "classes"}, {"difference"})
      .op("mul", {"difference", "difference"}, {"squared"})
      .op("mul", {"squared", "minusOne"}, {"scores"});
  switch (variant) {
    case Segmentation::standard:
    case Segmentation::eightClasses:
      // beforeWork and addModelWork must be given the same `work` and output name, since the first
      // names the tensor that the second continues from. The other variants ignore `work`.
      writer.op("identity", {"scores"}, {beforeWork(work, "segments")}).output("segments", f32, {1, frames, classes});
      addModelWork(writer, work, "audio", "segments");
      break;
    case Segmentation::rank2:
      writer.op("reshape", {"scores"}, {"segments"}, {{"shape", {frames, classes}}})
          .output("segments", f32, {frames, classes});
      break;
    case Segmentation::noFrames:
      // The slice from 0 to 0 on the frame axis leaves no frames but keeps the class count.
      writer.op("slice", {"scores"}, {"segments"}, sliceOf(1, 0, 0)).output("segments", f32, {1, 0, classes});
      break;
    case Segmentation::missingOutput:
      writer.output("scores", f32, {1, frames, classes});
      break;
  }
  return writer;
}

ModelWriter Builder::embedding(Embedding variant, const ModelWork& work) {
  const std::int64_t width = variant == Embedding::short255 ? 255 : 256;
  // The wide variant needs "embedding" for its joined result, so its single row is first stored as
  // "vector". The missing-output variant exposes that same name as it is.
  const std::string result = variant == Embedding::standard || variant == Embedding::short255 ? "embedding" : "vector";
  ModelWriter writer;
  // The mask decides which frames count in the mean, and its row 0 needs a non-zero sum because
  // that is the divisor. Frames at 0.25 give 8 x 0.25 = 2, so position 2 holds 1 and the rest 0.
  // Equal weights on 0.125 and 0.25 give 1.5, which puts 0.5 at both positions 1 and 2.
  writer.input("waveform", f32, {3, windowSamples})
      .input("mask", f32, {3, frames})
      .constant("eight", f32, {1}, {8.0f})
      .constant("one", f32, {1}, {1.0f})
      .constant("positions", f32, {1, width}, countingUpTo(width))
      .op("slice", {"waveform"}, {"row"}, sliceOf(0, 0, 1))
      .op("slice", {"row"}, {"picked"}, sliceOf(1, 0, pickedEnd, samplesPerFrame))
      .op("slice", {"mask"}, {"weights"}, sliceOf(0, 0, 1))
      .op("mul", {"picked", "weights"}, {"weighted"})
      .op("reduce_sum", {"weighted"}, {"weightedSum"}, {{"axes", {1}}, {"keepdims", true}})
      .op("reduce_sum", {"weights"}, {"weightSum"}, {{"axes", {1}}, {"keepdims", true}})
      .op("div", {"weightedSum", "weightSum"}, {"mean"})
      .op("mul", {"mean", "eight"}, {"scaled"})
      .op("sub", {"scaled", "positions"}, {"difference"})
      .op("abs", {"difference"}, {"distance"})
      .op("sub", {"one", "distance"}, {"closeness"})
      .op("relu", {"closeness"}, {beforeWork(work, result)});
  addModelWork(writer, work, "waveform", result);
  switch (variant) {
    case Embedding::standard:
    case Embedding::short255:
      writer.output("embedding", f32, {1, width});
      break;
    case Embedding::missingOutput:
      writer.output("vector", f32, {1, width});
      break;
    case Embedding::wide:
      // The real vector stays in row 0. The constant row differs from it everywhere, as the real
      // values never exceed 1.
      writer.constant("sevens", f32, {1, width}, std::vector<float>(static_cast<std::size_t>(width), 7.0f))
          .op("concat", {"vector", "sevens"}, {"embedding"}, {{"axis", 0}})
          .output("embedding", f32, {2, width});
      break;
  }
  return writer;
}

std::filesystem::path Builder::writeSegmentation(const std::filesystem::path& folder, Segmentation variant,
                                                 const ModelWork& work) {
  // The file name is the same for every variant, so variants that must exist side by side need
  // separate folders.
  return segmentation(variant, work).writeCompiled(folder, segmentationName);
}

std::filesystem::path Builder::writeEmbedding(const std::filesystem::path& folder, Embedding variant,
                                              const ModelWork& work) {
  return embedding(variant, work).writeCompiled(folder, embeddingName);
}

std::shared_ptr<platform::ml::MLModel> Builder::loadSegmentation(const std::filesystem::path& scratch,
                                                                 Segmentation variant) {
  return platform::ml::MLModel::load(writeSegmentation(scratch, variant));
}

std::shared_ptr<platform::ml::MLModel> Builder::loadEmbedding(const std::filesystem::path& scratch, Embedding variant) {
  return platform::ml::MLModel::load(writeEmbedding(scratch, variant));
}

void Builder::publish(LocalHub& hub, const std::filesystem::path& staging, Segmentation segmentation,
                      Embedding embedding) {
  // Inside this method the parameters hide the graph builders of the same name, so the graphs are
  // reached through the write methods.
  hub.addFolder(hubRepository, std::string(segmentationName) + ".mlmodelc", writeSegmentation(staging, segmentation));
  hub.addFolder(hubRepository, std::string(embeddingName) + ".mlmodelc", writeEmbedding(staging, embedding));
}

void Builder::speak(std::vector<float>& samples, double fromSeconds, double toSeconds, float amplitude,
                    std::int64_t sampleRate) {
  // Times are cut down to whole samples: 1.5 s at 16000 Hz is sample 24000. The end is exclusive,
  // so stretches that share a boundary meet without a gap or overlap. `fromSeconds` must not lie
  // after `toSeconds`.
  const auto first = static_cast<std::size_t>(fromSeconds * static_cast<double>(sampleRate));
  const auto end = static_cast<std::size_t>(toSeconds * static_cast<double>(sampleRate));
  if (samples.size() < end) samples.resize(end, 0.0f);
  // Overwrites what was there and does not mix, so a later stretch wins where two overlap.
  std::fill(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.begin() + static_cast<std::ptrdiff_t>(end),
            amplitude);
}

void Builder::codeFrames(std::vector<float>& samples, std::int64_t chunkStart, std::int64_t first, std::int64_t count,
                         float amplitude) {
  // Frames are counted from the chunk's start and not from the start of the stream. With
  // chunkStart 160000, first 2 and count 3, samples 160540 to 161349 are set; frame 5 reads sample
  // 161350 and keeps its class.
  const auto from = static_cast<std::size_t>(chunkStart + first * samplesPerFrame);
  const auto end = static_cast<std::size_t>(chunkStart + (first + count) * samplesPerFrame);
  if (samples.size() < end) samples.resize(end, 0.0f);
  std::fill(samples.begin() + static_cast<std::ptrdiff_t>(from), samples.begin() + static_cast<std::ptrdiff_t>(end),
            amplitude);
}

}  // namespace testing_support
