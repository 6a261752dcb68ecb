/*
 * Builds vocabularies from a JSON document or from plain lines of text. load hands the file's
 * bytes to decode, which takes thresholds and terms from the document and logs the warnings of
 * sanitising; loadFromSimpleFormat hands them to parseSimpleFormat, which takes terms alone and
 * stays silent. Both routes pass texts and aliases through sanitizeVocabularyTerm and skip a term
 * whose text comes out empty. loadWithCtcTokens builds on the simple format and adds the token
 * ids.
 */
#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyContext.hpp"

#include <cerrno>
#include <system_error>

#include "Platform/Runtime/FileReading.hpp"
#include "Platform/Text/Unicode.hpp"
#include "Platform/Text/UnicodeProperties.hpp"
#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyConfig.hpp"
#include "Tessaro/ASR/CustomVocabulary/SanitizeVocabularyTerm.hpp"
#include "Tessaro/ASR/CustomVocabulary/VocabularyJson.hpp"
#include "Tessaro/ASR/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {
namespace {

constexpr float simpleFormatWeight = 10.0f;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string result;
  for (const auto& part : parts) {
    if (!result.empty()) result += separator;
    result += part;
  }
  return result;
}

// The non-empty sanitised forms, in order; none when nothing is left.
std::optional<std::vector<std::string>> sanitizedAliases(const std::vector<std::string>& candidates) {
  std::vector<std::string> kept;
  for (const auto& candidate : candidates) {
    // Only the text is kept; warnings about an alias are not logged.
    auto sanitized = sanitizeVocabularyTerm(candidate).sanitized;
    if (!sanitized.empty()) kept.push_back(std::move(sanitized));
  }
  return kept.empty() ? std::nullopt : std::optional(std::move(kept));
}

// Lines split at every line break (CR LF counts once); empty lines are dropped.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  // The views point into `text` and are valid only while its storage lives.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const char32_t c = platform::text::codePointAt(text, at, &length);
    if (!platform::text::isNewline(c)) {
      at += length;
      continue;
    }
    // With "a\r\n\r\nb" the break at byte 1 gives "a", the one at byte 3 finds at == start and
    // gives nothing, and "b" is added after the loop.
    if (at > start) lines.push_back(text.substr(start, at - start));
    at += length;
    if (c == U'\r' && at < text.size() && text[at] == '\n') ++at;
    start = at;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string> aliasCandidates(std::string_view list) {
  std::vector<std::string> candidates;
  std::size_t start = 0;
  while (start <= list.size()) {
    // The clamp turns "no comma" into the end of the list; npos + 1 would wrap to 0 and the loop
    // would start over for ever. For "a, b" start goes 0, 2, 5 and the pieces are "a" and "b".
    const std::size_t comma = std::min(list.find(',', start), list.size());
    auto piece = platform::text::trimmedHorizontalWhitespace(list.substr(start, comma - start));
    if (!piece.empty()) candidates.push_back(std::move(piece));
    start = comma + 1;
  }
  return candidates;
}

// One line of the simple format as a term, or none when the line holds no term.
std::optional<CustomVocabularyTerm> simpleFormatTerm(std::string_view rawLine) {
  // Trimmed before the test, so an indented "#" still marks a comment.
  const std::string line = platform::text::trimmed(rawLine);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // Only the first colon divides the line: "a: b:c" has the one alias candidate "b:c".
  const std::size_t colon = line.find(':');
  const std::string text =
      colon == std::string::npos ? line : platform::text::trimmedHorizontalWhitespace(std::string_view(line).substr(0, colon));
  auto sanitized = sanitizeVocabularyTerm(text).sanitized;
  if (sanitized.empty()) return std::nullopt;
  std::optional<std::vector<std::string>> aliases;
  if (colon != std::string::npos) aliases = sanitizedAliases(aliasCandidates(std::string_view(line).substr(colon + 1)));
  return CustomVocabularyTerm(std::move(sanitized), simpleFormatWeight, std::move(aliases));
}

}  // namespace

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
  return decode(platform::readWholeFile(file, maxFileBytes));
}

CustomVocabularyContext CustomVocabularyContext::decode(std::string_view bytes) {
  const AppLogger logger("CustomVocabulary");
  const auto config = CustomVocabularyConfig::fromJson(VocabularyJson::parse(bytes));
  CustomVocabularyContext context;
  // A new context holds the defaults, so value_or leaves them where the document has no value; an
  // explicit 0 counts as a value.
  context.alpha = config.alpha.value_or(context.alpha);
  context.minCtcScore = config.minCtcScore.value_or(context.minCtcScore);
  context.minSimilarity = config.minSimilarity.value_or(context.minSimilarity);
  context.minCombinedConfidence = config.minCombinedConfidence.value_or(context.minCombinedConfidence);
  context.minTermLength = config.minTermLength.value_or(context.minTermLength);
  for (const auto& term : config.terms) {
    auto [sanitized, warnings] = sanitizeVocabularyTerm(term.text);
    if (!warnings.empty()) logger.warning("Term '" + term.text + "': " + joined(warnings, ", "));
    if (sanitized.empty()) {
      logger.warning("Term '" + term.text + "' is empty after sanitization, skipping");
      continue;
    }
    // An absent weight stays absent here, unlike in the simple format, and token ids are taken as
    // given.
    context.terms.emplace_back(std::move(sanitized), term.weight,
                               term.aliases ? sanitizedAliases(*term.aliases) : std::nullopt, term.tokenIds,
                               term.ctcTokenIds);
  }
  return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& file) {
  const std::string bytes = platform::readWholeFile(file, maxFileBytes);
  // Has to come first, as parseSimpleFormat makes no such check itself.
  if (!platform::text::isValidUtf8(bytes)) {
    throw std::system_error(EILSEQ, std::generic_category(), "not UTF-8 text: " + file.string());
  }
  return parseSimpleFormat(bytes);
}

CustomVocabularyContext CustomVocabularyContext::parseSimpleFormat(std::string_view text) {
  CustomVocabularyContext context;
  for (const auto line : nonEmptyLines(text)) {
    if (auto term = simpleFormatTerm(line)) context.terms.push_back(std::move(*term));
  }
  return context;
}

CtcVocabulary CustomVocabularyContext::loadWithCtcTokens(const std::string& path, CtcModelVariant variant) {
  // Loaded before the vocabulary, so a bad `path` is reported only after the models are in place.
  auto models = CtcModels::load(CtcModels::download(std::nullopt, variant, false), variant);
  const auto loaded = loadFromSimpleFormat(std::filesystem::path(path));
  const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant));
  // Starting from a fresh context loses nothing: simple-format thresholds are the defaults too.
  CtcVocabulary result{CustomVocabularyContext{}, std::move(models)};
  for (const auto& term : loaded.terms) {
    auto ids = tokenizer->encode(term.text);
    if (ids.empty()) continue;
    result.vocab.terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids));
  }
  return result;
}

}  // namespace tessaro
