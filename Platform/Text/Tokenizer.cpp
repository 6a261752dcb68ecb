/*
 * Reads tokenizer.json strictly into a pipeline of added tokens, normalizers, pre-tokenizers and
 * one model, and encodes text with it. The reading functions take a JSON value together with its
 * path, and the first problem found throws a TokenizerError that names this path. encode cuts the
 * text at added tokens; the stretches between them run through the normalizers, then the
 * pre-tokenizers, then the model, and ids are appended in text order. The pipeline is created
 * constant, so encoding leaves it as it was loaded.
 */
#include "Platform/Text/Tokenizer.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>
#include <unordered_set>
#include <variant>

#include <nlohmann/json.hpp>

#include "Platform/Runtime/FalseWarnings.hpp"
#include "Platform/Runtime/FileReading.hpp"
#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/TokenizerModels.hpp"
#include "Platform/Text/Unicode.hpp"

namespace platform::text {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// --- strict field reading ---------------------------------------------------------------------

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
  // The root path is the empty string and child() puts a dot before each key, so a message reads
  // like "tokenizer.json: .model.vocab[3] must be a [piece, score] pair".
  throw TokenizerError("tokenizer.json: " + path + " " + problem);
}

std::string child(const std::string& path, std::string_view key) { return path + "." + std::string(key); }
std::string element(const std::string& path, std::size_t index) { return path + "[" + std::to_string(index) + "]"; }

// Quotes at most 60 bytes of the text for a message. The cut may fall inside a multi-byte
// character, hence the pass through toValidUtf8.
std::string shown(std::string_view text) {
  std::string head(text.substr(0, 60));
  if (text.size() > 60) head += "...";
  PLATFORM_FALSE_WARNING_BEGIN("-Wrestrict")  // GCC 12 falsely: a concatenation from a literal
  return "\"" + toValidUtf8(head) + "\"";
  PLATFORM_FALSE_WARNING_END
}

// The member, absent when missing or null.
const Json* member(const Json& object, std::string_view key) {
  // Treating null as missing lets a file write "dropout": null for no dropout. The pointer leads
  // into the document, so the document must outlive it.
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

const Json& requiredObject(const Json& object, std::string_view key, const std::string& path) {
  const Json* value = member(object, key);
  if (!value) fail(child(path, key), "is missing");
  if (!value->is_object()) fail(child(path, key), "must be an object");
  return *value;
}

const Json& requiredArray(const Json& object, std::string_view key, const std::string& path) {
  const Json* value = member(object, key);
  if (!value || !value->is_array()) fail(child(path, key), "must be an array");
  return *value;
}

std::string stringValue(const Json& value, const std::string& path) {
  if (!value.is_string()) fail(path, "must be a string");
  return value.get<std::string>();
}

std::string requiredString(const Json& object, std::string_view key, const std::string& path) {
  const Json* value = member(object, key);
  if (!value) fail(child(path, key), "is missing");
  return stringValue(*value, child(path, key));
}

std::optional<std::string> optionalString(const Json& object, std::string_view key, const std::string& path) {
  const Json* value = member(object, key);
  return value ? std::optional(stringValue(*value, child(path, key))) : std::nullopt;
}

// The fallback stands in only for a missing or null member; a value of another type throws instead
// of being ignored.
bool optionalBool(const Json& object, std::string_view key, const std::string& path, bool fallback) {
  const Json* value = member(object, key);
  if (!value) return fallback;
  if (!value->is_boolean()) fail(child(path, key), "must be true or false");
  return value->get<bool>();
}

std::int64_t tokenId(const Json& value, const std::string& path) {
  if (!value.is_number_integer()) fail(path, "must be a whole number");
  // The parser stores non-negative integers as unsigned and negative ones as signed. The unsigned
  // ones are compared as 64-bit unsigned, because a huge value read as signed could turn negative.
  // A value written 1.0 has already been refused, as it counts as floating point.
  if (value.is_number_unsigned() ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(Tokenizer::maxTokenId)
                                 : (value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > Tokenizer::maxTokenId)) {
    fail(path, value.dump() + " is out of range (0 to " + std::to_string(Tokenizer::maxTokenId) + ")");
  }
  return value.get<std::int64_t>();
}

std::string typeOf(const Json& step, const std::string& path) {
  if (!step.is_object()) fail(path, "must be an object");
  return requiredString(step, "type", path);
}

[[noreturn]] void unsupported(const std::string& path, const std::string& type) {
  fail(child(path, "type"), shown(type) + " is not supported");
}

// --- normalizers ----------------------------------------------------------------------------

bool isWhitespace(char32_t c) { return isWhitespaceOrNewline(c); }

// The text without white space at its start (`left`) and its end (`right`).
std::string stripped(std::string_view text, bool left, bool right) {
  std::size_t begin = 0;
  // When stripping on the right, `end` follows the last character that is not white space. For " a
  // " with both sides on, begin becomes 1 and end 2, which leaves "a".
  std::size_t end = right ? 0 : text.size();
  bool leading = left;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const bool space = isWhitespace(codePointAt(text, at, &length));
    at += length;
    if (leading && space) begin = at;
    if (!space) leading = false;
    if (right && !space) end = at;
  }
  // Blank text with both sides on leaves begin past end (1 and 0 for one space); the comparison
  // makes that an empty result instead of a wrapped length.
  return end > begin ? std::string(text.substr(begin, end - begin)) : std::string();
}

