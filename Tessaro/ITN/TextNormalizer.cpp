/*
 * Sends text through C functions found in the running process and copies the answers back.
 * Sentences pass through filterAmbiguous first, then go to the most specific function available:
 * the one with a span limit, the plain sentence one, or nemo_normalize. The constructor settles
 * which pointers are set, and the methods test them before use, so a missing function leads to a
 * fallback or an unchanged text.
 */
#include "Tessaro/ITN/TextNormalizer.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "Platform/Text/Unicode.hpp"

namespace tessaro {

namespace {

// Must stay in lower case, since isAmbiguousWord lowers its input and compares exactly. The size
// must match the list: a larger one would add an empty word.
constexpr std::array<std::string_view, 9> ambiguousWords{"period", "dash",  "colon", "pipe",   "slash",
                                                         "dot",    "plus",  "hash",  "percent"};

// Gives null for an unknown name. The cast checks nothing, so the pointer types in the class must
// agree with the library's C signatures.
template <typename Function>
Function lookUp(void* handle, const char* name) {
  return reinterpret_cast<Function>(dlsym(handle, name));
}

// The pieces of `text` between single blanks, empty ones dropped.
std::vector<std::string> blankSeparated(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // For "a  b" the steps are "a" at 0, nothing at 2 and "b" at 3; start then becomes 5, past the
  // length of 4, and the loop ends. When no blank is left, min turns npos into the text's end.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

}  // namespace

TextNormalizer& TextNormalizer::shared() {
  static TextNormalizer instance;
  return instance;
}

TextNormalizer::TextNormalizer() {
  // The running program's own handle sees every library already loaded globally; it is never
  // closed (closing it would not unload anything anyway).
  void* handle = dlopen(nullptr, RTLD_NOW);
  if (handle == nullptr) return;
  const auto normalize = lookUp<Normalize>(handle, "nemo_normalize");
  const auto freeString = lookUp<FreeString>(handle, "nemo_free_string");
  const auto version = lookUp<Version>(handle, "nemo_version");
  // These three are taken together or not at all. Without them the rule functions are not looked
  // up either, so rules are ignored and the texts come back as given.
  if (normalize == nullptr || freeString == nullptr || version == nullptr) return;
  nemoNormalize_ = normalize;
  nemoFreeString_ = freeString;
  nemoVersion_ = version;
  // From here on a pointer may be null while the normaliser still counts as available, so each use
  // needs its own test.
  nemoNormalizeSentence_ = lookUp<Normalize>(handle, "nemo_normalize_sentence");
  nemoNormalizeSentenceMaxSpan_ = lookUp<NormalizeMaxSpan>(handle, "nemo_normalize_sentence_with_max_span");
  nemoAddRule_ = lookUp<AddRule>(handle, "nemo_add_rule");
  nemoRemoveRule_ = lookUp<RemoveRule>(handle, "nemo_remove_rule");
  nemoClearRules_ = lookUp<ClearRules>(handle, "nemo_clear_rules");
  nemoRuleCount_ = lookUp<RuleCount>(handle, "nemo_rule_count");
  isNativeAvailable_ = true;
}

// Takes ownership of answer, which must come from the library and must not be used by the caller
// afterwards.
std::string TextNormalizer::call(char* answer, const std::string& input) const {
  if (answer == nullptr) return input;
  // Owned from here on: the copy below may throw, and only the library may release its buffer.
  const std::unique_ptr<char, FreeString> owned(answer, nemoFreeString_);
  return platform::text::toValidUtf8(owned.get());
}

std::string TextNormalizer::normalize(const std::string& text) const {
  if (!isNativeAvailable_ || nemoNormalize_ == nullptr || nemoFreeString_ == nullptr) return text;
  return call(nemoNormalize_(text.c_str()), text);
}

// Expects text that filterAmbiguous has already handled, so both sentence overloads can end here
// without filtering twice.
std::string TextNormalizer::normalizeFiltered(const std::string& prepared) const {
  if (nemoNormalizeSentence_ != nullptr && nemoFreeString_ != nullptr) {
    return call(nemoNormalizeSentence_(prepared.c_str()), prepared);
  }
  return normalize(prepared);
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
  if (!isNativeAvailable_) return text;
  return normalizeFiltered(filterAmbiguous(text));
}

std::string TextNormalizer::normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const {
  if (!isNativeAvailable_) return text;
  const std::string prepared = filterAmbiguous(text);
  // If this function is missing, the limit is dropped and the sentence is normalised without it.
  if (nemoNormalizeSentenceMaxSpan_ != nullptr && nemoFreeString_ != nullptr) {
    return call(nemoNormalizeSentenceMaxSpan_(prepared.c_str(), maxSpanTokens), prepared);
  }
  return normalizeFiltered(prepared);
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
  std::string text = normalizeSentence(result.text);
  // A change in blanks counts too: "end  period" is reduced to "end period" by the filter, so the
  // metrics go even if the library alters nothing.
  if (text == result.text) return result;
  ASRResult normalized = result;
  normalized.text = std::move(text);
  normalized.performanceMetrics.reset();
  return normalized;
}

// The rule is handed to the library and this object keeps no copy. Without the function the call
// does nothing.
void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
  if (nemoAddRule_ != nullptr) nemoAddRule_(spoken.c_str(), written.c_str());
}

bool TextNormalizer::removeRule(const std::string& spoken) const {
  // False means either that the library answered 0 or that it has no such function.
  return nemoRemoveRule_ != nullptr && nemoRemoveRule_(spoken.c_str()) != 0;
}

void TextNormalizer::clearRules() const {
  if (nemoClearRules_ != nullptr) nemoClearRules_();
}

std::size_t TextNormalizer::ruleCount() const { return nemoRuleCount_ != nullptr ? nemoRuleCount_() : 0; }

std::optional<std::string> TextNormalizer::version() const {
  if (!isNativeAvailable_ || nemoVersion_ == nullptr) return std::nullopt;
  const char* text = nemoVersion_();  // owned by the library
  if (text == nullptr) return std::nullopt;
  return platform::text::toValidUtf8(text);
}

// The whole word has to match: "Period" does, "period." with its full stop does not.
bool TextNormalizer::isAmbiguousWord(std::string_view word) {
  const std::string lower = platform::text::lowercased(word);
  return std::find(ambiguousWords.begin(), ambiguousWords.end(), lower) != ambiguousWords.end();
}

// Texts without an ambiguous word pass exactly as they are; the others are handed on as their
// words joined by single blanks, so the library sees each such word on its own.
std::string TextNormalizer::filterAmbiguous(const std::string& text) {
  const auto pieces = blankSeparated(text);
  // Also true when there are no pieces, so an empty or all-blank text is returned as it is.
  if (std::none_of(pieces.begin(), pieces.end(), [](const std::string& piece) { return isAmbiguousWord(piece); })) {
    return text;
  }
  std::string joined;
  // Pieces are never empty, so joined is empty only before the first one and no blank is put in
  // front.
  for (const auto& piece : pieces) joined += (joined.empty() ? "" : " ") + piece;
  return joined;
}

}  // namespace tessaro
