/*
 * Turns a chained description of nodes into live elements of a simulated Accessibility tree. The
 * AXNode calls only record attributes, errors, flags and children; nothing reaches the simulation
 * until AXTree's constructor walks the nodes depth first. Text nodes then go through
 * setEditableText, which installs a reader that answers from the element's current value.
 */
#include "Platform/Desktop/AXTreeBuilder.hpp"

#include <stdexcept>

#include "Platform/Text/Utf16.hpp"

namespace platform::desktop {

AXNode& AXNode::attribute(std::string name, AXValue value) {
  attributes_.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Sets a flag besides the value, since the character count and range reader need a real element
// and so wait for AXTree::build.
AXNode& AXNode::text(std::string value) {
  text_ = true;
  return attribute(ax::value, std::move(value));
}

AXNode& AXNode::selections(const std::vector<AXRange>& ranges) {
  AXValue::List list(ranges.begin(), ranges.end());
  return attribute(ax::selectedTextRanges, std::move(list));
}

AXNode& AXNode::error(std::string name, AXError error) {
  errors_.emplace_back(std::move(name), error);
  return *this;
}

AXNode& AXNode::settable(std::string name) {
  settable_.push_back(std::move(name));
  return *this;
}

AXNode& AXNode::child(AXNode node) {
  children_.push_back(std::move(node));
  return *this;
}

AXNode& AXNode::children(std::vector<AXNode> nodes) {
  for (auto& node : nodes) children_.push_back(std::move(node));
  return *this;
}

AXNode& AXNode::id(std::string name) {
  id_ = std::move(name);
  return *this;
}

AXNode& AXNode::focused() {
  focused_ = true;
  return *this;
}

AXTree::AXTree(SimulatedAccessibility& accessibility, int pid, const AXNode& root, const AXElement& parent) {
  root_ = build(accessibility, pid, root, parent);
}

const AXElement& AXTree::operator[](const std::string& id) const {
  auto it = named_.find(id);
  if (it == named_.end()) throw std::out_of_range("no element named " + id + " in the tree");
  return it->second;
}

// Creates the element, attaches it to its parent, then recurses, so siblings keep the order in
// which they were added. A repeated id keeps the element visited last.
AXElement AXTree::build(SimulatedAccessibility& accessibility, int pid, const AXNode& node, const AXElement& parent) {
  auto element = accessibility.makeElement(pid, node.role_);
  for (const auto& [name, value] : node.attributes_) accessibility.setAttribute(element, name, value);
  if (node.text_) {
    const auto value = accessibility.attributeValue(element, ax::value);
    if (const auto* text = value.get<std::string>()) setEditableText(accessibility, element, *text);
  }
  for (const auto& [name, error] : node.errors_) accessibility.setAttributeError(element, name, error);
  for (const auto& name : node.settable_) accessibility.setSettable(element, name, true);
  if (parent) accessibility.appendChild(parent, element);
  if (!node.id_.empty()) named_[node.id_] = element;
  for (const auto& child : node.children_) build(accessibility, pid, child, element);
  // Runs after the subtree is built, so when a node and its descendant are both marked focused,
  // the outer node's call comes last.
  if (node.focused_) accessibility.focus(element);
  return element;
}

// The reader captures `accessibility` by reference, so that object must outlive any call to the
// reader.
void setEditableText(SimulatedAccessibility& accessibility, const AXElement& element, const std::string& text) {
  accessibility.setAttribute(element, ax::value, text);
  accessibility.setAttribute(element, ax::numberOfCharacters, static_cast<std::int64_t>(text::utf16Length(text)));
  accessibility.setSettable(element, ax::value, true);
  // Holds the element weakly: the reader is stored on the element itself.
  std::weak_ptr<AXElementNode> weak = element.node();
  accessibility.setParameterizedAttribute(
      element, ax::stringForRange, [&accessibility, weak](const AXValue& parameter) -> AXResult<AXValue> {
        auto node = weak.lock();
        const auto* range = parameter.get<AXRange>();
        // Negative values must be rejected before the casts below: a location of -1 would become a
        // huge std::size_t.
        if (!node || !range || range->location < 0 || range->length < 0) {
          return AXResult<AXValue>::failure(AXError::illegalArgument);
        }
        // Fetched on each call rather than captured, so a value changed after the build is what
        // gets sliced. A value that is not a string gives noValue.
        const auto value = accessibility.attributeValue(AXElement(node), ax::value);
        const auto* current = value.get<std::string>();
        if (!current) return AXResult<AXValue>::failure(AXError::noValue);
        auto slice = text::utf16Slice(*current, static_cast<std::size_t>(range->location),
                                      static_cast<std::size_t>(range->length));
        if (!slice) return AXResult<AXValue>::failure(AXError::illegalArgument);
        return {AXError::success, std::move(*slice)};
      });
}

}  // namespace platform::desktop