// Goes on after each match and does not look at inserted content again, so replacing "a" by "aa"
// ends. The pattern must not be empty, as it would then match at the same place for ever;
// readNormalizer refuses such a pattern.
std::string replacedAll(std::string_view text, std::string_view pattern, std::string_view content) {
  std::string result;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(pattern, at)) != std::string_view::npos; at = found + pattern.size()) {
    result.append(text.substr(at, found - at)).append(content);
  }
  return result.append(text.substr(at));
}

// One step on the whole text of a segment. Sequences have no kind of their own, because
// readNormalizer flattens them into a plain list of these steps.
struct Normalizer {
  enum class Kind { nfc, nfkc, lowercase, strip, replace, prepend };
  Kind kind = Kind::nfc;
  std::string pattern = {};  // replace
  std::string content = {};  // replace, prepend
  bool left = false, right = false;  // strip

  std::string apply(std::string text) const {
    switch (kind) {
      case Kind::nfc: return composedForm(text);
      case Kind::nfkc: return compatibilityComposedForm(text);
      case Kind::lowercase: return lowercased(text);
      case Kind::strip: return stripped(text, left, right);
      case Kind::replace: return replacedAll(text, pattern, content);
      // An earlier Strip may have emptied the text; it then stays empty, so the content does not
      // turn into ids by itself.
      case Kind::prepend: return text.empty() ? text : content + text;
    }
    return text;
  }
};

// Appends the steps to `out` in file order. A Sequence only recurses into its children, so NFC
// followed by a nested Sequence of Strip and Lowercase gives three steps in a row. The nesting
// limit set in parseFile also bounds this recursion.
void readNormalizer(const Json& step, const std::string& path, std::vector<Normalizer>& out) {
  const std::string type = typeOf(step, path);
  if (type == "Sequence") {
    const Json& steps = requiredArray(step, "normalizers", path);
    for (std::size_t k = 0; k < steps.size(); ++k) readNormalizer(steps[k], element(child(path, "normalizers"), k), out);
  } else if (type == "NFC") {
    out.push_back({Normalizer::Kind::nfc});
  } else if (type == "NFKC") {
    out.push_back({Normalizer::Kind::nfkc});
  } else if (type == "Lowercase") {
    out.push_back({Normalizer::Kind::lowercase});
  } else if (type == "Strip") {
    Normalizer strip{Normalizer::Kind::strip};
    strip.left = optionalBool(step, "strip_left", path, true);
    strip.right = optionalBool(step, "strip_right", path, true);
    out.push_back(strip);
  } else if (type == "Replace") {
    const Json& pattern = requiredObject(step, "pattern", path);
    if (member(pattern, "Regex")) fail(child(child(path, "pattern"), "Regex"), "is not supported (only string patterns are)");
    Normalizer replace{Normalizer::Kind::replace, requiredString(pattern, "String", child(path, "pattern")),
                       requiredString(step, "content", path)};
    if (replace.pattern.empty()) fail(child(child(path, "pattern"), "String"), "must not be empty");
    out.push_back(std::move(replace));
  } else if (type == "Prepend") {
    out.push_back({Normalizer::Kind::prepend, {}, requiredString(step, "prepend", path)});
  } else {
    unsupported(path, type);
  }
}

