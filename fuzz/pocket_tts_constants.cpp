// Feeds arbitrary bytes to the text-to-speech constants readers. The first byte picks the file:
// 0 the bytes as bos_emb.bin (with a valid bundle around it), 1 as a voice prompt, 2 a Mimi
// manifest whose state file "s.bin" holds the bytes after the first zero byte, 3 a cloned-voice
// file. Every read must
// give its value or throw one of the readers' errors; nothing may read or allocate beyond what
// the checks allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/ML/NSError.hpp"
#include "Platform/Runtime/SafePath.hpp"
#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/MimiState.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A repository folder with a valid bundle, made once per process and removed at exit.
const fs::path& repository() {
  static const struct Folder {
    fs::path path;
    Folder() {
      std::string pattern = (fs::temp_directory_path() / "tovin-fuzz-XXXXXX").string();
      if (!mkdtemp(pattern.data())) std::abort();
      path = pattern;
      write(path / "constants_bin" / "text_embed_table.bin", std::string(std::size_t{4001} * 1024 * 4, '\0'));
      write(path / "constants_bin" / "tokenizer.model", std::string("\x0A\x0A\x0A\x03\xE2\x96\x81\x15\x00\x00\x80\xBF", 12));
    }
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } folder;
  return folder.path;
}

void readBundle(std::string_view bytes) {
  write(repository() / "constants_bin" / "bos_emb.bin", bytes);
  try {
    if (tessaro::PocketTtsConstantsLoader::load(repository()).bosEmbedding.size() != 32) std::abort();
  } catch (const tessaro::PocketTtsConstantsLoader::LoadError&) {
  }
}

void readVoice(std::string_view bytes) {
  write(repository() / "constants_bin" / "fuzz_audio_prompt.bin", bytes);
  try {
    if (tessaro::PocketTtsConstantsLoader::loadVoice("fuzz", repository()).audioPrompt.size() != 128000) std::abort();
  } catch (const tessaro::PocketTtsConstantsLoader::LoadError&) {
  }
}

void readManifest(std::string_view bytes) {
  const auto split = bytes.find('\0');
  write(repository() / "constants_bin" / "manifest.json", bytes.substr(0, split));
  write(repository() / "constants_bin" / "mimi_init_state" / "s.bin",
        split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1));
  try {
    std::uint64_t values = 0;
    for (const auto& [name, tensor] : tessaro::PocketTtsSynthesizer::loadMimiInitialState(repository()).tensors) {
      values += static_cast<std::uint64_t>(tensor->count());
    }
    if (values > tessaro::PocketTtsSynthesizer::maxMimiStateValues + 4) std::abort();
  } catch (const nlohmann::json::exception&) {
  } catch (const tessaro::PocketTTSError&) {
  } catch (const platform::UnsafePathError&) {
  } catch (const platform::ml::NSError&) {
  } catch (const std::system_error&) {  // a state file that is missing (filesystem_error derives from it)
  }
}

void readClonedVoice(std::string_view bytes) {
  const fs::path file = repository() / "cloned.bin";
  write(file, bytes);
  try {
    const auto voice = tessaro::PocketTtsVoiceCloner::loadVoice(file);
    if (voice.promptLength < 1 || voice.promptLength > 250 ||
        voice.audioPrompt.size() != static_cast<std::size_t>(voice.promptLength) * 1024) {
      std::abort();
    }
  } catch (const tessaro::PocketTTSError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: readBundle(bytes); break;
    case 1: readVoice(bytes); break;
    case 2: readManifest(bytes); break;
    default: readClonedVoice(bytes); break;
  }
  return 0;
}
