#pragma once

#include <string>

#include "Platform/Desktop/AXTreeBuilder.hpp"
#include "Platform/Desktop/SimulatedDesktop.hpp"

namespace testing_support {

// Launches an application named `name`, brings it to the front and gives it a window whose
// focused element is an editable text field holding `text` with `selection` (UTF-16 units)
// selected. Returns the field.
inline platform::desktop::AXElement focusTextField(platform::desktop::SimulatedDesktop& desktop, const std::string& name,
                                                   const std::string& bundleId, const std::string& text,
                                                   platform::desktop::AXRange selection) {
  using namespace platform::desktop;
  auto application = desktop.launchApplication(name, bundleId);
  desktop.simulatedWorkspace().activate(application.processIdentifier);
  auto& accessibility = desktop.simulatedAccessibility();
  AXTree tree(accessibility, application.processIdentifier,
              AXNode("AXWindow").child(AXNode("AXTextField").text(text).selection(selection).id("field").focused()),
              accessibility.registerApplication(application.processIdentifier));
  return tree["field"];
}

// The field's current text.
inline std::string fieldText(platform::desktop::SimulatedDesktop& desktop, const platform::desktop::AXElement& field) {
  const auto value = desktop.simulatedAccessibility().attributeValue(field, platform::desktop::ax::value);
  const auto* text = value.get<std::string>();
  return text ? *text : std::string();
}

}  // namespace testing_support