// --- pre-tokenizers -------------------------------------------------------------------------

struct PreTokenizer {
  enum class Kind { metaspace, whitespaceSplit };
  enum class Prepend { always, first, never };
  Kind kind = Kind::metaspace;
  Prepend prepend = Prepend::always;
  std::string replacement = {};
  bool split = true;

  // Splits each piece further; `first` tells whether the text starts the input.
  void apply(std::vector<std::string>& pieces, bool first) const {
    std::vector<std::string> result;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (kind == Kind::whitespaceSplit) {
        splitAtWhitespace(pieces[k], result);
      } else {
        // Under the scheme "first", only the first piece of the segment that opens the input may
        // get the mark. If WhitespaceSplit ran before and made several pieces, the later ones go
        // without it.
        metaspace(pieces[k], first && k == 0, result);
      }
    }
    pieces = std::move(result);
  }

  // White space separates words and is dropped, so " a  b " gives "a" and "b" with no empty word
  // for the double space.
  static void splitAtWhitespace(std::string_view text, std::vector<std::string>& out) {
    std::string word;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t length = 0;
      const bool space = isWhitespace(codePointAt(text, at, &length));
      if (!space) word.append(text.substr(at, length));
      // A moved-from string has an unspecified value, so the word is cleared before it is filled
      // again.
      if (space && !word.empty()) out.push_back(std::move(word)), word.clear();
      at += length;
    }
    if (!word.empty()) out.push_back(std::move(word));
  }

  // Spaces become the replacement, which is put in front as the scheme says; with `split`, each
  // word keeps its leading replacement.
  void metaspace(std::string_view text, bool first, std::vector<std::string>& out) const {
    if (text.empty()) return;  // nothing to mark: an empty text has no words
    // With the replacement "_", the scheme "always" and `split` on, "a b" becomes "a_b", then
    // "_a_b", and is cut into "_a" and "_b".
    std::string replaced = replacedAll(text, " ", replacement);
    const bool prefix = prepend == Prepend::always || (prepend == Prepend::first && first);
    // Text that opens with a space already starts with the replacement and gets no second one: "
    // a" gives "_a", just as "a" does.
    if (prefix && !replaced.starts_with(replacement)) replaced.insert(0, replacement);
    if (!split) {
      if (!replaced.empty()) out.push_back(std::move(replaced));
      return;
    }
    std::size_t start = 0;
    // Position 0 already starts the first word, so the search begins at byte 1. That may lie
    // inside a multi-byte replacement, but a UTF-8 character cannot match from the middle of
    // another. Each replacement opens a new piece, so "_a__b" is cut into "_a", "_" and "_b".
    for (std::size_t found = replaced.find(replacement, 1); found != std::string::npos;
         found = replaced.find(replacement, found + replacement.size())) {
      if (found > start) out.push_back(replaced.substr(start, found - start));
      start = found;
    }
    if (start < replaced.size()) out.push_back(replaced.substr(start));
  }
};

// Flattens Sequences into file order in the way of readNormalizer; the order counts, because each
// pre-tokenizer splits the pieces left by the one before.
void readPreTokenizer(const Json& step, const std::string& path, std::vector<PreTokenizer>& out) {
  const std::string type = typeOf(step, path);
  if (type == "Sequence") {
    const Json& steps = requiredArray(step, "pretokenizers", path);
    for (std::size_t k = 0; k < steps.size(); ++k) readPreTokenizer(steps[k], element(child(path, "pretokenizers"), k), out);
  } else if (type == "WhitespaceSplit") {
    out.push_back({PreTokenizer::Kind::whitespaceSplit});
  } else if (type == "Metaspace") {
    PreTokenizer metaspace{PreTokenizer::Kind::metaspace};
    metaspace.replacement = requiredString(step, "replacement", path);
    std::size_t length = 0;
    // The comma expression calls codePointAt just to learn the byte length of the first character,
    // then compares it with the whole size: "_" passes, "__" does not. The test for empty text
    // comes first, as there is no character at byte 0 to read.
    if (metaspace.replacement.empty() || (codePointAt(metaspace.replacement, 0, &length), length) != metaspace.replacement.size() ||
        !isValidUtf8(metaspace.replacement)) {
      fail(child(path, "replacement"), "must be one character");
    }
    // prepend_scheme wins when present. add_prefix_space is looked at only without it, and false
    // then means "never"; with neither given, the default "always" stays.
    if (const auto scheme = optionalString(step, "prepend_scheme", path)) {
      if (*scheme == "always") metaspace.prepend = PreTokenizer::Prepend::always;
      else if (*scheme == "first") metaspace.prepend = PreTokenizer::Prepend::first;
      else if (*scheme == "never") metaspace.prepend = PreTokenizer::Prepend::never;
      else fail(child(path, "prepend_scheme"), shown(*scheme) + " is not one of \"always\", \"first\", \"never\"");
    } else if (!optionalBool(step, "add_prefix_space", path, true)) {
      metaspace.prepend = PreTokenizer::Prepend::never;
    }
    metaspace.split = optionalBool(step, "split", path, true);
    out.push_back(std::move(metaspace));
  } else {
    unsupported(path, type);
  }
}

