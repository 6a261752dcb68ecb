/*
 * Reads Accessibility attributes and folds each failure into nullopt. The typed readers all go
 * through getAttributeValue and then check the kind of value, so error handling sits in one place.
 */
#include "TovinMacOSBridge/Accessibility/AXUtils.hpp"

namespace tovin {

std::optional<AXUtils::AXValue> AXUtils::getAttributeValue(Accessibility& accessibility, const AXElement& element,
                                                           std::string_view attribute) {
  auto result = accessibility.copyAttributeValue(element, attribute);
  if (!result.ok() || result.value.isEmpty()) return std::nullopt;
  // The explicit move matters: `result.value` is a member, which a plain return would copy.
  return std::move(result.value);
}

std::optional<std::string> AXUtils::stringAttribute(Accessibility& accessibility, const AXElement& element,
                                                    std::string_view attribute) {
  auto value = getAttributeValue(accessibility, element, attribute);
  if (!value || !value->is<std::string>()) return std::nullopt;
  return *value->get<std::string>();
}

std::optional<AXUtils::AXElement> AXUtils::elementAttribute(Accessibility& accessibility, const AXElement& element,
                                                            std::string_view attribute) {
  auto value = getAttributeValue(accessibility, element, attribute);
  // The kind check alone is not enough, because an element value can itself be empty; that also
  // reads as absent, so callers need not test the element again.
  if (!value || !value->is<AXElement>() || !*value->get<AXElement>()) return std::nullopt;
  return *value->get<AXElement>();
}

std::optional<std::vector<AXUtils::AXElement>> AXUtils::elementListAttribute(Accessibility& accessibility,
                                                                             const AXElement& element,
                                                                             std::string_view attribute) {
  auto value = getAttributeValue(accessibility, element, attribute);
  if (!value || !value->is<AXValue::List>()) return std::nullopt;
  std::vector<AXElement> elements;
  for (const auto& item : *value->get<AXValue::List>()) {
    // `get` gives null for an item of another kind, and empty elements are dropped too. A list
    // with no usable item therefore yields an empty vector, not nullopt.
    if (const auto* child = item.get<AXElement>(); child && *child) elements.push_back(*child);
  }
  return elements;
}

}  // namespace tovin
