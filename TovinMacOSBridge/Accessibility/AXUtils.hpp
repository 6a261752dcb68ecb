#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Desktop/Accessibility.hpp"

namespace tovin {

// Attribute reads for the context services. Every failure (an error code, no value, a value of
// another kind) reads as absent: the context is best effort and never reports these.
struct AXUtils {
  using Accessibility = platform::desktop::Accessibility;
  using AXElement = platform::desktop::AXElement;
  using AXValue = platform::desktop::AXValue;

  // The attribute's value; absent when the read reports any error or gives no value.
  static std::optional<AXValue> getAttributeValue(Accessibility& accessibility, const AXElement& element,
                                                  std::string_view attribute);

  // Typed forms: absent unless the value is of that kind.
  static std::optional<std::string> stringAttribute(Accessibility& accessibility, const AXElement& element,
                                                    std::string_view attribute);
  static std::optional<AXElement> elementAttribute(Accessibility& accessibility, const AXElement& element,
                                                   std::string_view attribute);
  // The elements of a list attribute (items of other kinds are skipped); absent when the
  // value is not a list.
  static std::optional<std::vector<AXElement>> elementListAttribute(Accessibility& accessibility,
                                                                    const AXElement& element,
                                                                    std::string_view attribute);
};

}  // namespace tovin
