/*
 * Holds the language table and answers lookups from it. Every public function reads the same rows:
 * by position when given a case, by scanning when given text. The prompts are assembled from the
 * rows on first use and then shared.
 */
#include "Tessaro/ASR/Qwen3/Qwen3AsrConfig.hpp"

#include <map>
#include <string>

#include "Platform/Text/Unicode.hpp"

namespace tessaro {

namespace {

using Language = Qwen3AsrConfig::Language;

// The views point at string literals, so those handed out by rawValue and englishName stay valid
// for the whole run.
struct LanguageRow {
  Language language;
  std::string_view rawValue;
  std::string_view englishName;
  std::vector<std::int32_t> tokens;  // the language's part of the task prompt
};

// A new language needs the same position here as in the enum, because row() indexes by the case's
// value without a bounds check. The array size of 30 in allLanguages must change with it: a longer
// table would be cut short there, and a shorter one read past its end.
const std::vector<LanguageRow>& rows() {
  static const std::vector<LanguageRow> table = {
      {Language::chinese, "zh", "Chinese", {8449}},
      {Language::english, "en", "English", {6364}},
      {Language::cantonese, "yue", "Cantonese", {56782, 26730}},
      {Language::arabic, "ar", "Arabic", {17900}},
      {Language::german, "de", "German", {6581}},
      {Language::french, "fr", "French", {8620}},
      {Language::spanish, "es", "Spanish", {14610}},
      {Language::portuguese, "pt", "Portuguese", {42322}},
      {Language::indonesian, "id", "Indonesian", {66986}},
      {Language::italian, "it", "Italian", {15333}},
      {Language::korean, "ko", "Korean", {15791}},
      {Language::russian, "ru", "Russian", {10479}},
      {Language::thai, "th", "Thai", {40764}},
      {Language::vietnamese, "vi", "Vietnamese", {48416}},
      {Language::japanese, "ja", "Japanese", {11411}},
      {Language::turkish, "tr", "Turkish", {38703}},
      {Language::hindi, "hi", "Hindi", {43083}},
      {Language::malay, "ms", "Malay", {80985}},
      {Language::dutch, "nl", "Dutch", {19227}},
      {Language::swedish, "sv", "Swedish", {54259}},
      {Language::danish, "da", "Danish", {39093}},
      {Language::finnish, "fi", "Finnish", {56391}},
      {Language::polish, "pl", "Polish", {34827}},
      {Language::czech, "cs", "Czech", {51728}},
      {Language::filipino, "fil", "Filipino", {66847}},
      {Language::persian, "fa", "Persian", {59181}},
      {Language::greek, "el", "Greek", {18173}},
      {Language::hungarian, "hu", "Hungarian", {57751}},
      {Language::macedonian, "mk", "Macedonian", {17067, 103881}},
      {Language::romanian, "ro", "Romanian", {56949}},
  };
  return table;
}

// Rows are in declaration order, so a case's value is its row.
const LanguageRow& row(Language language) { return rows()[static_cast<std::size_t>(language)]; }

}  // namespace

const std::array<Language, 30>& Qwen3AsrConfig::allLanguages() {
  static const std::array<Language, 30> all = [] {
    std::array<Language, 30> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = rows()[i].language;
    return cases;
  }();
  return all;
}

std::string_view Qwen3AsrConfig::rawValue(Language language) { return row(language).rawValue; }

std::string_view Qwen3AsrConfig::englishName(Language language) { return row(language).englishName; }

std::optional<Language> Qwen3AsrConfig::languageFromRawValue(std::string_view rawValue) {
  for (const auto& entry : rows()) {
    if (entry.rawValue == rawValue) return entry.language;
  }
  return std::nullopt;
}

// Codes are tried before names. "EN" is lowered to "en" and matches a code at once; "German"
// becomes "german", matches no code, and is then found by name as Language::german. Text matching
// neither gives nullopt.
std::optional<Language> Qwen3AsrConfig::languageFrom(std::string_view text) {
  const std::string lowered = platform::text::lowercased(text);
  if (auto byCode = languageFromRawValue(lowered)) return byCode;
  for (const auto& entry : rows()) {
    if (platform::text::lowercased(entry.englishName) == lowered) return entry.language;
  }
  return std::nullopt;
}

// The language's tokens sit between a fixed opening and a fixed ending. Macedonian, for example,
// gives 3246, 56541, 279, 7461, 311, 17067, 103881, 1467, 13. The map is static and never changes
// once built, so the returned reference stays valid; a value that is not one of the cases makes
// at() throw std::out_of_range.
const std::vector<std::int32_t>& Qwen3AsrConfig::taskTokens(Language language) {
  static const std::map<Language, std::vector<std::int32_t>> table = [] {
    std::map<Language, std::vector<std::int32_t>> built;
    for (const auto& entry : rows()) {
      std::vector<std::int32_t> tokens = {3246, 56541, 279, 7461, 311};
      tokens.insert(tokens.end(), entry.tokens.begin(), entry.tokens.end());
      tokens.insert(tokens.end(), {1467, 13});
      built.emplace(entry.language, std::move(tokens));
    }
    return built;
  }();
  return table.at(language);
}

}  // namespace tessaro
