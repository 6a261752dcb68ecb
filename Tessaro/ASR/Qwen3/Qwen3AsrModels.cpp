/*
 * Fetches a speech model set to disk and loads it as two Core ML models, an embedding table and a
 * vocabulary. download picks the target folder, skips the network when the required names are all
 * there, and otherwise fetches and checks for them again; load then reads the four parts in turn.
 * downloadAndLoad chains the two. The list from requiredFiles ties them together: it decides
 * whether a folder is complete, what a forced download deletes from a caller's folder and which
 * name an error reports.
 */
#include "Tessaro/ASR/Qwen3/Qwen3AsrModels.hpp"

#include <chrono>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Runtime/FalseWarnings.hpp"
#include "Platform/Runtime/FileReading.hpp"
#include "Platform/Runtime/Folders.hpp"
#include "Platform/Runtime/RandomUUID.hpp"
#include "Platform/Runtime/SystemLog.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"
#include "Tessaro/Shared/PathChecks.hpp"

namespace tessaro {

namespace fs = std::filesystem;
using platform::LogLevel;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;

namespace {

const platform::SystemLog& qwen3ModelsLog() {
  static const platform::SystemLog instance("Tessaro", "Qwen3AsrModels");
  return instance;
}

using Clock = std::chrono::steady_clock;

// Elapsed seconds as text with two decimals, without a unit; callers append the "s".
std::string secondsSinceText(Clock::time_point start) {
  return describeFixed(std::chrono::duration<double>(Clock::now() - start).count(), 2);
}


std::shared_ptr<MLModel> loadCompiled(const std::string& name, const fs::path& compiled,
                                      const MLModelConfiguration& configuration) {
  const auto start = Clock::now();
  auto model = MLModel::load(compiled, configuration);
  qwen3ModelsLog().log(LogLevel::debug, "  " + name + ": loaded in " + secondsSinceText(start) + "s");
  return model;
}

// "N.mlmodelc" of the folder; failing that, "N.mlpackage" compiled into the folder once (the
// compiler writes under a temporary name and renames, so a crash never leaves a half model
// that a later load would prefer).
std::shared_ptr<MLModel> loadModel(const std::string& name, const fs::path& folder,
                                   const MLModelConfiguration& configuration) {
  const fs::path compiled = folder / (name + ".mlmodelc");
  // A compiled model wins even when a package lies beside it, so replacing just the package has no
  // effect until the .mlmodelc is removed.
  if (pathExists(compiled)) return loadCompiled(name, compiled, configuration);
  const fs::path package = folder / (name + ".mlpackage");
  if (!pathExists(package)) throw Qwen3AsrError::modelNotFound(name);
  qwen3ModelsLog().log(LogLevel::info, "Compiling " + name + ".mlpackage -> .mlmodelc ...");
  const auto start = Clock::now();
  // The result is not used: the load below relies on the compiler having written exactly
  // `compiled`, that is, the package's base name with .mlmodelc in this folder.
  MLModel::compileModel(package, folder);
  qwen3ModelsLog().log(LogLevel::info, "  " + name + ": compiled in " + secondsSinceText(start) + "s");
  return loadCompiled(name, compiled, configuration);
}

std::shared_ptr<const EmbeddingWeights> loadEmbeddingWeights(const fs::path& folder,
                                                             const EmbeddingWeights::ProcessorCheck& processor) {
  const fs::path file = folder / Qwen3AsrModels::embeddingsFile;
  // Checked ahead of the constructor so that an absent file surfaces as modelNotFound with the
  // file's name.
  if (!pathExists(file)) throw Qwen3AsrError::modelNotFound(Qwen3AsrModels::embeddingsFile);
  const auto start = Clock::now();
  auto weights = std::make_shared<const EmbeddingWeights>(file, processor);
  qwen3ModelsLog().log(LogLevel::info, "Loaded embedding weights in " + secondsSinceText(start) + "s (" +
                                std::to_string(weights->vocabSize()) + " x " + std::to_string(weights->hiddenSize()) + ")");
  return weights;
}

// Reads one flat object of string keys and integer values, refusing anything nested or of
// another type as soon as it appears, so no document tree is ever built.
class VocabularyReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit VocabularyReader(Qwen3AsrModels::Vocabulary& vocabulary) : vocabulary_(vocabulary) {}
  // True once the outer object has closed with nothing refused. A handler that returns false stops
  // the parser at that value, so a refused document never reaches its end.
  bool valid() const { return valid_ && finished_; }