// --- models ---------------------------------------------------------------------------------

using Model = std::variant<UnigramModel, BpeModel>;

// The vocabulary is a list of [piece, score] pairs whose order is kept, since unk_id refers to a
// piece by its position in it.
Model readUnigram(const Json& model, const std::string& path) {
  const Json& vocab = requiredArray(model, "vocab", path);
  std::vector<UnigramModel::Piece> pieces;
  pieces.reserve(vocab.size());
  std::unordered_set<std::string> seen;
  for (std::size_t k = 0; k < vocab.size(); ++k) {
    const std::string at = element(child(path, "vocab"), k);
    const Json& entry = vocab[k];
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      fail(at, "must be a [piece, score] pair");
    }
    UnigramModel::Piece piece{entry[0].get<std::string>(), entry[1].get<double>()};
    if (!std::isfinite(piece.score)) fail(at, "has a score that is not finite");
    if (!seen.insert(piece.text).second) fail(at, "repeats the piece " + shown(piece.text));
    pieces.push_back(std::move(piece));
  }
  // Positions count from 0, so maxTokenId + 1 pieces still fit: the last one then sits at
  // maxTokenId itself.
  if (static_cast<std::int64_t>(pieces.size()) > Tokenizer::maxTokenId + 1) fail(child(path, "vocab"), "has too many pieces");
  std::optional<std::int64_t> unkId;
  if (const Json* unk = member(model, "unk_id")) {
    unkId = tokenId(*unk, child(path, "unk_id"));
    // tokenId has checked only the general range; this ties the id to the vocabulary, so with 100
    // pieces 99 passes and 100 is refused.
    if (*unkId >= static_cast<std::int64_t>(pieces.size())) {
      fail(child(path, "unk_id"), std::to_string(*unkId) + " is out of range for " + std::to_string(pieces.size()) + " pieces");
    }
  }
  return UnigramModel(std::move(pieces), unkId, optionalBool(model, "byte_fallback", path, false));
}

// Accepts both spellings of a merge. The string form needs exactly one space with text on both
// sides: "a b" gives "a" and "b", while " b", "a " and "a b c" are refused. A piece that itself
// holds a space can therefore be given only in the array form.
std::pair<std::string, std::string> readMerge(const Json& merge, const std::string& path) {
  if (merge.is_string()) {
    const std::string text = merge.get<std::string>();
    const std::size_t space = text.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 >= text.size() || text.find(' ', space + 1) != std::string::npos) {
      fail(path, shown(text) + " is not two pieces separated by one space");
    }
    return {text.substr(0, space), text.substr(space + 1)};
  }
  if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
    return {merge[0].get<std::string>(), merge[1].get<std::string>()};
  }
  fail(path, "must be \"left right\" or [left, right]");
}

