#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcModelVariant.hpp"

namespace tessaro {

// The CTC acoustic model vocabulary boosting scores terms with: a mel-spectrogram front end, an
// audio encoder with a CTC head, and the token vocabulary; and the static operations that find,
// download and load it in the package's model cache. Operations block the calling thread (any
// thread), keep no state between calls and fail with the model store's errors or
// AsrModelsError; a set is immutable and its models are shared by every copy.
struct CtcModels {
  std::shared_ptr<platform::ml::MLModel> melSpectrogram;
  std::shared_ptr<platform::ml::MLModel> encoder;
  platform::ml::MLModelConfiguration configuration;  // what both models were loaded with
  std::map<std::int64_t, std::string> vocabulary;    // from "vocab.json"
  CtcModelVariant variant = CtcModelVariant::ctc110m;

  // <Application Support>/Tessaro/Models/<the variant's folder name>; nothing is created.
  static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);

  // Makes sure the variant's files are in its repository folder and compiled; returns `folder`
  // (default: the variant's cache folder). Without `force` a folder that already holds the set
  // is returned at once; with it, whatever is at `folder` is removed first (a failed removal
  // throws std::filesystem::filesystem_error and downloads nothing).
  static std::filesystem::path download(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant,
                                        bool force = false);
  // The models through the model store, from the sibling of `folder` named after the variant
  // (the store downloads and repairs as needed), and "vocab.json" from `folder` itself.
  static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant);
  static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant);
  // Both models and the vocabulary straight from `folder`, without the model store; a model
  // that does not load as compiled is compiled from its source form first.
  static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);

  // Whether "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc" and "vocab.json" all exist
  // directly in `folder`, whatever it is called. Nothing is opened.
  static bool modelsExist(const std::filesystem::path& folder);

  // cpuAndNeuralEngine, low-precision accumulation allowed; the environment is not consulted.
  static platform::ml::MLModelConfiguration defaultConfiguration();
};

}  // namespace tessaro
