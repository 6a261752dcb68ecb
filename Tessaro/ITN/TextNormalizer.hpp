#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Runtime/SystemLog.hpp"
#include "Tessaro/ASR/ASRTypes.hpp"

namespace tessaro {

// A thin bridge to an optional native inverse-text-normalisation library (spoken forms to
// written forms) with a C interface. The library is not linked: its symbols are looked up in
// the running process when the normaliser is made, so a host that has loaded it globally gets
// normalised transcripts and every other host gets its texts back unchanged. Nothing here
// throws. Immutable after construction, so any thread may call it; whether the library itself
// tolerates concurrent calls is its own business.
class TextNormalizer {
 public:
  // The process-wide instance, made on first use; it keeps the symbols it found then.
  static TextNormalizer& shared();

  // Looks the symbols up once; a library loaded later is not seen by this instance.
  TextNormalizer();

  // True when "nemo_normalize", "nemo_free_string" and "nemo_version" were all found.
  bool isNativeAvailable() const noexcept { return isNativeAvailable_; }

  std::string normalize(const std::string& text) const;
  // Texts holding an ambiguous word ("period", "dash", ...) are first reduced to single blanks.
  std::string normalizeSentence(const std::string& text) const;
  std::string normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const;
  // The same result when its text does not change; otherwise a copy with the new text and
  // without performance metrics (they described the old text's recognition).
  ASRResult normalize(const ASRResult& result) const;

  void addRule(const std::string& spoken, const std::string& written) const;
  bool removeRule(const std::string& spoken) const;
  void clearRules() const;
  std::size_t ruleCount() const;
  std::optional<std::string> version() const;

  // Whole words split at single blanks (U+0020), compared in lower case.
  static bool isAmbiguousWord(std::string_view word);

 private:
  using Normalize = char* (*)(const char*);
  using NormalizeMaxSpan = char* (*)(const char*, std::uint32_t);
  using FreeString = void (*)(char*);
  using AddRule = void (*)(const char*, const char*);
  using RemoveRule = std::int32_t (*)(const char*);
  using ClearRules = void (*)();
  using RuleCount = std::uint32_t (*)();
  using Version = const char* (*)();

  // The library's answer to `input`, or `input` when it answers null. The answer is released
  // with the library's own free function whatever happens while it is copied.
  std::string call(char* answer, const std::string& input) const;
  std::string normalizeFiltered(const std::string& prepared) const;
  static std::string filterAmbiguous(const std::string& text);

  platform::SystemLog logger_{"Tessaro", "ITN"};
  bool isNativeAvailable_ = false;
  Normalize nemoNormalize_ = nullptr;
  Normalize nemoNormalizeSentence_ = nullptr;
  NormalizeMaxSpan nemoNormalizeSentenceMaxSpan_ = nullptr;
  FreeString nemoFreeString_ = nullptr;
  AddRule nemoAddRule_ = nullptr;
  RemoveRule nemoRemoveRule_ = nullptr;
  ClearRules nemoClearRules_ = nullptr;
  RuleCount nemoRuleCount_ = nullptr;
  Version nemoVersion_ = nullptr;
};

}  // namespace tessaro
