#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Desktop/SimulatedAccessibility.hpp"

namespace platform::desktop {

// One element of an Accessibility tree to build, so that a test describes an application's
// tree in a few lines:
//   AXNode("AXWindow").children({
//       AXNode("AXGroup").child(AXNode("AXTextArea").text("Hello").caret(5).id("field").focused())})
class AXNode {
 public:
  explicit AXNode(std::string role = {}) : role_(std::move(role)) {}

  AXNode& attribute(std::string name, AXValue value);
  // An editable text: "AXValue", "AXNumberOfCharacters" (UTF-16 units) and the parameterised
  // "AXStringForRange", which reads the element's current "AXValue".
  AXNode& text(std::string value);
  // "AXSelectedTextRange" as a caret at `location`, or as a range.
  AXNode& caret(std::int64_t location) { return selection({location, 0}); }
  AXNode& selection(AXRange range) { return attribute(ax::selectedTextRange, range); }
  // "AXSelectedTextRanges" holding these ranges.
  AXNode& selections(const std::vector<AXRange>& ranges);
  // Reads of `name` fail with `error`.
  AXNode& error(std::string name, AXError error);
  AXNode& settable(std::string name);
  AXNode& child(AXNode node);
  AXNode& children(std::vector<AXNode> nodes);
  // A name to find the element by in the built tree.
  AXNode& id(std::string name);
  // The built element becomes the focused element.
  AXNode& focused();

 private:
  friend class AXTree;
  std::string role_;
  std::vector<std::pair<std::string, AXValue>> attributes_;
  std::vector<std::pair<std::string, AXError>> errors_;
  std::vector<std::string> settable_;
  std::vector<AXNode> children_;
  std::string id_;
  bool text_ = false;
  bool focused_ = false;
};

// The elements of a tree built from an AXNode for application `pid`.
class AXTree {
 public:
  // Builds the tree; with a `parent`, the root becomes its last child.
  AXTree(SimulatedAccessibility& accessibility, int pid, const AXNode& root, const AXElement& parent = {});

  const AXElement& root() const { return root_; }
  // The element named with AXNode::id(); throws std::out_of_range for an unknown name.
  const AXElement& operator[](const std::string& id) const;

 private:
  AXElement build(SimulatedAccessibility& accessibility, int pid, const AXNode& node, const AXElement& parent);

  AXElement root_;
  std::map<std::string, AXElement> named_;
};

// Gives `element` the text attributes of AXNode::text().
void setEditableText(SimulatedAccessibility& accessibility, const AXElement& element, const std::string& text);

}  // namespace platform::desktop
