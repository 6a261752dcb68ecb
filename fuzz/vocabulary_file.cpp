// Feeds arbitrary bytes to the vocabulary reader as the contents of a vocabulary file. It must
// either return a vocabulary or throw VocabularyFileError; every id it returns must be the
// parse of a key that is an optional sign followed by decimal digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Tessaro/ASR/VocabularyFile.hpp"

namespace VocabularyFile = tessaro::VocabularyFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& [id, piece] : VocabularyFile::parse(bytes)) {
      // Every id must survive a round trip through its decimal form.
      if (VocabularyFile::parseTokenId(std::to_string(id)) != id) std::abort();
    }
  } catch (const VocabularyFile::VocabularyFileError&) {
  }
  // Keys on their own: the parse either refuses them or yields a value that prints back.
  if (const auto id = VocabularyFile::parseTokenId(bytes.substr(0, 32))) {
    const std::string printed = std::to_string(*id);
    if (VocabularyFile::parseTokenId(printed) != id) std::abort();
  }
  return 0;
}
