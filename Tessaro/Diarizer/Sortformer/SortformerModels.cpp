/*
 * Obtains the Sortformer model, from a local package or the download store, and runs it one chunk
 * at a time. Both loaders end in the constructor, which allocates the input arrays once from the
 * configuration's shapes. A step then overwrites those arrays, wraps them in a feature provider
 * without rebuilding them, predicts, and copies the outputs into plain vectors. Because the arrays
 * are shared state that each step rewrites, two steps must not overlap, even though runMainModel
 * is const.
 */
#include "Tessaro/Diarizer/Sortformer/SortformerModels.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <string>

#include "Platform/Runtime/Folders.hpp"
#include "Tessaro/ASR/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Tessaro/Diarizer/Core/DiarizerModels.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerError.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/ModelNames.hpp"
#include "Tessaro/Shared/ElapsedTime.hpp"
#include "Tessaro/Shared/ModelCompilation.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

using Clock = std::chrono::steady_clock;

std::string seconds(double value) { return describeFixed(value, 2) + "s"; }

// The output `name` when it is a multi-array of `type`; otherwise inferenceFailed(`message`).
const MLMultiArray& typedOutput(const platform::ml::MLFeatureProvider& outputs, const std::string& name,
                                MLMultiArrayDataType type, const char* message) {
  // The result is a bare reference that owns nothing, so `outputs` has to keep the array alive
  // while the caller reads it. A wrong element type is treated like a missing output, which keeps
  // readers from interpreting the buffer as another type.
  const auto value = outputs.featureValue(name);
  const MLMultiArray* array = value ? value->multiArrayValue().get() : nullptr;
  if (array == nullptr || array->dataType() != type) throw SortformerError::inferenceFailed(message);
  return *array;
}

// Every value of `array`, row-major through its strides, into `values` (capacity kept).
void readAll(const MLMultiArray& array, std::vector<float>& values) {
  // The size must be set before data() is taken, since readFloats writes count() values through
  // that pointer. Resizing to the same count on each step reuses the storage.
  values.resize(static_cast<std::size_t>(array.count()));
  array.readFloats(values.data());
}

void writeCount(MLMultiArray& array, std::int64_t count) {
  // The model's counts are int32, so a plain cast could wrap. Clamping first turns -3 into 0 and
  // 3000000000 into 2147483647. The count is not compared with the number of rows in the array.
  constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max();
  array.data<std::int32_t>()[0] = static_cast<std::int32_t>(std::clamp<std::int64_t>(count, 0, largest));
}

}  // namespace

const AppLogger& SortformerModels::logger() {
  // A function-local static is built on first use, once even with concurrent callers, so logging
  // does not depend on the initialisation order of globals.
  static const AppLogger instance{"SortformerModels"};
  return instance;
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        const std::optional<platform::ml::MLModelConfiguration>&) {
  logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
  // Taken before compilation, so compilationDuration covers compiling and loading together.
  const auto start = Clock::now();
  logger().info("Compiling main model...");
  std::shared_ptr<MLModel> model = loadCompiledPackage(mainModelPath, platform::ml::MLModelConfiguration{});
  logger().info("Loaded main Sortformer model");
  const double elapsed = secondsSince(start);
  logger().info("Models loaded in " + seconds(elapsed));
  return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<fs::path>& cacheDirectory,
                                                       platform::ml::MLComputeUnits computeUnits, std::stop_token stop) {
  logger().info("Loading Sortformer models from HuggingFace...");
  const auto start = Clock::now();
  // The conditional binds last: a given cacheDirectory is used exactly as passed, and the two
  // subfolders are appended only to the default. The temporary folder stands in when there is no
  // application support folder.
  const fs::path base = cacheDirectory ? *cacheDirectory
                                       : platform::folders::applicationSupport().value_or(platform::folders::temporary()) /
                                             "Tessaro" / "Models";
  // The bundle name depends on the configuration, and the constructor later sizes the arrays from
  // that same configuration, so the model and its inputs have to be chosen from one `config`.
  const auto bundle = ModelNames::Sortformer::bundle(config);
  if (!bundle) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
  logger().info("Downloading Sortformer models from HuggingFace from bundle: " + *bundle + "...");
  const auto models = DownloadUtils::loadModels(Repo::sortformer, {*bundle}, base, computeUnits, std::nullopt, stop);
  const auto found = models.find(*bundle);
  // An absent entry and a null model are handled alike, so this path never wraps a null model that
  // would only fail at the first prediction.
  if (found == models.end() || !found->second) {
    throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
  }
  // Includes any download time, unlike the figure from load(), which is compilation and loading
  // alone.
  const double elapsed = secondsSince(start);
  logger().info("Sortformer models loaded from HuggingFace in " + seconds(elapsed));
  return SortformerModels(config, found->second, elapsed);
}

