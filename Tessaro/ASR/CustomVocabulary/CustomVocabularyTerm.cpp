/*
 * Builds a term and maps it to and from its JSON object; fromJson goes through the constructor, so
 * a decoded term gets its lower-cased form the same way as one made in code.
 */
#include "Tessaro/ASR/CustomVocabulary/CustomVocabularyTerm.hpp"

#include "Platform/Text/Unicode.hpp"
#include "Tessaro/ASR/CustomVocabulary/VocabularyJson.hpp"
#include "Tessaro/Shared/KeyedCoding.hpp"

namespace tessaro {

// The lower-cased form reads this->text because the parameter is already moved from; it relies on
// `text` being declared before textLowercased, as members are initialised in declaration order.
// Code that later assigns `text` has to renew textLowercased, which equality compares too.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<std::int64_t>> tokenIds,
                                           std::optional<std::vector<std::int64_t>> ctcTokenIds)
    : text(std::move(text)),
      weight(weight),
      aliases(std::move(aliases)),
      tokenIds(std::move(tokenIds)),
      ctcTokenIds(std::move(ctcTokenIds)),
      textLowercased(platform::text::lowercased(this->text)) {}

CustomVocabularyTerm::Json CustomVocabularyTerm::toJson() const {
  Json json = {{"text", text}};
  if (weight) json["weight"] = KeyedCoding::encodeFloat(*weight, "weight");
  // A present but empty list is written as [], which is not the same as leaving the key out.
  if (aliases) json["aliases"] = *aliases;
  if (tokenIds) json["tokenIds"] = *tokenIds;
  if (ctcTokenIds) json["ctcTokenIds"] = *ctcTokenIds;
  return json;
}

CustomVocabularyTerm CustomVocabularyTerm::fromJson(const Json& json, std::string_view path) {
  using namespace VocabularyJson;
  const auto ids = [&](std::string_view key) -> std::optional<std::vector<std::int64_t>> {
    const Json* found = member(json, key, path);
    return found ? std::optional(decodeInt64s(*found, childPath(path, key))) : std::nullopt;
  };
  const Json* aliases = member(json, "aliases", path);
  return CustomVocabularyTerm(decodeString(requiredMember(json, "text", path), childPath(path, "text")),
                              optionalFloat(json, "weight", path),
                              aliases ? std::optional(decodeStrings(*aliases, childPath(path, "aliases"))) : std::nullopt,
                              ids("tokenIds"), ids("ctcTokenIds"));
}

}  // namespace tessaro
