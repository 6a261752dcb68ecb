#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"

namespace tessaro {

// The online diarizer's loaded models: the powerset segmentation model, the speaker-embedding
// model and the seconds it took to obtain them. Immutable once built; copies share the models,
// which may be handed between threads.
struct DiarizerModels {
  std::shared_ptr<platform::ml::MLModel> segmentationModel;  // "pyannote_segmentation.mlmodelc"
  std::shared_ptr<platform::ml::MLModel> embeddingModel;     // "wespeaker_v2.mlmodelc"
  double compilationDuration = 0;  // seconds from the start of the obtaining call, downloads included

  // "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc": the store's required set.
  static const std::set<std::string>& requiredModelNames();

  // Obtains the set through the model store: the store keeps it in the folder
  // "speaker-diarization-coreml" beside `directory` (its last component is dropped, so the
  // default directory names that folder itself), downloading what is missing, and loads both
  // models on the configuration's compute units (only those reach the store). Absent arguments
  // mean defaultModelsDirectory() and defaultConfiguration(). The store's errors pass through
  // unchanged; a result without one of the two models is DiarizerError::modelDownloadFailed.
  static DiarizerModels download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                 const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
                                 std::stop_token stop = {});
  // Both the same as download().
  static DiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                             const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
                             std::stop_token stop = {});
  static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                         const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
                                         std::stop_token stop = {});

  // The set from what the model store loaded (file name -> model) and the seconds it took; a
  // result without one of the two models is DiarizerError::modelDownloadFailed.
  static DiarizerModels fromStore(const std::map<std::string, std::shared_ptr<platform::ml::MLModel>>& loaded,
                                  double compilationDuration);

  // Loads two compiled model folders with the whole configuration, segmentation first; its
  // loading error passes through and the embedding model is then not attempted.
  static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                             const std::filesystem::path& localEmbeddingModel,
                             const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt);

  // <Application Support>/Tessaro/Models/speaker-diarization-coreml (below the temporary folder
  // without a home). Creates nothing.
  static std::filesystem::path defaultModelsDirectory();

  // Low-precision GPU accumulation allowed; all compute units, or CPU and Neural Engine only
  // when the environment holds a variable `CI` (whatever its value, empty included).
  static platform::ml::MLModelConfiguration defaultConfiguration();
};

}  // namespace tessaro
