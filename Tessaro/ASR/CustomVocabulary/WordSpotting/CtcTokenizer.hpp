#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime/Error.hpp"

namespace tessaro {

class HFTokenizer;

enum class CtcTokenizerErrorCase { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

// Turns text into the token ids of the CTC model's own tokenizer, read from the tokenizer files
// ("tokenizer.json", "tokenizer_config.json") beside the model in its cache folder. The ids are
// columns of the model's per-frame log-probabilities. Immutable once loaded; share it and
// encode from any thread.
class CtcTokenizer {
 public:
  class Error : public platform::CaseError<CtcTokenizerErrorCase> {
   public:
    // "tokenizer.json not found at " + folder
    static Error tokenizerNotFound(const std::filesystem::path& folder);
    // "Missing required file '" + name + "' in " + folder
    static Error missingFile(const std::string& name, const std::filesystem::path& folder);
    // "Failed to initialize HuggingFace tokenizer: " + the loader's description
    static Error initializationFailed(const std::string& loaderError);
    // "Application Support directory not found"
    static Error applicationSupportNotFound();
    std::string errorDescription() const { return what(); }

   private:
    Error(CtcTokenizerErrorCase kind, const std::string& description) : CaseError(kind, description) {}
  };

  // The tokenizer of `folder`; throws Error.
  static std::shared_ptr<CtcTokenizer> load(const std::filesystem::path& folder);
  // The tokenizer of the 110M-parameter CTC model's default cache folder.
  static std::shared_ptr<CtcTokenizer> load();

  // The ids of the text without special tokens; possibly none (an empty text). Never fails.
  std::vector<std::int64_t> encode(std::string_view text) const;

  ~CtcTokenizer();

 private:
  explicit CtcTokenizer(std::unique_ptr<HFTokenizer> hfTokenizer);
  static std::filesystem::path getCtcModelDirectory();

  std::unique_ptr<HFTokenizer> hfTokenizer_;
};

}  // namespace tessaro