Model readBpe(const Json& model, const std::string& path) {
  const Json& vocab = requiredObject(model, "vocab", path);
  PieceIds ids;
  std::set<std::int64_t> usedIds;
  for (const auto& [piece, id] : vocab.items()) {
    const std::string at = child(child(path, "vocab"), shown(piece));
    const std::int64_t value = tokenId(id, at);
    // Here ids come from the file and may have gaps, but two pieces must not share one. Repeated
    // pieces cannot be noticed at this point, as a JSON object keeps one value per key; they are
    // refused while parsing.
    if (!usedIds.insert(value).second) fail(at, "repeats the id " + std::to_string(value));
    ids.emplace(piece, value);
  }
  const Json& mergeList = requiredArray(model, "merges", path);
  std::vector<std::pair<std::string, std::string>> merges;
  merges.reserve(mergeList.size());
  for (std::size_t k = 0; k < mergeList.size(); ++k) merges.push_back(readMerge(mergeList[k], element(child(path, "merges"), k)));
  // An affix that is missing, null or empty changes nothing and is accepted; only one with text is
  // refused.
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    if (const auto affix = optionalString(model, key, path); affix && !affix->empty()) fail(child(path, key), "is not supported");
  }
  // Null and any number equal to zero mean no dropout and pass; everything else is refused, values
  // of other types included.
  if (const Json* dropout = member(model, "dropout"); dropout && !(dropout->is_number() && dropout->get<double>() == 0.0)) {
    fail(child(path, "dropout"), "is not supported (ids would vary between runs)");
  }
  std::optional<std::int64_t> unkId;
  // BPE names its unknown token by text where Unigram gives a position, so the text is looked up
  // in the vocabulary to get the id.
  if (const auto unk = optionalString(model, "unk_token", path)) {
    const auto found = ids.find(*unk);
    if (found == ids.end()) fail(child(path, "unk_token"), shown(*unk) + " is not in the vocabulary");
    unkId = found->second;
  }
  return BpeModel(std::move(ids), std::move(merges), unkId, optionalBool(model, "byte_fallback", path, false),
                  optionalBool(model, "fuse_unk", path, false), optionalBool(model, "ignore_merges", path, false));
}

// Picks the model type once, while loading; encodeSegment later reaches the chosen one through
// std::visit.
Model readModel(const Json& root) {
  const Json& model = requiredObject(root, "model", "");
  const std::string path = ".model";
  const std::string type = requiredString(model, "type", path);
  if (type == "Unigram") return readUnigram(model, path);
  if (type == "BPE") return readBpe(model, path);
  unsupported(path, type);
}

// A text that encode looks for in the raw input, before any normalizing, and turns straight into
// its id.
struct AddedToken {
  std::string content;
  std::int64_t id;
};

std::vector<AddedToken> readAddedTokens(const Json& root) {
  std::vector<AddedToken> tokens;
  const Json* list = member(root, "added_tokens");
  if (!list) return tokens;
  if (!list->is_array()) fail(".added_tokens", "must be an array");
  std::unordered_set<std::string> seen;
  for (std::size_t k = 0; k < list->size(); ++k) {
    const std::string at = element(".added_tokens", k);
    const Json& token = (*list)[k];
    if (!token.is_object()) fail(at, "must be an object");
    const Json* id = member(token, "id");
    if (!id) fail(child(at, "id"), "is missing");
    AddedToken added{requiredString(token, "content", at), tokenId(*id, child(at, "id"))};
    // An empty content would match everywhere and move encode on by zero bytes, so its loop would
    // not end.
    if (added.content.empty()) fail(child(at, "content"), "must not be empty");
    // encode takes the first match in the list, so a second entry with the same text could not be
    // reached.
    if (!seen.insert(added.content).second) fail(at, "repeats the token " + shown(added.content));
    tokens.push_back(std::move(added));
  }
  // Longest first, so of two tokens starting at one place the longer wins.
  std::stable_sort(tokens.begin(), tokens.end(), [](const auto& a, const auto& b) { return a.content.size() > b.content.size(); });
  return tokens;
}

Json parseFile(std::string_view bytes, std::string_view name) {
  try {
    // A repeated key would hide a duplicate piece of a BPE vocabulary.
    return parseBoundedJson<Json>(bytes, Tokenizer::maxNesting, true);
  } catch (const Json::exception& error) {
    // Malformed JSON, nesting that is too deep and a repeated key all arrive here as library
    // exceptions and leave as a TokenizerError led by the file's name.
    throw TokenizerError(std::string(name) + ": " + error.what());
  }
}

}  // namespace

struct Tokenizer::Pipeline {
  std::vector<AddedToken> addedTokens;
  std::vector<Normalizer> normalizers;
  std::vector<PreTokenizer> preTokenizers;
  Model model;

