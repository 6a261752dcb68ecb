#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Platform/Desktop/AXTypes.hpp"

namespace platform::desktop {

// The Accessibility interface: reading and writing the user-interface elements of other
// applications. Every call may block for as long as the target application takes to answer, so
// callers that read much keep off the main thread. Safe to call from any thread.
class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether the user has granted this process Accessibility access.
  virtual bool isProcessTrusted() const = 0;

  virtual AXElement systemWideElement() = 0;
  // The element of the application with process id `pid`. Always an element; reads through it
  // fail when no such application runs.
  virtual AXElement applicationElement(int pid) = 0;

  virtual AXResult<AXValue> copyAttributeValue(const AXElement& element, std::string_view attribute) = 0;
  virtual AXResult<std::vector<std::string>> copyAttributeNames(const AXElement& element) = 0;
  virtual AXResult<AXValue> copyParameterizedAttributeValue(const AXElement& element, std::string_view attribute,
                                                            const AXValue& parameter) = 0;
  virtual AXResult<bool> isAttributeSettable(const AXElement& element, std::string_view attribute) = 0;
  virtual AXError setAttributeValue(const AXElement& element, std::string_view attribute, const AXValue& value) = 0;
  virtual AXResult<int> processIdentifier(const AXElement& element) = 0;
};

}  // namespace platform::desktop
