#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/Workspace.hpp"
#include "Platform/Runtime/Clock.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

// Names of the user's chat partners in the Slack desktop application, for `slackUsers`. When
// the window holds a web area, texts are harvested inside it and filtered by shape and by tree
// depth (the direct-message rows lie in a narrow depth band); otherwise the "Direct Messages"
// header is located and the entries after it are read.
//
// Thread rule: no state between calls; calls from several threads at once share nothing but
// the logger.
class SlackUserCollector {
 public:
  struct Extraction {
    std::vector<std::string> users;  // ascending by code point
    bool operator==(const Extraction&) const = default;
  };

  // One candidate name found in the web area.
  struct TextSource {
    std::string text;
    int depth = 0;         // the web area is 0
    std::string role;      // "Unknown" when the element has none
    bool fromDesc = false; // cut out of a description rather than the element's value
  };

  // Limits of the searches (element counts and tree levels, the window or web area at 0).
  static constexpr int webAreaSearchDepth = 10;
  static constexpr std::size_t harvestElementBudget = 30000;
  static constexpr int harvestDepthLimit = 36;  // elements at this depth or deeper are skipped
  static constexpr int minUserDepth = 17;
  static constexpr int maxUserDepth = 19;
  static constexpr std::size_t headerSearchElementBudget = 10000;
  static constexpr int headerSearchDepth = 40;
  static constexpr int entrySearchDepth = 10;

  SlackUserCollector(platform::desktop::Workspace& workspace, platform::desktop::Accessibility& accessibility,
                     platform::Clock& clock = platform::Clock::system(), TovinLogger& logger = TovinLogger::shared());

  // Blocking; runs on the gatherer's background thread. Absent: not Slack, no trust, no front
  // application or no window; otherwise the names found, possibly none.
  std::optional<Extraction> collectSlackUsersIfSupported(const std::string& appName,
                                                         const std::optional<std::string>& bundleId);

  static bool isSlackApp(const std::string& appName, const std::optional<std::string>& bundleId);
  // The shape test every name passes: length, no web address or file size, not a sidebar label.
  static bool isLikelyUserName(std::string_view text);
  // The text without a trailing number and the white space around it ("Carol 3" gives "Carol"),
  // in time linear in its length.
  static std::string withoutTrailingNumber(std::string_view text);
  // Why a harvested text of 2 to 30 characters is not a name; absent when it is accepted.
  static std::optional<std::string> rejectionReason(const TextSource& source);

 private:
  using AXElement = platform::desktop::AXElement;
  struct Budget {
    std::size_t limit;
    std::size_t visited = 0;
    // Counts one element; false once more than `limit` have been counted.
    bool admit() { return ++visited <= limit; }
  };

  std::optional<AXElement> findWebArea(const AXElement& window);
  void traverse(const AXElement& element, int depth, std::optional<AXElement>& found);
  std::set<std::string> findDMsInWebArea(const AXElement& webArea);
  void extractAllText(const AXElement& element, int depth, Budget& budget, std::vector<TextSource>& sources);
  std::set<std::string> findDMsProperlyTargeted(const AXElement& root);
  bool findDMSection(const AXElement& element, int depth, bool foundDMHeader, Budget& budget,
                     std::set<std::string>& users);
  void extractUsersFromDMElement(const AXElement& element, std::set<std::string>& users, int depth);

  std::optional<std::string> string(const AXElement& element, std::string_view attribute);
  std::vector<AXElement> children(const AXElement& element);
  std::vector<AXElement> windows(const AXElement& application);

  platform::desktop::Workspace& workspace_;
  platform::desktop::Accessibility& accessibility_;
  platform::Clock& clock_;
  TovinLogger& logger_;
};

}  // namespace tovin
