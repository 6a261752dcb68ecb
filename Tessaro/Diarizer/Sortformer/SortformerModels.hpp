#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Tessaro/ASR/ANEMemoryOptimizer.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// The streaming Sortformer model with its six preallocated, aligned input arrays, run once per
// chunk. Copies share the model and the arrays: one step at a time over a value and its copies
// (the diarizer runs steps under its lock). The model is addressed by feature names only:
//   inputs  "chunk" [1, chunkMelFrames, 128], "chunk_lengths" int32 [1],
//           "spkcache" [1, spkcacheLen, 512], "spkcache_lengths" int32 [1],
//           "fifo" [1, fifoLen, 512], "fifo_lengths" int32 [1]
//   outputs "speaker_preds" float32 (cache rows, FIFO rows, then the chunk's frames; 4 per row),
//           "chunk_pre_encoder_embs_out" float32 (512 per row),
//           "chunk_pre_encoder_lengths_out" int32 (its first value: valid embedding rows)
struct SortformerModels {
  struct MainModelOutput {
    std::vector<float> predictions;      // all of "speaker_preds", row-major
    std::vector<float> chunkEmbeddings;  // all of "chunk_pre_encoder_embs_out", row-major
    std::int64_t chunkLength = 0;        // first value of "chunk_pre_encoder_lengths_out"; never negative
  };

  std::shared_ptr<platform::ml::MLModel> mainModel;
  double compilationDuration = 0;  // seconds of the load that produced the value
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
  std::shared_ptr<platform::ml::MLMultiArray> chunkArray;           // float32 [1, chunkMelFrames, 128]
  std::shared_ptr<platform::ml::MLMultiArray> chunkLengthArray;     // int32 [1]
  std::shared_ptr<platform::ml::MLMultiArray> fifoArray;            // float32 [1, fifoLen, 512]
  std::shared_ptr<platform::ml::MLMultiArray> fifoLengthArray;      // int32 [1]
  std::shared_ptr<platform::ml::MLMultiArray> spkcacheArray;        // float32 [1, spkcacheLen, 512]
  std::shared_ptr<platform::ml::MLMultiArray> spkcacheLengthArray;  // int32 [1]

  static const AppLogger& logger();  // category "SortformerModels"

  // Compiles the source package at `mainModelPath` into a temporary folder, loads it on all
  // compute units and deletes the folder (the loaded model needs it no longer). `configuration`
  // is accepted and not consulted. Compilation and loading errors pass through.
  static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                               const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt);

  // The bundle of the preset compatible with `config`, from the model store below
  // `cacheDirectory` (the base models folder; <Application Support>/Tessaro/Models when absent),
  // downloading the Sortformer repository when something is missing. No compatible preset:
  // modelLoadFailed("Unsupported Sortformer configuration"), before any request. The store's
  // errors pass through.
  static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                              const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                              platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all,
                                              std::stop_token stop = {});

  // Low-precision GPU accumulation allowed; all compute units, or CPU and Neural Engine only
  // when the environment holds `CI`. For hosts that load the model themselves.
  static platform::ml::MLModelConfiguration defaultConfiguration();

  // Wraps a loaded model and makes the six input arrays for `config`'s shapes
  // (DiarizerError::memoryAllocationFailed when one cannot be made).
  SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::ml::MLModel> main, double compilationDuration);

  // One step: copies the chunk's mel frames (128 per frame), the cache and FIFO embeddings
  // (512 per row) into the input arrays, zero after the values given (longer inputs are cut to
  // the array), writes the three counts as given, and predicts. A missing or mistyped
  // "speaker_preds" or "chunk_pre_encoder_lengths_out", or lengths with no element:
  // inferenceFailed("Missing model outputs"); a missing or mistyped embeddings output:
  // inferenceFailed("Missing chunk_pre_encoder_embs_out"). A negative reported length counts
  // as 0. `config` is accepted and not consulted (the shapes were fixed at construction).
  MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength, std::span<const float> spkcache,
                               std::int64_t spkcacheLength, std::span<const float> fifo, std::int64_t fifoLength,
                               const SortformerConfig& config) const;
  // The same into `output`, whose vectors keep their capacity from step to step.
  void runMainModel(std::span<const float> chunk, std::int64_t chunkLength, std::span<const float> spkcache,
                    std::int64_t spkcacheLength, std::span<const float> fifo, std::int64_t fifoLength,
                    MainModelOutput& output) const;

  // The three outputs of one prediction, read as above.
  static void readOutputs(const platform::ml::MLFeatureProvider& outputs, MainModelOutput& output);
};

}  // namespace tessaro
