// Feeds arbitrary bytes to the end-of-utterance recogniser's tokenizer as the contents of its
// "vocab.json". Construction must either succeed or throw VocabularyFileError; a tokenizer that
// was built decodes every id it knows (and some it does not) into text that carries no word
// marker and no space or tab at either end.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaro/ASR/Streaming/Tokenizer.hpp"
#include "Tessaro/ASR/VocabularyFile.hpp"

namespace {

const std::filesystem::path& vocabularyFile() {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("eou_tokenizer_fuzz_" + std::to_string(getpid()) + ".json");
  return file;
}

struct RemoveAtExit {
  ~RemoveAtExit() {
    std::error_code ignored;
    std::filesystem::remove(vocabularyFile(), ignored);
  }
} removeAtExit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(vocabularyFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const tessaro::Tokenizer tokenizer(vocabularyFile());
    std::vector<std::int64_t> ids{-1, 0, 1, 1024, 1026};
    for (const auto& [id, piece] : tokenizer.idToToken()) ids.push_back(id);
    for (const std::vector<std::int64_t>& sequence : {ids, std::vector<std::int64_t>(ids.rbegin(), ids.rend())}) {
      const std::string text = tokenizer.decode(sequence);
      if (text.find("\xE2\x96\x81") != std::string::npos) std::abort();
      if (!text.empty() && (std::string_view(" \t").find(text.front()) != std::string_view::npos ||
                            std::string_view(" \t").find(text.back()) != std::string_view::npos)) {
        std::abort();
      }
    }
    if (tokenizer.idToToken().size() > tokenizer.vocab().size()) std::abort();
  } catch (const tessaro::VocabularyFile::VocabularyFileError&) {
  }
  return 0;
}