platform::ml::MLModelConfiguration SortformerModels::defaultConfiguration() {
  return DiarizerModels::defaultConfiguration();
}

// `main` is stored without a null check, and runMainModel dereferences it, so callers must pass a
// loaded model.
SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<MLModel> main,
                                   double compilationDurationSeconds)
    : mainModel(std::move(main)),
      compilationDuration(compilationDurationSeconds),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
  constexpr auto f32 = MLMultiArrayDataType::float32;
  constexpr auto i32 = MLMultiArrayDataType::int32;
  constexpr std::int64_t dims = SortformerConfig::preEncoderDims;
  // These shapes are fixed for the life of the value. A different chunk, FIFO or cache length
  // needs a new SortformerModels, not just another config passed to runMainModel.
  chunkArray = memoryOptimizer->createAlignedArray({1, config.chunkMelFrames(), SortformerConfig::melFeatures}, f32);
  fifoArray = memoryOptimizer->createAlignedArray({1, config.fifoLen, dims}, f32);
  spkcacheArray = memoryOptimizer->createAlignedArray({1, config.spkcacheLen, dims}, f32);
  chunkLengthArray = memoryOptimizer->createAlignedArray({1}, i32);
  fifoLengthArray = memoryOptimizer->createAlignedArray({1}, i32);
  spkcacheLengthArray = memoryOptimizer->createAlignedArray({1}, i32);
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength, std::span<const float> fifo,
                                                                 std::int64_t fifoLength, const SortformerConfig&) const {
  // Allocates fresh vectors on each call; a loop over many chunks is better served by the overload
  // that takes `output`.
  MainModelOutput output;
  runMainModel(chunk, chunkLength, spkcache, spkcacheLength, fifo, fifoLength, output);
  return output;
}

void SortformerModels::runMainModel(std::span<const float> chunk, std::int64_t chunkLength, std::span<const float> spkcache,
                                    std::int64_t spkcacheLength, std::span<const float> fifo, std::int64_t fifoLength,
                                    MainModelOutput& output) const {
  // The arrays still hold the previous step's values. Clearing the tail matters when an input
  // shrinks: if the FIFO goes from 40 rows to 10, rows 10 to 39 would otherwise carry old
  // embeddings into this step.
  memoryOptimizer->optimizedCopy(chunk, *chunkArray, 0, true);
  memoryOptimizer->optimizedCopy(fifo, *fifoArray, 0, true);
  memoryOptimizer->optimizedCopy(spkcache, *spkcacheArray, 0, true);
  // Padding and real rows look alike to the model, so the counts are what mark where valid data
  // ends. They must describe the same data as the spans copied above.
  writeCount(*chunkLengthArray, chunkLength);
  writeCount(*fifoLengthArray, fifoLength);
  writeCount(*spkcacheLengthArray, spkcacheLength);
  // The provider refers to the member arrays themselves, so every copy and count has to be written
  // before prediction starts.
  const ZeroCopyDiarizerFeatureProvider inputs({
      {"chunk", MLFeatureValue(chunkArray)},
      {"chunk_lengths", MLFeatureValue(chunkLengthArray)},
      {"spkcache", MLFeatureValue(spkcacheArray)},
      {"spkcache_lengths", MLFeatureValue(spkcacheLengthArray)},
      {"fifo", MLFeatureValue(fifoArray)},
      {"fifo_lengths", MLFeatureValue(fifoLengthArray)},
  });
  // readOutputs copies the values out, so `output` does not depend on the prediction result once
  // this statement ends.
  readOutputs(*mainModel->prediction(inputs), output);
}

void SortformerModels::readOutputs(const platform::ml::MLFeatureProvider& outputs, MainModelOutput& output) {
  constexpr const char* missing = "Missing model outputs";
  const MLMultiArray& predictions = typedOutput(outputs, "speaker_preds", MLMultiArrayDataType::float32, missing);
  const MLMultiArray& lengths = typedOutput(outputs, "chunk_pre_encoder_lengths_out", MLMultiArrayDataType::int32, missing);
  // The length is read from element 0 below, which needs at least one element.
  if (lengths.count() < 1) throw SortformerError::inferenceFailed(missing);
  const MLMultiArray& embeddings = typedOutput(outputs, "chunk_pre_encoder_embs_out", MLMultiArrayDataType::float32,
                                               "Missing chunk_pre_encoder_embs_out");
  // Copying begins only after all three outputs have passed their checks, so a missing or mistyped
  // output throws with `output` still holding what it held before the call.
  readAll(predictions, output.predictions);
  readAll(embeddings, output.chunkEmbeddings);
  // A negative count would turn into an enormous row count downstream; no rows is what it means.
  output.chunkLength = std::max<std::int64_t>(0, static_cast<std::int64_t>(lengths.value(std::int64_t{0})));
}

}  // namespace tessaro
