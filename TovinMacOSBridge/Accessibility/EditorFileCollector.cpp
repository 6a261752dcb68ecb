#include "TovinMacOSBridge/Accessibility/EditorFileCollector.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "Platform/Text/Unicode.hpp"
#include "TovinMacOSBridge/Accessibility/AXUtils.hpp"

namespace tovin {

namespace ax = platform::desktop::ax;
using platform::desktop::AXElement;
using platform::desktop::AXElementNode;
using platform::text::lowercased;

const std::vector<SupportedEditor>& supportedEditors() {
  static const auto* editors = new std::vector<SupportedEditor>{
      {"cursor", "Cursor", {"com.todesktop.230313mzl4w4u92"}, {"cursor"}},
      {"vscode",
       "VSCode",
       {"com.microsoft.VSCode", "com.microsoft.VSCodeInsiders", "com.visualstudio.code"},
       {"visual studio code", "vs code", "vscode"}},
      {"windsurf", "Windsurf", {"com.exafunction.windsurf"}, {"windsurf"}},
      {"antigravity", "Antigravity", {"com.google.antigravity"}, {"antigravity"}},
  };
  return *editors;
}

const EditorFileCollector::RoleSet& EditorFileCollector::tabElementRoles() {
  static const auto* roles = new RoleSet{"AXTab", "AXTabButton", "AXRadioButton", "AXButton"};
  return *roles;
}
const EditorFileCollector::RoleSet& EditorFileCollector::tabContainerRoles() {
  static const auto* roles =
      new RoleSet{"AXTabGroup", "AXToolbar", "AXGroup", "AXList", "AXSplitGroup", "AXScrollArea"};
  return *roles;
}
const EditorFileCollector::RoleSet& EditorFileCollector::sidebarContainerRoles() {
  static const auto* roles = new RoleSet{"AXOutline", "AXTable", "AXList", "AXCollectionView", "AXBrowser"};
  return *roles;
}
const EditorFileCollector::RoleSet& EditorFileCollector::sidebarItemRoles() {
  static const auto* roles = new RoleSet{"AXRow", "AXCell", "AXStaticText", "AXTextField"};
  return *roles;
}

namespace {

constexpr const char* kMinimized = "AXMinimized";
constexpr const char* kTabs = "AXTabs";
constexpr const char* kTitleUIElement = "AXTitleUIElement";
constexpr const char* kLabelValue = "AXLabelValue";
// Child attributes in the order their elements are visited.
constexpr const char* kVisibleChildren = "AXVisibleChildren";
constexpr const char* kChildAttributes[] = {"AXChildren", "AXRows", "AXContents", "AXTabs"};

bool containsText(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// What one collection has read of an element. Every Accessibility call is an inter-process
// round trip on a real desktop, so each attribute of an element is read at most once per
// collection, however many steps look at it.
struct EditorFileCollector::ElementReads {
  std::optional<std::string> role;
  bool childListsRead = false;
  std::vector<AXElement> children;  // "AXVisibleChildren", "AXChildren", "AXRows", "AXContents", "AXTabs"
  std::vector<AXElement> tabs;      // "AXTabs" alone
  bool textsCollected = false;
};

// State of one collection, discarded at its end. Elements are told apart by identity (the
// node they name), so two distinct elements are never merged. References into `reads` stay
// valid while it grows (a node-based table), so a child list can be walked while its
// elements' own reads are added.
struct EditorFileCollector::Walk {
  std::unordered_set<std::shared_ptr<AXElementNode>> visited;
  std::unordered_map<std::shared_ptr<AXElementNode>, ElementReads> reads;
  std::set<std::string> texts;

  ElementReads& of(const AXElement& element) { return reads[element.node()]; }
};

EditorFileCollector::EditorFileCollector(platform::desktop::Workspace& workspace,
                                         platform::desktop::Accessibility& accessibility)
    : workspace_(workspace), accessibility_(accessibility) {}

bool EditorFileCollector::isSupported(const std::string& appName, const std::optional<std::string>& bundleId) {
  const std::string name = lowercased(appName);
  const std::string id = lowercased(bundleId.value_or(""));
  return std::any_of(supportedEditors().begin(), supportedEditors().end(), [&](const SupportedEditor& editor) {
    const bool byId = std::any_of(editor.bundleIds.begin(), editor.bundleIds.end(),
                                  [&](const std::string& candidate) { return lowercased(candidate) == id; });
    const bool byName = std::any_of(editor.nameMatches.begin(), editor.nameMatches.end(),
                                    [&](const std::string& match) { return containsText(name, lowercased(match)); });
    return byId || byName;
  });
}

std::optional<EditorFileCollector::Extraction> EditorFileCollector::collectOpenFileNamesIfSupported(
    const std::string& appName, const std::optional<std::string>& bundleId) {
  if (!isSupported(appName, bundleId)) return std::nullopt;
  if (!accessibility_.isProcessTrusted()) return std::nullopt;
  // The walk reads whatever is in front now, even if it changed since the support test.
  const auto front = workspace_.frontmostApplication();
  if (!front) return std::nullopt;
  const auto windowList = windows(accessibility_.applicationElement(front->processIdentifier));
  if (windowList.empty()) return std::nullopt;

  Walk walk;
  for (const auto& window : windowList) {
    const auto minimized = AXUtils::getAttributeValue(accessibility_, window, kMinimized);
    if (minimized && minimized->is<bool>() && *minimized->get<bool>()) continue;
    if (minimized && minimized->is<std::int64_t>() && *minimized->get<std::int64_t>() != 0) continue;
    traverse(walk, window, 0, Zone::other);
  }
  if (walk.texts.empty()) return std::nullopt;
  // std::set<std::string> orders by byte, which for UTF-8 is code-point order.
  return Extraction{{walk.texts.begin(), walk.texts.end()}};
}

std::vector<AXElement> EditorFileCollector::windows(const AXElement& application) {
  if (auto focused = AXUtils::elementAttribute(accessibility_, application, ax::focusedWindow)) return {*focused};
  return elements(application, ax::windows);
}

void EditorFileCollector::traverse(Walk& walk, const AXElement& element, int depth, Zone zone) {
  if (depth > maxDepth) return;
  if (!walk.visited.insert(element.node()).second) return;

  const std::string elementRole = role(walk, element);
  const std::string desc = lowercased(roleDescription(element));
  Zone own;
  if (sidebarContainerRoles().contains(elementRole) || containsText(desc, "outline") || containsText(desc, "tree") ||
      containsText(desc, "list")) {
    own = Zone::sidebar;
  } else if (tabContainerRoles().contains(elementRole) || containsText(desc, "tab") || containsText(desc, "toolbar")) {
    own = Zone::topbar;
  } else {
    own = markTopbarIfTabsPresent(walk, element, zone);
  }

  collectTexts(walk, element);
  if (own == Zone::topbar) harvestTabs(walk, element);
  for (const auto& child : childLists(walk, element).children) traverse(walk, child, depth + 1, own);
}

EditorFileCollector::Zone EditorFileCollector::markTopbarIfTabsPresent(Walk& walk, const AXElement& element,
                                                                      Zone current) {
  if (current == Zone::topbar) return Zone::topbar;
  const ElementReads& lists = childLists(walk, element);
  if (!lists.tabs.empty()) return Zone::topbar;
  if (lists.children.empty()) return current;
  const auto tabs = std::count_if(lists.children.begin(), lists.children.end(),
                                  [&](const AXElement& child) { return tabElementRoles().contains(role(walk, child)); });
  return tabs >= 2 ? Zone::topbar : current;
}

// An element's texts are read once even when it is both harvested as a tab and visited.
void EditorFileCollector::collectTexts(Walk& walk, const AXElement& element) {
  if (std::exchange(walk.of(element).textsCollected, true)) return;
  for (auto& text : nodeTextCandidates(element)) {
    // Blank texts are skipped; others are kept as read, spaces included.
    if (platform::text::trimmed(text).empty()) continue;
    // Other applications' texts may hold malformed UTF-8, which the wire cannot carry.
    walk.texts.insert(platform::text::toValidUtf8(text));
  }
}

// Tabs and their children harvested here are neither marked visited nor descended into.
void EditorFileCollector::harvestTabs(Walk& walk, const AXElement& element) {
  for (const auto& tab : childLists(walk, element).tabs) {
    collectTexts(walk, tab);
    for (const auto& child : childLists(walk, tab).children) collectTexts(walk, child);
  }
}

std::string EditorFileCollector::role(Walk& walk, const AXElement& element) {
  auto& reads = walk.of(element);
  if (!reads.role) reads.role = AXUtils::stringAttribute(accessibility_, element, ax::role).value_or("");
  return *reads.role;
}

std::string EditorFileCollector::roleDescription(const AXElement& element) {
  return AXUtils::stringAttribute(accessibility_, element, ax::roleDescription).value_or("");
}

std::vector<AXElement> EditorFileCollector::elements(const AXElement& element, std::string_view attribute) {
  return AXUtils::elementListAttribute(accessibility_, element, attribute).value_or(std::vector<AXElement>{});
}

// The children in visiting order: visible children first (every use prefers them), then the
// other child lists. Repeats (an element both visible child and child) are left to the visited
// set and the text set.
const EditorFileCollector::ElementReads& EditorFileCollector::childLists(Walk& walk, const AXElement& element) {
  auto& reads = walk.of(element);
  if (reads.childListsRead) return reads;
  std::vector<AXElement> all = elements(element, kVisibleChildren);
  for (const char* attribute : kChildAttributes) {
    auto more = elements(element, attribute);
    if (std::string_view(attribute) == kTabs) reads.tabs = more;
    all.insert(all.end(), more.begin(), more.end());
  }
  reads.children = std::move(all);
  reads.childListsRead = true;
  return reads;
}

std::vector<std::string> EditorFileCollector::nodeTextCandidates(const AXElement& element) {
  std::vector<std::string> texts;
  const auto add = [&](const AXElement& from, std::string_view attribute) {
    if (auto text = AXUtils::stringAttribute(accessibility_, from, attribute); text && !text->empty()) {
      texts.push_back(std::move(*text));
    }
  };
  for (const char* attribute : {ax::title, ax::description, ax::value, kLabelValue}) add(element, attribute);
  if (auto titleElement = AXUtils::elementAttribute(accessibility_, element, kTitleUIElement)) {
    for (const char* attribute : {ax::title, ax::value, ax::description}) add(*titleElement, attribute);
  }
  return texts;
}

}  // namespace tovin
