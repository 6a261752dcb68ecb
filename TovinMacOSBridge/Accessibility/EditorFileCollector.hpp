#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/Workspace.hpp"

namespace tovin {

// A code editor whose front window the collector walks.
struct SupportedEditor {
  std::string key;
  std::string displayName;
  std::vector<std::string> bundleIds;
  std::vector<std::string> nameMatches;  // lower-case substrings of the application name
};

// The four editors, in the order the support test tries them. Never destroyed: gatherings still
// running on the shared pool at exit may read it.
const std::vector<SupportedEditor>& supportedEditors();

// Texts of the front code-editor window (its open file names among them: tab titles, file-tree
// rows) for `axTexts`. It does not tell file names from other texts: every non-blank title,
// description, value and label of the window's elements is collected, and tab strips have
// their tabs harvested as well.
//
// Thread rule: holds only constants; calls from several threads at once share nothing.
class EditorFileCollector {
 public:
  struct Extraction {
    std::vector<std::string> texts;  // distinct, ascending by code point
    bool operator==(const Extraction&) const = default;
  };

  // Which part of the window an element is taken to belong to; only `topbar` changes what is
  // collected, and `sidebar` keeps an inherited `topbar` out of a sidebar's subtree.
  enum class Zone { other, sidebar, topbar };

  // The deepest level examined (the window is level 0).
  static constexpr int maxDepth = 25;
  using RoleSet = std::set<std::string, std::less<>>;
  // The role tables are never destroyed, like supportedEditors().
  // Roles that count as a tab when deciding whether an element is a tab strip.
  static const RoleSet& tabElementRoles();
  // Roles that put an element in the top-bar zone.
  static const RoleSet& tabContainerRoles();
  // Roles that put an element in the sidebar zone.
  static const RoleSet& sidebarContainerRoles();
  // Roles of sidebar rows; no step of the walk consults them.
  static const RoleSet& sidebarItemRoles();

  EditorFileCollector(platform::desktop::Workspace& workspace, platform::desktop::Accessibility& accessibility);

  // Blocking; runs on the gatherer's background thread. Absent: unsupported application, no
  // Accessibility trust, no usable window, or nothing found (never an empty list).
  std::optional<Extraction> collectOpenFileNamesIfSupported(const std::string& appName,
                                                            const std::optional<std::string>& bundleId);

  static bool isSupported(const std::string& appName, const std::optional<std::string>& bundleId);

 private:
  using AXElement = platform::desktop::AXElement;
  struct ElementReads;
  struct Walk;

  void traverse(Walk& walk, const AXElement& element, int depth, Zone zone);
  Zone markTopbarIfTabsPresent(Walk& walk, const AXElement& element, Zone current);
  void collectTexts(Walk& walk, const AXElement& element);
  void harvestTabs(Walk& walk, const AXElement& element);

  // Reads of one element, each made once per collection.
  std::string role(Walk& walk, const AXElement& element);
  const ElementReads& childLists(Walk& walk, const AXElement& element);
  std::string roleDescription(const AXElement& element);
  std::vector<std::string> nodeTextCandidates(const AXElement& element);
  std::vector<AXElement> elements(const AXElement& element, std::string_view attribute);
  std::vector<AXElement> windows(const AXElement& application);

  platform::desktop::Workspace& workspace_;
  platform::desktop::Accessibility& accessibility_;
};

}  // namespace tovin
