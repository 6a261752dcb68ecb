// Feeds arbitrary bytes to both vocabulary formats. The JSON form must load or throw one of
// nlohmann's exceptions; the simple form must always load; every kept term must be non-empty and
// carry its own lower-cased text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Text/Unicode.hpp"
#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyContext.hpp"

namespace {

void check(const tessaro::CustomVocabularyContext& context) {
  for (const auto& term : context.terms) {
    if (term.text.empty() || term.textLowercased != platform::text::lowercased(term.text)) std::abort();
    if (term.aliases && term.aliases->empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    check(tessaro::CustomVocabularyContext::decode(bytes));
  } catch (const nlohmann::ordered_json::exception&) {
  }
  check(tessaro::CustomVocabularyContext::parseSimpleFormat(bytes));
  return 0;
}
