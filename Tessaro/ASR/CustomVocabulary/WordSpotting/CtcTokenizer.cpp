/*
 * Loads a Hugging Face format tokenizer from a model folder and encodes text with it. Loading
 * checks for the files, builds the wrapped tokenizer and turns loader failures into
 * CtcTokenizer::Error, so a CtcTokenizer that load returns is ready to encode. Encoding just
 * forwards to the wrapped tokenizer.
 */
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

#include <system_error>

#include "Platform/Runtime/Folders.hpp"
#include "Platform/Text/Tokenizer.hpp"
#include "Tessaro/Shared/PathChecks.hpp"

namespace tessaro {

namespace fs = std::filesystem;

namespace {


}  // namespace

// The one place that touches the hub-format tokenizer loader: both files must be present, and
// the loader reads them in strict mode.
class HFTokenizer {
 public:
  // Everything that can fail runs in build, before the member exists, so a failure leaves no
  // half-made object.
  explicit HFTokenizer(const fs::path& modelFolder) : tokenizer(build(modelFolder)) {}

  platform::text::Tokenizer tokenizer;

 private:
  static platform::text::Tokenizer build(const fs::path& modelFolder) {
    // CtcTokenizer::load has already looked for tokenizer.json, so on that route a miss here
    // normally concerns tokenizer_config.json.
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
      if (!pathExists(modelFolder / name)) throw CtcTokenizer::Error::missingFile(name, modelFolder);
    }
    try {
      return platform::text::Tokenizer::load(modelFolder);
    } catch (const platform::text::TokenizerError& error) {
      throw CtcTokenizer::Error::initializationFailed(error.what());
    } catch (const std::system_error& error) {
      // A file the loader could not read is as unusable as one it could not interpret.
      throw CtcTokenizer::Error::initializationFailed(error.what());
    }
  }
};

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const fs::path& folder) {
  return {CtcTokenizerErrorCase::tokenizerNotFound, "tokenizer.json not found at " + folder.string()};
}

CtcTokenizer::Error CtcTokenizer::Error::missingFile(const std::string& name, const fs::path& folder) {
  return {CtcTokenizerErrorCase::missingFile, "Missing required file '" + name + "' in " + folder.string()};
}

CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(const std::string& loaderError) {
  return {CtcTokenizerErrorCase::initializationFailed, "Failed to initialize HuggingFace tokenizer: " + loaderError};
}

CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
  return {CtcTokenizerErrorCase::applicationSupportNotFound, "Application Support directory not found"};
}

CtcTokenizer::CtcTokenizer(std::unique_ptr<HFTokenizer> hfTokenizer) : hfTokenizer_(std::move(hfTokenizer)) {}
// Defined here, where HFTokenizer is complete; the header only declares it, and unique_ptr needs
// the full type to delete it.
CtcTokenizer::~CtcTokenizer() = default;

std::shared_ptr<CtcTokenizer> CtcTokenizer::load(const fs::path& folder) {
  if (!pathExists(folder / "tokenizer.json")) throw Error::tokenizerNotFound(folder);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<CtcTokenizer>(new CtcTokenizer(std::make_unique<HFTokenizer>(folder)));
}

std::shared_ptr<CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

fs::path CtcTokenizer::getCtcModelDirectory() {
  const auto support = platform::folders::applicationSupport();
  // Unlike CtcModels::defaultCacheDirectory, there is no fall back to the temporary folder.
  if (!support) throw Error::applicationSupportNotFound();
  // The folder name is spelled out instead of coming from the variant's repository, so it must
  // stay in step with the 110M model's cache folder.
  return *support / "Tessaro" / "Models" / "parakeet-ctc-110m-coreml";
}

std::vector<std::int64_t> CtcTokenizer::encode(std::string_view text) const { return hfTokenizer_->tokenizer.encode(text); }

}  // namespace tessaro
