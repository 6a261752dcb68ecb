/*
 * Walks an Accessibility tree depth-first for the element that holds a web page, reading roles,
 * URLs and children as it goes, trying the likelier branches first near the top and pruning harder
 * from depth 3 down.
 */
#include "TovinMacOSBridge/Accessibility/WebAreaFinder.hpp"

#include "TovinMacOSBridge/Accessibility/AXUtils.hpp"

namespace tovin {
namespace {

namespace ax = platform::desktop::ax;

// Wide elements deep in the tree (lists, tables) are not searched below this depth.
constexpr int shallowDepth = 3;
constexpr std::size_t maxChildrenBelowShallowDepth = 30;

}  // namespace

const std::set<std::string, std::less<>> WebAreaFinder::skipRoles = {"AXMenu",   "AXMenuItem", "AXMenuBar",
                                                                     "AXImage",  "AXButton",   "AXStaticText"};
const std::set<std::string, std::less<>> WebAreaFinder::priorityRoles = {"AXWebView", "AXWebContent", "AXWebArea",
                                                                         "AXBrowser", "AXDocument"};

std::optional<platform::desktop::AXElement> WebAreaFinder::findWebArea(platform::desktop::Accessibility& accessibility,
                                                                       const platform::desktop::AXElement& element,
                                                                       int depth, int maxDepth) {
  if (depth > maxDepth) return std::nullopt;
  const auto role = AXUtils::stringAttribute(accessibility, element, ax::role).value_or("");
  if (role == "AXWebArea") return element;
  // A page-like role other than AXWebArea counts only with a URL; without one the search goes on
  // into its children.
  if (priorityRoles.contains(role) && AXUtils::getAttributeValue(accessibility, element, ax::url)) return element;
  if (depth >= shallowDepth && skipRoles.contains(role)) return std::nullopt;
  const auto children = AXUtils::elementListAttribute(accessibility, element, ax::children);
  if (!children) return std::nullopt;
  if (depth < shallowDepth) {
    // Children with page-like roles go first, so a page beneath one is found before its siblings
    // are walked.
    for (const auto& child : *children) {
      if (!priorityRoles.contains(AXUtils::stringAttribute(accessibility, child, ax::role).value_or(""))) continue;
      if (auto found = findWebArea(accessibility, child, depth + 1, maxDepth)) return found;
    }
  } else if (children->size() > maxChildrenBelowShallowDepth) {
    // From depth 3 on, 30 children are still searched and 31 end the branch.
    return std::nullopt;
  }
  // After a fruitless first pass, the page-like children are walked again here along with the
  // rest.
  for (const auto& child : *children) {
    if (auto found = findWebArea(accessibility, child, depth + 1, maxDepth)) return found;
  }
  return std::nullopt;
}

}  // namespace tovin
