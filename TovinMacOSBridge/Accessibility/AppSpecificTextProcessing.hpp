#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TovinMacOSBridge/Accessibility/CursorMapping.hpp"

namespace tovin {

// Selection bounds within a scraped text; -1 and -1 when no selection is known.
struct SelectionRange {
  std::int64_t start = -1;
  std::int64_t end = -1;
  bool operator==(const SelectionRange&) const = default;
};

struct NormalizedText {
  std::string content;
  SelectionRange selectionRange;
  bool operator==(const NormalizedText&) const = default;
};

struct NotionNormalization {
  struct Result {
    std::string content;
    SelectionRange range;
    bool operator==(const Result&) const = default;
  } result;
  std::shared_ptr<CursorMapping> mapping;
};

// Repairs the scraped text and selection of three web editors (Notion, ChatGPT in Chrome,
// Gemini). Every position counts user-perceived characters of the text it refers to; the
// Accessibility positions the scraper passes in are applied as they are. Pure functions.
class AppSpecificTextProcessing {
 public:
  // Host names of the two web applications, matched as substrings of the lower-cased
  // application name (which carries the page's host for a browser).
  static constexpr std::string_view chatGPTHost = "chatgpt.com";
  static constexpr std::string_view geminiHost = "gemini.google.com";

  static bool isNotionApp(const std::optional<std::string>& bundleId, const std::optional<std::string>& appName);
  static bool isChatGPTOnChrome(const std::optional<std::string>& bundleId, const std::optional<std::string>& appName);
  static bool isGeminiApp(const std::optional<std::string>& bundleId, const std::optional<std::string>& appName);

  // Drops line feeds, then replaces a block label that ends the text before the cursor by
  // ". " when the cursor has text after it.
  static NotionNormalization normalizeNotionTextForCursor(const std::string& fullContent, SelectionRange selectionRange);
  // Moves the bounds forward over the line feeds before the cursor; the text is unchanged.
  static NormalizedText normalizeChatGPTTextForCursor(const std::string& fullContent, SelectionRange selectionRange);
  // Removes the prompt field's placeholder when the caret sits right after it.
  static NormalizedText processGeminiText(const std::string& fullContent, SelectionRange selectionRange,
                                          const std::string& beforeText);
};

}  // namespace tovin
