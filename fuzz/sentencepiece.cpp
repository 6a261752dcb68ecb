// Feeds arbitrary bytes to the SentencePiece model reader. Reading must either give pieces or
// throw ParseError; a vocabulary that reads must build a tokenizer whose encodings of a few
// texts (the input's own bytes among them) hold only ids of its pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Tessaro/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"
#include "Tessaro/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t pieces = 0;
  try {
    pieces = tessaro::SentencePieceProto::parse(bytes).size();
  } catch (const tessaro::SentencePieceProto::ParseError&) {
    return 0;
  }
  const tessaro::SentencePieceTokenizer tokenizer(bytes);
  if (tokenizer.pieces().size() != pieces) std::abort();
  const std::string texts[] = {"hello world", "  a\tb  ", "e\xCC\x81t\xC3\xA9 \xE2\x96\x81", std::string(bytes.substr(0, 256))};
  for (const auto& text : texts) {
    for (const std::int64_t id : tokenizer.encode(text)) {
      if (id < 0 || static_cast<std::size_t>(id) >= pieces) std::abort();
    }
  }
  return 0;
}