  // Text between added tokens: normalised, pre-tokenised, then each piece through the model.
  void encodeSegment(std::string_view segment, bool first, std::vector<std::int64_t>& ids) const {
    // `first` is true only for a segment that starts at byte 0 of the input; ids are appended
    // behind those of earlier segments.
    std::string text(segment);
    // Each step sees the output of the one before, so order matters: Lowercase followed by a
    // Replace of "a" also changes an "A" of the input, while the other order does not.
    for (const auto& normalizer : normalizers) text = normalizer.apply(std::move(text));
    // The text starts as a single piece, even if normalizing has emptied it. Without
    // pre-tokenizers it reaches the model uncut; both kinds of pre-tokenizer drop an empty piece.
    std::vector<std::string> pieces{std::move(text)};
    for (const auto& preTokenizer : preTokenizers) preTokenizer.apply(pieces, first);
    for (const auto& piece : pieces) std::visit([&](const auto& m) { m.encode(piece, ids); }, model);
  }
};

// Reads both files before parsing either. A std::system_error from reading becomes a
// TokenizerError, so callers see one type of error that names the file concerned.
Tokenizer Tokenizer::load(const fs::path& folder) {
  std::string files[2];
  const char* names[2] = {"tokenizer.json", "tokenizer_config.json"};
  for (int k = 0; k < 2; ++k) {
    try {
      files[k] = readWholeFile(folder / names[k], maxFileBytes);
    } catch (const std::system_error& error) {
      throw TokenizerError(std::string(names[k]) + ": " + error.what());
    }
  }
  return fromJson(files[0], files[1]);
}

Tokenizer Tokenizer::fromJson(std::string_view tokenizerJson, std::string_view configJson) {
  // The configuration only has to parse and be an object; none of its values is used. It is
  // checked first, so its problems are reported ahead of those in tokenizer.json.
  if (!parseFile(configJson, "tokenizer_config.json").is_object()) {
    throw TokenizerError("tokenizer_config.json: the top-level value must be an object");
  }
  const Json root = parseFile(tokenizerJson, "tokenizer.json");
  if (!root.is_object()) throw TokenizerError("tokenizer.json: the top-level value must be an object");
  std::vector<Normalizer> normalizers;
  // A normalizer or pre-tokenizer that is missing or null leaves its list empty, and segments pass
  // that stage unchanged. The model is different: readModel throws when there is none.
  if (const Json* normalizer = member(root, "normalizer")) readNormalizer(*normalizer, ".normalizer", normalizers);
  std::vector<PreTokenizer> preTokenizers;
  if (const Json* preTokenizer = member(root, "pre_tokenizer")) readPreTokenizer(*preTokenizer, ".pre_tokenizer", preTokenizers);
  auto addedTokens = readAddedTokens(root);
  return Tokenizer(std::make_shared<const Pipeline>(
      Pipeline{std::move(addedTokens), std::move(normalizers), std::move(preTokenizers), readModel(root)}));
}

// With an added token "<s>" of id 1, "a<s>b" gives the ids of "a", then 1, then the ids of "b".
// segmentStart marks where the text not yet encoded begins.
std::vector<std::int64_t> Tokenizer::encode(std::string_view text) const {
  std::vector<std::int64_t> ids;
  std::size_t segmentStart = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto token = std::find_if(pipeline_->addedTokens.begin(), pipeline_->addedTokens.end(),
                                    [&](const AddedToken& added) { return text.substr(at).starts_with(added.content); });
    if (token == pipeline_->addedTokens.end()) {
      // Moving by single bytes may stop inside a multi-byte character, but no token matches there:
      // its content is valid UTF-8 and so cannot begin with a continuation byte.
      ++at;
      continue;
    }
    // Two added tokens in a row leave nothing between them and skip this call. In "<s>b" the
    // segment "b" starts at 3, so it does not count as the first, and the scheme "first" adds no
    // mark to it.
    if (at > segmentStart) pipeline_->encodeSegment(text.substr(segmentStart, at - segmentStart), segmentStart == 0, ids);
    ids.push_back(token->id);
    at += token->content.size();
    segmentStart = at;
  }
  // Encodes what follows the last added token, or the whole text if none was found. Empty text
  // gives no ids at all.
  if (segmentStart < text.size()) pipeline_->encodeSegment(text.substr(segmentStart), segmentStart == 0, ids);
  return ids;
}

}  // namespace platform::text
