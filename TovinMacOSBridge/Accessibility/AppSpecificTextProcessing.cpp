/*
 * Recognises a few applications by id or name and corrects the text and cursor read from them.
 * Notion text loses its line feeds and a block label before the cursor, ChatGPT text keeps its
 * content but has its selection moved, and Gemini text loses a prompt placeholder. Positions count
 * graphemes, not bytes, so the phrase tables are measured once in the same unit. When no rule
 * applies, the Gemini and ChatGPT functions hand back their input unchanged.
 */
#include "TovinMacOSBridge/Accessibility/AppSpecificTextProcessing.hpp"

#include <array>
#include <vector>

#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/Unicode.hpp"

namespace tovin {
namespace {

using platform::text::Graphemes;

// Block labels that the Notion editor exposes as text in front of the cursor, in search order
// (English, Japanese, Spanish). Compared byte for byte: row 8 has typographic quotes and a
// one-character ellipsis, the last row straight quotes and three full stops.
constexpr std::array<std::string_view, 24> notionLabels = {
    "List",
    "To-do",
    "Toggle",
    "Heading 1",
    "Heading 2",
    "Heading 3",
    "Add iconAdd coverVerifyAdd commentNew page",
    "Write, press ‘space’ for AI, ‘/’ for commands…",
    "リスト",
    "ToDo",
    "トグル",
    "見出し1",
    "見出し2",
    "見出し3",
    "アイコンを追加カバー画像を追加コメントを追加新規ページ",
    "AI機能は半角スペースキーを、コマンドは半角「/」か全角「；」を入力…",
    "Lista",
    "Tarea",
    "Desplegable",
    "Encabezado 1",
    "Encabezado 2",
    "Encabezado 3",
    "Agregar un íconoAgregar portadaAgregar comentarioNueva página",
    "Escribe, presiona 'Espacio' para la IA o '/' para los comandos...",
};

// Placeholders of the Gemini prompt field, in search order.
constexpr std::array<std::string_view, 18> geminiPlaceholders = {
    "Enter a prompt for Gemini",
    "Describe your video",
    "Describe your image",
    "Let's write or build together",
    "What do you want to learn?",
    "What do you want to research?",
    "Gemini へのプロンプトを入力",
    "動画の説明を入力",
    "画像の説明を入力",
    "一緒に文章を書いたり、コンテンツを作成したりしましょう",
    "何について学習したいですか？",
    "調べたい内容を入力",
    "Ingresa una instrucción para Gemini",
    "Describe tu video",
    "Describe tu imagen",
    "Escribamos o creemos juntos",
    "¿Qué quieres aprender?",
    "¿Qué quieres investigar?",
};

// A table entry with its length in characters.
struct Phrase {
  // A view into the constant tables above, which live as long as the program.
  std::string_view text;
  std::int64_t length;
};

// Lengths must be in the unit of the selection: "リスト" takes 9 bytes but counts as 3.
template <std::size_t N>
std::vector<Phrase> measured(const std::array<std::string_view, N>& table) {
  std::vector<Phrase> phrases;
  for (const auto text : table) phrases.push_back({text, static_cast<std::int64_t>(platform::text::graphemeCount(text))});
  return phrases;
}

const std::vector<Phrase>& notionPhrases() {
  static const auto phrases = measured(notionLabels);
  return phrases;
}

const std::vector<Phrase>& geminiPhrases() {
  static const auto phrases = measured(geminiPlaceholders);
  return phrases;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string lower(const std::optional<std::string>& text) { return platform::text::lowercased(text.value_or("")); }

std::int64_t lengthOf(const Graphemes& text) { return static_cast<std::int64_t>(text.size()); }

// Characters [from, from + phrase.length) of the text equal the phrase.
bool hasPhraseAt(const Graphemes& text, std::int64_t from, const Phrase& phrase) {
  // `from` is negative when the phrase is longer than the text before the cursor. This test has to
  // precede the casts below, which would turn a negative value into a huge index.
  if (from < 0 || from + phrase.length > lengthOf(text)) return false;
  return text.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(from + phrase.length)) == phrase.text;
}

// A CR LF pair forms a single grapheme, so it is not equal to "\n" and does not count here.
bool isLineFeed(std::string_view character) { return character == "\n"; }

bool isLineBreakAfterCursor(std::string_view character) {
  if (character == "\n" || character == "\r") return true;
  const auto first = platform::text::codePointAt(character, 0);
  return first == U'\u2028' || first == U'\u2029';
}

}  // namespace

// Both values must be present, although a match in either one is enough.
bool AppSpecificTextProcessing::isNotionApp(const std::optional<std::string>& bundleId,
                                            const std::optional<std::string>& appName) {
  if (!bundleId || !appName) return false;
  return contains(lower(bundleId), "notion") || contains(lower(appName), "notion");
}

// The bundle id plays no part; the page host has to appear within the application name. As the
// name is lower-cased first, `chatGPTHost` must be lower case to match.
bool AppSpecificTextProcessing::isChatGPTOnChrome(const std::optional<std::string>&,
                                                  const std::optional<std::string>& appName) {
  if (!appName) return false;
  const auto name = lower(appName);
  return contains(name, "chrome") && contains(name, chatGPTHost);
}

bool AppSpecificTextProcessing::isGeminiApp(const std::optional<std::string>&,
                                            const std::optional<std::string>& appName) {
  return appName && contains(lower(appName), geminiHost);
}

// The selection is taken to count characters without line feeds. For "Hi\nListgo" with the cursor
// at 6, the text becomes "HiListgo"; "List" ends at 6, so the cut is at 2, the result is "Hi. go"
// and the cursor moves to 6 - 4 + 2 = 4.
NotionNormalization AppSpecificTextProcessing::normalizeNotionTextForCursor(const std::string& fullContent,
                                                                            SelectionRange selection) {
  auto mapping = std::make_shared<CursorMapping>();
  const Graphemes original(fullContent);
  std::string kept;
  std::int64_t output = 0;
  for (std::size_t index = 0; index < original.size(); ++index) {
    if (isLineFeed(original[index])) {
      mapping->addSkippedPosition(static_cast<std::int64_t>(index));
      continue;
    }
    kept += original[index];
    // Filled before any label is replaced, so the output positions refer to the text that has
    // merely lost its line feeds.
    mapping->addMapping(static_cast<std::int64_t>(index), output++);
  }

  Graphemes normalized(std::move(kept));
  auto [start, end] = selection;
  // A label is looked for only when there is text on both sides of the cursor; at the very end it
  // stays.
  if (start >= 1 && start < lengthOf(normalized)) {
    for (const auto& label : notionPhrases()) {
      if (!hasPhraseAt(normalized, start - label.length, label)) continue;
      const auto cut = static_cast<std::size_t>(start - label.length);
      normalized = Graphemes(normalized.prefix(cut) + ". " + normalized.dropFirst(static_cast<std::size_t>(start)));
      // The 2 is the length of the ". " that stands in for the label. Both ends shift by the same
      // amount, keeping the selection's length, and the break limits the change to one label.
      start = start - label.length + 2;
      end = end + 2 - label.length;
      break;
    }
  }
  // A selection that does not fit the new text discards the whole normalisation: the original
  // content and selection go back, still with the mapping.
  if (start > lengthOf(normalized) || end > lengthOf(normalized)) {
    return {{fullContent, selection}, std::move(mapping)};
  }
  return {{normalized.text(), {start, end}}, std::move(mapping)};
}

// Treats the incoming selection as not counting line feeds and adds one for each found in the
// first `start` characters. For "a\nbc\nd" and a cursor at 3, one line feed moves it to 4; a line
// break stands there, so it steps on to 5, before "d".
NormalizedText AppSpecificTextProcessing::normalizeChatGPTTextForCursor(const std::string& fullContent,
                                                                        SelectionRange selection) {
  const Graphemes text(fullContent);
  const auto [start, end] = selection;
  if (start < 1 || start > lengthOf(text)) return {fullContent, selection};
  std::int64_t lineFeeds = 0;
  for (std::int64_t index = 0; index < start; ++index) lineFeeds += isLineFeed(text[static_cast<std::size_t>(index)]);
  SelectionRange moved{start + lineFeeds, end + lineFeeds};
  // The bounds test comes before the lookup because the shifted position can lie at or past the
  // end of the text.
  if (lineFeeds > 0 && moved.start < lengthOf(text) && isLineBreakAfterCursor(text[static_cast<std::size_t>(moved.start)])) {
    ++moved.start;
    ++moved.end;
  }
  return {fullContent, moved};
}

NormalizedText AppSpecificTextProcessing::processGeminiText(const std::string& fullContent, SelectionRange selection,
                                                            const std::string& beforeText) {
  // This pass must run first: when exactly the placeholder precedes the cursor, the result is
  // empty, whereas the second pass would return whatever follows the placeholder.
  for (const auto& placeholder : geminiPhrases()) {
    if (beforeText == placeholder.text && selection.start == placeholder.length && selection.end == placeholder.length) {
      return {"", {0, 0}};
    }
  }
  const Graphemes text(fullContent);
  for (const auto& placeholder : geminiPhrases()) {
    // Reached when `beforeText` differs or the selection extends further. "Describe your video"
    // has 19 characters, so with "Describe your videocat" and a start of 19 the result is "cat",
    // with the selection reset to 0.
    if (selection.start == placeholder.length && hasPhraseAt(text, 0, placeholder)) {
      return {text.dropFirst(static_cast<std::size_t>(placeholder.length)), {0, 0}};
    }
  }
  return {fullContent, selection};
}

}  // namespace tovin
