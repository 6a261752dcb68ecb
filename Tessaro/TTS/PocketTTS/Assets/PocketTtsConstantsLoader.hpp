#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Platform/Runtime/Error.hpp"
#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"

namespace tessaro {

// Reads the constants bundle and the built-in voice prompts from the repository folder's
// constants_bin. Keeps no state; every call reads its files again. Any thread.
struct PocketTtsConstantsLoader {
  enum class LoadErrorCase { fileNotFound, invalidSize, tokenizerLoadFailed };

  class LoadError : public platform::CaseError<LoadErrorCase> {
   public:
    // "PocketTTS constants file not found: " + name (a file's short name, or
    // "invalid voice name: " + the name asked for)
    static LoadError fileNotFound(const std::string& name);
    // "PocketTTS constants file <name> holds <actual> values, expected <expected>"
    static LoadError invalidSize(const std::string& name, std::int64_t expected, std::int64_t actual);
    // "Failed to load tokenizer.model: " + the reader's description
    static LoadError tokenizerLoadFailed(const std::string& description);

    const std::string& name() const { return name_; }  // short name, voice text or reader description
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }

   private:
    LoadError(LoadErrorCase kind, const std::string& description, std::string name, std::int64_t expected = 0,
              std::int64_t actual = 0)
        : CaseError(kind, description), name_(std::move(name)), expected_(expected), actual_(actual) {}
    std::string name_;
    std::int64_t expected_;
    std::int64_t actual_;
  };

  // bos_emb.bin, text_embed_table.bin and tokenizer.model, in that order, stopping at the first
  // failure: LoadError, or the file system's error (std::system_error) for a file that exists
  // but cannot be read.
  static PocketTtsConstantsBundle load(const std::filesystem::path& repoDirectory);

  // The prompt <voice>_audio_prompt.bin of a built-in voice. The name keeps only its letters,
  // marks and numbers (any script), so "../alba" and "al ba" read alba's file; nothing left
  // fails with fileNotFound("invalid voice name: " + voice).
  static PocketTtsVoiceData loadVoice(const std::string& voice, const std::filesystem::path& repoDirectory);

  // The name as loadVoice uses it.
  static std::string cleanedVoiceName(const std::string& voice);

 private:
  // A headerless file of little-endian float32 values; its length is checked (trailing 1 to 3
  // bytes ignored) before anything is allocated or read.
  static std::vector<float> loadFloatArray(const std::filesystem::path& file, std::int64_t expectedCount,
                                           const std::string& name);
};

}  // namespace tessaro