  bool null() override { return refuse(); }
  bool boolean(bool) override { return refuse(); }
  bool number_integer(number_integer_t value) override { return entry(value); }
  // The parser reports non-negative integers here and negative ones through number_integer, so
  // ordinary ids take this path. The range check comes before the cast: 9223372036854775808 is
  // refused instead of turning into a negative id.
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return refuse();
    return entry(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t, const string_t&) override { return refuse(); }
  bool string(string_t&) override { return refuse(); }
  bool binary(binary_t&) override { return refuse(); }
  bool start_object(std::size_t) override {
    // A document has one top-level value, so a second object start can only be a nested one.
    if (started_) return refuse();
    started_ = true;
    return true;
  }
  bool key(string_t& key) override {
    // Held until the value arrives in the next event, where entry pairs the two.
    key_ = std::move(key);
    return true;
  }
  bool end_object() override {
    // Nested objects are refused at their start, so the object closing here is the outer one.
    finished_ = true;
    return true;
  }
  bool start_array(std::size_t) override { return refuse(); }
  bool end_array() override { return refuse(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) override {
    // Malformed JSON leaves as the parser's own exception, not as a refusal, so callers of
    // parseVocabulary can see two kinds of error. The cast picks out syntax errors from the other
    // errors reported through this handler.
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error)) throw *parse;
    // Anything else the parser reports here is a well-formed number no double can hold: no id.
    return refuse();
  }

 private:
  bool refuse() {
    valid_ = false;
    return false;
  }
  bool entry(std::int64_t id) {
    // Refuses a bare number as the whole document, such as 5, which has no key to go with it.
    if (!started_) return refuse();
    // The file maps piece to id and the map is its inverse: {"a": 1, "b": 1} leaves just 1 -> "a".
    vocabulary_.try_emplace(id, key_);  // a second piece with the same id is dropped
    return true;
  }

  Qwen3AsrModels::Vocabulary& vocabulary_;
  std::string key_;
  bool started_ = false;
  bool finished_ = false;
  bool valid_ = true;
};

// Falls back to the temporary folder when there is no application support folder, so a path always
// results; models kept there may not outlast the system's cleaning.
fs::path modelsRootDirectory() {
  const fs::path base = platform::folders::applicationSupport().value_or(platform::folders::temporary());
  return base / "Tessaro" / "Models";
}

// Failures go into the discarded error code instead of being thrown, which matters because
// StagingRoot calls this from its destructor. A path that does not exist is no error.
void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Deletes the files of the model set (and the models' packages) from a caller's folder.
void removeModelFiles(const fs::path& folder) {
  for (const auto& name : Qwen3AsrModels::requiredFiles()) removeQuietly(folder / name);
  for (const char* model : {Qwen3AsrModels::audioEncoderName, Qwen3AsrModels::decoderName}) {
    removeQuietly(folder / (std::string(model) + ".mlpackage"));
  }
}

// Removes a staging root however the download ends.
struct StagingRoot {
  fs::path path;
  ~StagingRoot() { removeQuietly(path); }
};

// Fetches the repository into a staging root beside `target` and moves what the store placed
// in the variant's folder there into `target`, replacing entries of the same names.
void downloadInto(Repo repo, const fs::path& target, std::stop_token stop) {
  platform::folders::createDirectories(target);
  PLATFORM_FALSE_WARNING_BEGIN("-Wrestrict")  // GCC 12 falsely: a concatenation from a literal
  const StagingRoot staging{target.parent_path() / ("." + target.filename().string() + ".download-" + platform::randomUUIDString())};
  PLATFORM_FALSE_WARNING_END
  DownloadUtils::downloadRepo(repo, staging.path, std::nullopt, std::move(stop));
  for (const auto& entry : fs::directory_iterator(staging.path / repo.folderName())) {
    const fs::path destination = target / entry.path().filename();
    // Cleared first because a rename cannot replace a directory that has contents, and a .mlmodelc
    // is a directory.
    fs::remove_all(destination);
    fs::rename(entry.path(), destination);
  }
}

}  // namespace

std::string_view Qwen3AsrVariants::rawValue(Qwen3AsrVariant variant) {
  return variant == Qwen3AsrVariant::int8 ? "int8" : "f32";
}

std::optional<Qwen3AsrVariant> Qwen3AsrVariants::fromRawValue(std::string_view rawValue) {
  // Searches by rawValue, so the two directions cannot disagree; the match is exact and
  // case-sensitive.
  for (Qwen3AsrVariant variant : allCases) {
    if (Qwen3AsrVariants::rawValue(variant) == rawValue) return variant;
  }
  return std::nullopt;
}

Repo Qwen3AsrVariants::repo(Qwen3AsrVariant variant) {
  return variant == Qwen3AsrVariant::int8 ? Repo::qwen3AsrInt8 : Repo::qwen3Asr;
}

// Built on the first call and shared afterwards. The order matters to firstMissingFile, which
// reports the earliest absent name.
const std::array<std::string, 4>& Qwen3AsrModels::requiredFiles() {
  static const std::array<std::string, 4> files = {std::string(audioEncoderName) + ".mlmodelc",
                                                   std::string(decoderName) + ".mlmodelc", embeddingsFile, vocabularyFile};
  return files;
}

