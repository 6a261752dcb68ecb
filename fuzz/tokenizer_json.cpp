// Feeds arbitrary bytes to the tokenizer.json loader (with an empty tokenizer_config.json). It
// must either load or throw TokenizerError; a loaded tokenizer must encode a few texts into ids
// inside the range a file may use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/Text/Tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto tokenizer = platform::text::Tokenizer::fromJson(bytes, "{}");
    for (const std::string_view text : {"", "tovin a", "  Caf\u00E9 \u2581x\t[X]!", "\xFF\xFE broken", "ab ab ab ab ab ab ab ab"}) {
      for (const auto id : tokenizer.encode(text)) {
        if (id < 0 || id > platform::text::Tokenizer::maxTokenId) std::abort();
      }
    }
  } catch (const platform::text::TokenizerError&) {
  }
  return 0;
}
