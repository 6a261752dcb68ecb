#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// Everything the offline diarizer needs from disk: its four models, the PLDA psi vector and
// the time loading took. Immutable once built; copies share the models.
struct OfflineDiarizerModels {
  static constexpr std::string_view parametersFileName = "plda-parameters.json";
  // Parameter files larger than this are refused before they are read.
  static constexpr std::uint64_t maxParametersFileBytes = std::uint64_t{64} << 20;

  std::shared_ptr<platform::ml::MLModel> segmentationModel;  // "Segmentation.mlmodelc"
  std::shared_ptr<platform::ml::MLModel> fbankModel;         // "FBank.mlmodelc"
  std::shared_ptr<platform::ml::MLModel> embeddingModel;     // "Embedding.mlmodelc"
  std::shared_ptr<platform::ml::MLModel> pldaRhoModel;       // "PldaRho.mlmodelc"
  std::vector<double> pldaPsi;
  double compilationDuration = 0;  // seconds of the whole load

  static const AppLogger& logger();  // category "OfflineDiarizerModels"

  // <Application Support>/Tessaro/Models (the temporary folder's Tessaro/Models without a
  // home). Creates nothing.
  static std::filesystem::path defaultModelsDirectory();

  // Makes the diarizer repository's offline models present below `directory` (the base models
  // folder; defaultModelsDirectory() when absent) through the model store, loads Segmentation,
  // Embedding and PldaRho on every compute unit and FBank on the CPU, then reads the PLDA
  // parameter file. `configuration` is accepted and not consulted. The store's errors pass
  // through; a model the store did not return is modelNotLoaded; see loadPLDAPsi for the rest.
  static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                    const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
                                    std::stop_token stop = {});

  // The psi vector from the first of <directory>/plda-parameters.json,
  // <directory>/speaker-diarization-coreml/plda-parameters.json and
  // <directory>/speaker-diarization-offline/plda-parameters.json that exists. None:
  // processingFailed "PLDA parameters file not found in " + directory. Read errors
  // (std::system_error) and JSON syntax errors pass through.
  static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);
  // The psi vector of a parameter file's contents: tensors.psi.data_base64, Base64 of
  // little-endian float32 values (a trailing partial value is ignored), each widened.
  // processingFailed "Failed to decode PLDA psi parameters" for a wrong structure or bad
  // Base64, "PLDA psi tensor is empty" under 4 bytes; JSON syntax errors pass through.
  static std::vector<double> decodePLDAPsi(std::string_view contents);
};

}  // namespace tessaro