// Fills a local set, so an exception from any part discards the parts already loaded and the
// caller gets no partial set. The logged time covers the models and embeddings; the vocabulary is
// read after it.
Qwen3AsrModels Qwen3AsrModels::load(const fs::path& folder, platform::ml::MLComputeUnits computeUnits,
                                    const EmbeddingWeights::ProcessorCheck& processor) {
  MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  qwen3ModelsLog().log(LogLevel::info, "Loading Qwen3-ASR models (2-model pipeline) from " + folder.string());
  const auto start = Clock::now();
  Qwen3AsrModels models;
  models.audioEncoder = loadModel(audioEncoderName, folder, configuration);
  models.decoderStateful = loadModel(decoderName, folder, configuration);
  models.embeddingWeights = loadEmbeddingWeights(folder, processor);
  qwen3ModelsLog().log(LogLevel::info, "Loaded Qwen3-ASR models (2-model) in " + secondsSinceText(start) + "s");
  models.vocabulary = loadVocabulary(folder);
  return models;
}

Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant variant, const std::optional<fs::path>& folder,
                                               platform::ml::MLComputeUnits computeUnits,
                                               const EmbeddingWeights::ProcessorCheck& processor) {
  // With force false, a folder that already holds the required names is loaded without a download.
  return load(download(variant, folder, false), computeUnits, processor);
}

fs::path Qwen3AsrModels::download(Qwen3AsrVariant variant, const std::optional<fs::path>& folder, bool force,
                                  std::stop_token stop) {
  const fs::path target = folder.value_or(defaultCacheDirectory(variant));
  const std::string raw(Qwen3AsrVariants::rawValue(variant));
  if (force) {
    // A caller's folder may hold unrelated files, so just the model files go; the default
    // directory belongs to this variant's repository and is removed whole.
    if (folder) removeModelFiles(target);
    else removeQuietly(target);
  } else if (modelsExist(target)) {
    qwen3ModelsLog().log(LogLevel::info, "Qwen3-ASR " + raw + " models already present at: " + target.string());
    return target;
  }
  qwen3ModelsLog().log(LogLevel::info, "Downloading Qwen3-ASR " + raw + " models from HuggingFace...");
  const Repo repo = Qwen3AsrVariants::repo(variant);
  // The store places files in a subfolder named by the repository. Under the models root that
  // subfolder is already the default target, while a caller's folder can have any name and needs
  // the staging and move.
  if (folder) downloadInto(repo, target, std::move(stop));
  else DownloadUtils::downloadRepo(repo, modelsRootDirectory(), std::nullopt, std::move(stop));
  qwen3ModelsLog().log(LogLevel::info, "Successfully downloaded Qwen3-ASR " + raw + " models");
  // A download that ends normally can still lack a required entry, so the target is checked before
  // its path is returned.
  if (auto missing = firstMissingFile(target)) throw Qwen3AsrError::modelNotFound(*missing);
  return target;
}

fs::path Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant variant) {
  return modelsRootDirectory() / Qwen3AsrVariants::repo(variant).folderName();
}

// Tests existence, not content. With both models present but neither data file, it returns the
// embeddings file's name, since that comes before the vocabulary in the list.
std::optional<std::string> Qwen3AsrModels::firstMissingFile(const fs::path& folder) {
  for (const auto& name : requiredFiles()) {
    if (!pathExists(folder / name)) return name;
  }
  return std::nullopt;
}

bool Qwen3AsrModels::modelsExist(const fs::path& folder) { return !firstMissingFile(folder); }

// {"a": 1} gives 1 -> "a", and {} gives an empty vocabulary without an error. A wrong shape throws
// invalidVocabulary, and the partly filled map is dropped with it.
Qwen3AsrModels::Vocabulary Qwen3AsrModels::parseVocabulary(std::string_view bytes) {
  Vocabulary vocabulary;
  VocabularyReader reader(vocabulary);
  const bool completed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader);
  if (!completed || !reader.valid()) throw Qwen3AsrError::invalidVocabulary();
  return vocabulary;
}

std::shared_ptr<const Qwen3AsrModels::Vocabulary> Qwen3AsrModels::loadVocabulary(const fs::path& folder) {
  const fs::path file = folder / vocabularyFile;
  if (!pathExists(file)) throw Qwen3AsrError::modelNotFound(vocabularyFile);
  // The pieces are stored as strings of their own, so the vocabulary does not depend on the file's
  // bytes after parsing.
  auto vocabulary = std::make_shared<const Vocabulary>(parseVocabulary(platform::readWholeFile(file, maxVocabularyBytes)));
  qwen3ModelsLog().log(LogLevel::info, "Loaded vocabulary: " + std::to_string(vocabulary->size()) + " tokens");
  return vocabulary;
}

}  // namespace tessaro
