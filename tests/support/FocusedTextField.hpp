#pragma once

#include <string>

#include "Platform/Desktop/SimulatedDesktop.hpp"

namespace testing_support {

// A front application named `name` whose focused element is a text field holding `text` with
// `selection` (UTF-16 units) selected. Returns the field.
inline platform::desktop::AXElement focusTextField(platform::desktop::SimulatedDesktop& desktop, const std::string& name,
                                                   const std::string& bundleId, const std::string& text,
                                                   platform::desktop::AXRange selection) {
  using namespace platform::desktop;
  auto application = desktop.launchApplication(name, bundleId);
  desktop.simulatedWorkspace().activate(application.processIdentifier);
  auto& accessibility = desktop.simulatedAccessibility();
  auto field = accessibility.makeElement(application.processIdentifier, "AXTextField");
  accessibility.setAttribute(field, ax::value, text);
  accessibility.setAttribute(field, ax::selectedTextRange, selection);
  accessibility.setSettable(field, ax::value, true);
  auto applicationElement = accessibility.registerApplication(application.processIdentifier);
  accessibility.setAttribute(applicationElement, ax::focusedUIElement, field);
  return field;
}

// The field's current text.
inline std::string fieldText(platform::desktop::SimulatedDesktop& desktop, const platform::desktop::AXElement& field) {
  const auto value = desktop.simulatedAccessibility().attributeValue(field, platform::desktop::ax::value);
  const auto* text = value.get<std::string>();
  return text ? *text : std::string();
}

}  // namespace testing_support
