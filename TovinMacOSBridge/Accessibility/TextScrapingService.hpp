#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/Workspace.hpp"
#include "Platform/Runtime/MainLoop.hpp"
#include "TovinMacOSBridge/Accessibility/AXEnabler.hpp"
#include "TovinMacOSBridge/Accessibility/AppSpecificTextProcessing.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

// What the user is typing in the front application: the focused editable element's text around
// the caret, the selection within that text, and a one-line description of the element.
//
// Positions are the Accessibility API's units (UTF-16 code units of the element's text) counted
// from the start of `content`; where the text is cut locally, and in the app-specific
// normalisation, they are applied as counts of user-perceived characters without conversion.
// A selection longer than the window keeps its end and loses its beginning, so `start` is then
// negative.
struct ScrapedText {
  std::string content;
  SelectionRange selectionRange;
  std::optional<std::string> focusedElementDescription;
  bool operator==(const ScrapedText&) const = default;
};

class TextScrapingService {
 public:
  using AXElement = platform::desktop::AXElement;
  using AXRange = platform::desktop::AXRange;

  TextScrapingService(platform::desktop::Workspace& workspace, platform::desktop::Accessibility& accessibility,
                      platform::MainLoop& mainLoop, TovinLogger& logger = TovinLogger::shared());
  ~TextScrapingService();

  // Blocking. Call off the main thread: the Electron switch-on runs on the main thread first and
  // this waits for it (on the main thread itself it runs inline). Never fails: every failed read
  // counts as an absent attribute. Once `stop` is requested the wait for the main thread ends
  // and the text is read without the switch-on.
  ScrapedText getText(const std::optional<std::string>& bundleId, const std::optional<std::string>& appName,
                      std::stop_token stop = {});

  // The window of at most 3000 units that a sub-range read takes around the selection.
  static constexpr std::int64_t maxTextLength = 3000;

  // The window around selection (location, length) in a text of `total` units.
  static AXRange windowAroundSelection(std::int64_t total, AXRange selection, std::int64_t maxLen);
  // Cuts a value read whole to at most 3000 characters around the selection (start, end).
  static std::pair<std::string, SelectionRange> truncateIfNeeded(const std::string& content, SelectionRange selection);
  static std::pair<std::string, SelectionRange> applyAppSpecificNormalization(const std::string& content,
                                                                              SelectionRange selectionRange,
                                                                              const std::optional<std::string>& bundleId,
                                                                              const std::optional<std::string>& appName);

  // The element search bound: elements up to this many steps away, up or down, are found.
  static constexpr int textElementSearchDepth = 8;

  // Exposed for the element search's own tests.
  std::optional<AXElement> locateEditableTextElement(const AXElement& start, int maxDepth);
  std::optional<AXRange> axPrimarySelectedRange(const AXElement& element);
  std::optional<std::string> describe(const AXElement& element);

 private:
  void ensureFrontmostAppEnabled(std::stop_token stop);
  std::optional<AXElement> axFocusedUIElement();
  bool isUsable(const AXElement& element);
  std::optional<std::int64_t> axNumberOfCharacters(const AXElement& element);
  std::optional<std::string> axString(const AXElement& element, AXRange range);
  std::optional<std::string> axValueString(const AXElement& element);
  std::string axBestEffortFullString(const AXElement& element);
  ScrapedText readSelection(const AXElement& element, AXRange selection, const std::optional<std::string>& bundleId,
                            const std::optional<std::string>& appName);

  platform::desktop::Workspace& workspace_;
  platform::desktop::Accessibility& accessibility_;
  platform::MainLoop& mainLoop_;
  TovinLogger& logger_;
  // Made on the first read, on the main thread, and touched only there.
  std::unique_ptr<AXEnabler> enabler_;
};

}  // namespace tovin
