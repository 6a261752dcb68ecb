#pragma once

#include <string>

#include "Platform/Desktop/AXTreeBuilder.hpp"
#include "tests/TovinMacOSBridge/support/DesktopFixture.hpp"

namespace testing_support {

// `leaf` below `levels` plain groups: placed as a child of an element at depth d, the leaf lies
// at depth d + levels + 1.
inline platform::desktop::AXNode nested(int levels, platform::desktop::AXNode leaf) {
  for (int level = 0; level < levels; ++level) leaf = platform::desktop::AXNode("AXGroup").child(std::move(leaf));
  return leaf;
}

// Builds `window` under the application's element and makes it the application's focused
// window (and its only entry in "AXWindows").
inline platform::desktop::AXTree focusedWindow(DesktopFixture& fixture,
                                               const platform::desktop::RunningApplication& application,
                                               const platform::desktop::AXNode& window) {
  using namespace platform::desktop;
  auto tree = fixture.tree(application, window);
  const auto element = fixture.ax().registerApplication(application.processIdentifier);
  fixture.ax().setAttribute(element, ax::focusedWindow, tree.root());
  fixture.ax().setAttribute(element, ax::windows, AXValue::List{tree.root()});
  return tree;
}

// A static text showing `value`.
inline platform::desktop::AXNode staticText(const std::string& value) {
  return platform::desktop::AXNode("AXStaticText").attribute(platform::desktop::ax::value, value);
}

}  // namespace testing_support
