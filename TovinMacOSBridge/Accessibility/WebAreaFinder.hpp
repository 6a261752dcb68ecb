#pragma once

#include <optional>
#include <set>
#include <string>

#include "Platform/Desktop/Accessibility.hpp"

namespace tovin {

// Finds the element that stands for the web page in a browser's Accessibility tree.
struct WebAreaFinder {
  // Below depth 3 the search never enters elements with these roles.
  static const std::set<std::string, std::less<>> skipRoles;
  // Roles that may stand for the page (an "AXWebArea" always does; the others when they carry
  // an "AXURL").
  static const std::set<std::string, std::less<>> priorityRoles;

  // Depth-first from `element` at `depth`; elements deeper than `maxDepth` are not examined.
  static std::optional<platform::desktop::AXElement> findWebArea(platform::desktop::Accessibility& accessibility,
                                                                 const platform::desktop::AXElement& element,
                                                                 int depth, int maxDepth);
};

}  // namespace tovin
