/*
 * Builds the complete set of models and the PLDA psi vector that offline diarization runs on.
 * Loading asks the model store twice, because one call carries one compute-unit setting, then
 * looks for the parameter file under the same base folder and decodes its JSON into doubles. Each
 * step reports failure by throwing, so a caller gets a full set or none. Apart from the logger, no
 * state outlives a call.
 */
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "Platform/Runtime/FileReading.hpp"
#include "Platform/Runtime/Folders.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/ModelNames.hpp"
#include "Tessaro/Shared/Base64.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"
#include "Tessaro/Shared/PathChecks.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
namespace offlineNames = ModelNames::OfflineDiarizer;
using platform::ml::MLComputeUnits;
using platform::ml::MLModel;

// Handed to both store calls, so that all four models are requested under the same variant.
constexpr const char* variant = "offline";

// Looks the model up by file name; `name` serves only the error. A null entry counts as absent, so
// a returned pointer is not null.
std::shared_ptr<MLModel> take(const DownloadUtils::LoadedModels& models, std::string_view file, std::string_view name) {
  const auto found = models.find(std::string(file));
  if (found == models.end() || !found->second) throw OfflineDiarizationError::modelNotLoaded(std::string(name));
  return found->second;
}


OfflineDiarizationError undecodable() {
  return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
}

// The member `key` of `object` when it has the type `want`.
const nlohmann::json& member(const nlohmann::json& object, const char* key, nlohmann::json::value_t want) {
  // An absent key and a value of the wrong type end in the same error. Asking for an object here
  // is what allows the result to be passed in again for the next level.
  const auto found = object.find(key);
  if (found == object.end() || found->type() != want) throw undecodable();
  return *found;
}

}  // namespace

const AppLogger& OfflineDiarizerModels::logger() {
  // Built on first use, so it does not depend on the order in which other static objects are
  // initialized.
  static const AppLogger instance{"OfflineDiarizerModels"};
  return instance;
}

fs::path OfflineDiarizerModels::defaultModelsDirectory() {
  const auto support = platform::folders::applicationSupport();
  return (support ? *support : platform::folders::temporary()) / "Tessaro" / "Models";
}

// `stop` reaches both store calls but is not consulted while the parameter file is read.
OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                                                  const std::optional<platform::ml::MLModelConfiguration>&,
                                                  std::stop_token stop) {
  const fs::path base = directory ? *directory : defaultModelsDirectory();
  logger().info("Loading offline diarization models from " + base.string());
  // A steady clock keeps changes of the system time out of the measurement. The span covers both
  // store calls and the parameter file, not compilation alone.
  const auto start = std::chrono::steady_clock::now();

  const std::vector<std::string> accelerated{std::string(offlineNames::segmentationFile), std::string(offlineNames::embeddingFile),
                                             std::string(offlineNames::pldaRhoFile)};
  const auto models = DownloadUtils::loadModels(Repo::diarizer, accelerated, base, MLComputeUnits::all, variant, stop);
  OfflineDiarizerModels result;
  result.segmentationModel = take(models, offlineNames::segmentationFile, offlineNames::segmentation);
  result.embeddingModel = take(models, offlineNames::embeddingFile, offlineNames::embedding);
  result.pldaRhoModel = take(models, offlineNames::pldaRhoFile, offlineNames::pldaRho);

  const auto cpuModels =
      DownloadUtils::loadModels(Repo::diarizer, {std::string(offlineNames::fbankFile)}, base, MLComputeUnits::cpuOnly, variant, stop);
  result.fbankModel = take(cpuModels, offlineNames::fbankFile, offlineNames::fbank);
  result.pldaPsi = loadPLDAPsi(base);

  result.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger().info("Offline diarization models ready (compile: " + describeFixed(result.compilationDuration, 3) +
                "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
  return result;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& directory) {
  const std::string file(parametersFileName);
  // The first existing candidate decides: if it cannot be read or decoded, the error is thrown and
  // the later folders are not tried.
  for (const fs::path& candidate : {directory / file, directory / Repo(Repo::diarizer).folderName() / file,
                                    directory / "speaker-diarization-offline" / file}) {
    if (pathExists(candidate)) return decodePLDAPsi(platform::readWholeFile(candidate, maxParametersFileBytes));
  }
  throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());
}

std::vector<double> OfflineDiarizerModels::decodePLDAPsi(std::string_view contents) {
  using Type = nlohmann::json::value_t;
  const auto root = nlohmann::json::parse(contents);
  if (!root.is_object()) throw undecodable();
  // `psi` refers into `root`, which must therefore stay alive until the text has been decoded.
  const auto& psi = member(member(root, "tensors", Type::object), "psi", Type::object);
  const auto bytes = Base64::decodeIgnoringUnknownCharacters(member(psi, "data_base64", Type::string).get_ref<const std::string&>());
  if (!bytes) throw undecodable();
  if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
  // The integer division drops an incomplete last value: 10 bytes give 2 values and leave 2 bytes
  // unread.
  std::vector<double> values(bytes->size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint8_t* at = bytes->data() + i * 4;
    // Assembling the value by shifts gives the same result on hosts of either byte order. The
    // bytes 00 00 80 3F become 0x3F800000, which is 1.0 as a float. The casts come before the
    // shifts because a byte would otherwise be promoted to a signed int, and a shift by 24 could
    // reach its sign bit.
    const std::uint32_t bits = static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
                               (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
    float value;
    // Copying the bits reinterprets them as a float without breaking the aliasing rules, as a
    // pointer cast would.
    std::memcpy(&value, &bits, sizeof value);
    values[i] = value;
  }
  return values;
}

}  // namespace tessaro
