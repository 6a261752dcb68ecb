// Feeds arbitrary bytes to the Qwen3 vocabulary reader as the contents of "vocab.json", then
// detokenises arbitrary ids against what it read (and against a fixed vocabulary whose pieces
// come from the input). The reader must return a vocabulary or throw Qwen3AsrError or the JSON
// parser's error; the detokeniser must return valid UTF-8 for any pieces and ids.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Text/Unicode.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrModels.hpp"

using tessaro::Qwen3AsrManager;
using tessaro::Qwen3AsrModels;

namespace {

// Ids from the input's bytes, two at a time, some of them the separator.
std::vector<std::int32_t> idsFrom(std::string_view bytes) {
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i + 1 < bytes.size() && ids.size() < 256; i += 2) {
    const auto value = static_cast<std::int32_t>(static_cast<std::uint8_t>(bytes[i]) << 8 | static_cast<std::uint8_t>(bytes[i + 1]));
    ids.push_back(value % 97 == 0 ? 151704 : value % 64);
  }
  return ids;
}

void requireValidText(const std::string& text) {
  if (!platform::text::isValidUtf8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto ids = idsFrom(bytes);
  try {
    const auto vocabulary = Qwen3AsrModels::parseVocabulary(bytes);
    requireValidText(Qwen3AsrManager::decodeTokens(ids, vocabulary));
  } catch (const tessaro::Qwen3AsrError&) {
  } catch (const nlohmann::json::parse_error&) {
  }
  // Pieces cut from the input itself (made valid UTF-8, as JSON strings always are).
  Qwen3AsrModels::Vocabulary pieces;
  for (std::int32_t id = 0; id < 64 && static_cast<std::size_t>(id) * 3 < size; ++id) {
    pieces[id] = platform::text::toValidUtf8(bytes.substr(static_cast<std::size_t>(id) * 3, 5));
  }
  requireValidText(Qwen3AsrManager::decodeTokens(ids, pieces));
  requireValidText(Qwen3AsrManager::decodeUtf8Leniently(bytes));
  return 0;
}
