/*
 * Loads the model's constant arrays, its tokenizer and single voice prompts from one folder under
 * the repository directory. Both the bundle and the voice path go through the same float reader,
 * which compares a file's size with the count the model constants demand before reading. Missing
 * files, wrong sizes and tokenizer parse errors become LoadError, while other exceptions pass
 * through unchanged. A failure part way yields no partial result.
 */
#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include <bit>
#include <system_error>

#include "Platform/Runtime/FileReading.hpp"
#include "Platform/Text/Unicode.hpp"
#include "Platform/Text/UnicodeProperties.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/Shared/PathChecks.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// The files hold little-endian floats, taken as they stand.
static_assert(std::endian::native == std::endian::little);

// A real tokenizer.model of this vocabulary is under 100 KB; far larger is not a model of it.
constexpr std::uint64_t maxTokenizerBytes = 16u << 20;

const AppLogger& constantsLoaderLogger() {
  // Allocated once and never deleted, so code running during static destruction can still log.
  static const AppLogger* constantsLoaderLogger = new AppLogger("PocketTtsConstantsLoader");
  return *constantsLoaderLogger;
}

fs::path constantsFolder(const fs::path& repoDirectory) { return repoDirectory / "constants_bin"; }


// The folder's own name, also when the path ends with a separator.
std::string lastComponent(const fs::path& folder) {
  // A path such as "a/b/" has an empty filename, so its parent "a/b" supplies "b".
  return folder.has_filename() ? folder.filename().string() : folder.parent_path().filename().string();
}

// Translates only the parser's own error type, so callers of load handle a malformed model as a
// LoadError like the other failures.
SentencePieceTokenizer tokenizerOf(const std::string& model) {
  try {
    return SentencePieceTokenizer(model);
  } catch (const SentencePieceProto::ParseError& error) {
    throw PocketTtsConstantsLoader::LoadError::tokenizerLoadFailed(error.what());
  }
}

}  // namespace

using LoadError = PocketTtsConstantsLoader::LoadError;

LoadError LoadError::fileNotFound(const std::string& name) {
  return {LoadErrorCase::fileNotFound, "PocketTTS constants file not found: " + name, name};
}

LoadError LoadError::invalidSize(const std::string& name, std::int64_t expected, std::int64_t actual) {
  return {LoadErrorCase::invalidSize,
          "PocketTTS constants file " + name + " holds " + std::to_string(actual) + " values, expected " +
              std::to_string(expected),
          name, expected, actual};
}

LoadError LoadError::tokenizerLoadFailed(const std::string& description) {
  return {LoadErrorCase::tokenizerLoadFailed, "Failed to load tokenizer.model: " + description, description};
}

std::vector<float> PocketTtsConstantsLoader::loadFloatArray(const fs::path& file, std::int64_t expectedCount,
                                                            const std::string& name) {
  // Checked first so that a missing file reports its short name; file_size would otherwise throw a
  // file system error.
  if (!pathExists(file)) throw LoadError::fileNotFound(name);
  const auto bytes = fs::file_size(file);
  // Integer division drops an incomplete last value: for 32 expected values, 130 bytes count as 32
  // and pass, while 127 count as 31 and fail.
  const auto count = static_cast<std::int64_t>(bytes / sizeof(float));
  if (count != expectedCount) throw LoadError::invalidSize(name, expectedCount, count);
  std::vector<float> values(static_cast<std::size_t>(count));
  // Reads just the whole values, so leftover bytes never reach the vector.
  platform::readFileStart(file, values.data(), values.size() * sizeof(float));
  return values;
}

PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const fs::path& repoDirectory) {
  const fs::path folder = constantsFolder(repoDirectory);
  auto bos = loadFloatArray(folder / "bos_emb.bin", PocketTtsConstants::latentDim, "bos_emb");
  auto table =
      loadFloatArray(folder / "text_embed_table.bin", PocketTtsConstants::textEmbedTableValues, "text_embed_table");
  const fs::path tokenizerFile = folder / "tokenizer.model";
  if (!pathExists(tokenizerFile)) throw LoadError::fileNotFound("tokenizer.model");
  const std::string model = platform::readWholeFile(tokenizerFile, maxTokenizerBytes);
  // The tokenizer is parsed last, once both arrays have passed their size checks.
  PocketTtsConstantsBundle bundle{std::move(bos), std::move(table), tokenizerOf(model)};
  constantsLoaderLogger().info("Loaded PocketTTS constants from " + lastComponent(repoDirectory));
  return bundle;
}

std::string PocketTtsConstantsLoader::cleanedVoiceName(const std::string& voice) {
  std::string cleaned;
  for (std::size_t at = 0; at < voice.size();) {
    std::size_t length = 0;
    // Steps by code point, not byte, so a multi-byte letter is tested and copied whole; "al-ba 2"
    // gives "alba2". Case is kept and nothing is normalised.
    const char32_t c = platform::text::codePointAt(voice, at, &length);
    if (platform::text::isAlphanumeric(c)) cleaned.append(voice, at, length);
    at += length;
  }
  return cleaned;
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(const std::string& voice, const fs::path& repoDirectory) {
  const std::string name = cleanedVoiceName(voice);
  // Without this check a name made only of punctuation would look for "_audio_prompt.bin". The
  // error carries the text as given, since the cleaned name is empty.
  if (name.empty()) throw LoadError::fileNotFound("invalid voice name: " + voice);
  // Serves as both file stem and error name, so a missing "alba" is reported as
  // "alba_audio_prompt".
  const std::string shortName = name + "_audio_prompt";
  PocketTtsVoiceData data{loadFloatArray(constantsFolder(repoDirectory) / (shortName + ".bin"),
                                         PocketTtsConstants::voicePromptValues, shortName),
                          PocketTtsConstants::voicePromptLength};
  constantsLoaderLogger().info("Loaded PocketTTS voice '" + name + "' conditioning data");
  return data;
}

}  // namespace tessaro
