/*
 * Keeps trees of accessibility elements in memory and answers Accessibility calls from them, with
 * the errors, delays and missing trust that the builder asks for. Building methods get a node
 * through requireNode and edit it under the State mutex, without any wait. Calls that query or
 * write an element pass through enter first, then look up the node, take the mutex and check that
 * the node is still valid before they touch its data. State owns the registered nodes by process
 * id, so removeApplication can invalidate a whole application's elements while callers still hold
 * handles to them.
 */
#include "Platform/Desktop/SimulatedAccessibility.hpp"

#include <map>
#include <set>
#include <stdexcept>
#include <thread>

namespace platform::desktop {

const char* toString(AXError error) {
  switch (error) {
    case AXError::success: return "success";
    case AXError::failure: return "failure";
    case AXError::illegalArgument: return "illegalArgument";
    case AXError::invalidUIElement: return "invalidUIElement";
    case AXError::invalidUIElementObserver: return "invalidUIElementObserver";
    case AXError::cannotComplete: return "cannotComplete";
    case AXError::attributeUnsupported: return "attributeUnsupported";
    case AXError::actionUnsupported: return "actionUnsupported";
    case AXError::notificationUnsupported: return "notificationUnsupported";
    case AXError::notImplemented: return "notImplemented";
    case AXError::notificationAlreadyRegistered: return "notificationAlreadyRegistered";
    case AXError::notificationNotRegistered: return "notificationNotRegistered";
    case AXError::apiDisabled: return "apiDisabled";
    case AXError::noValue: return "noValue";
    case AXError::parameterizedAttributeUnsupported: return "parameterizedAttributeUnsupported";
    case AXError::notEnoughPrecision: return "notEnoughPrecision";
  }
  // Reached only by a value that matches no case above. Without a default label, compilers can
  // warn about an enumerator that was left out.
  return "unknown";
}

// The data of one element, shared by the handles made from it. The containers compare with
// std::less<> so that a lookup by string_view needs no temporary string.
struct SimulatedAccessibility::Node : AXElementNode {
  explicit Node(int pid) : pid(pid) {}
  int pid;  // 0 for the system-wide element
  bool valid = true;
  std::map<std::string, AXValue, std::less<>> attributes;
  // Read failures by attribute name. They are looked up before the value, and plain and
  // parameterized reads share them.
  std::map<std::string, AXError, std::less<>> errors;
  std::map<std::string, AXError, std::less<>> writeErrors;
  std::set<std::string, std::less<>> settable;
  std::map<std::string, ParameterizedReader, std::less<>> parameterized;
};

struct SimulatedAccessibility::State {
  std::mutex mutex;
  std::shared_ptr<Node> systemWide = std::make_shared<Node>(0);
  std::map<int, std::shared_ptr<Node>> applications;
  // Every element made, by owner. Attribute values refer to elements strongly and trees link
  // both ways (children and parent), so the nodes' values are cleared when their application
  // goes or the tree is dropped; that breaks the cycles.
  std::multimap<int, std::shared_ptr<Node>> elements;
  // Extra latency of every call on an application's elements, by pid.
  std::map<int, Duration> latencies;

  // Runs before the members are destroyed, so `elements` still owns its nodes while the links
  // between them are cut.
  ~State() {
    for (auto& [pid, node] : elements) release(*node);
  }
  static void release(Node& node) {
    // Handles may outlive the tree, and this flag makes their calls fail. The readers are dropped
    // too, since a function may have captured elements; the error maps hold no elements and can
    // stay.
    node.valid = false;
    node.attributes.clear();
    node.parameterized.clear();
  }
};

namespace {

// The node of `element` when it belongs to this implementation, else null.
template <typename NodeT>
std::shared_ptr<NodeT> nodeOf(const AXElement& element) {
  return std::dynamic_pointer_cast<NodeT>(element.node());
}

}  // namespace

SimulatedAccessibility::SimulatedAccessibility(Clock& clock) : clock_(clock), state_(std::make_unique<State>()) {}

// Defined here because State is incomplete in the header, and unique_ptr needs the whole type to
// delete it.
SimulatedAccessibility::~SimulatedAccessibility() = default;

AXElement SimulatedAccessibility::registerApplication(int pid) {
  std::lock_guard lock(state_->mutex);
  // A new pid starts with a null pointer, filled in below; a second call finds the same node.
  // After removeApplication a fresh node is made, so old handles for that pid stay invalid.
  auto& node = state_->applications[pid];
  if (!node) {
    node = std::make_shared<Node>(pid);
    state_->elements.emplace(pid, node);
  }
  return AXElement(node);
}

void SimulatedAccessibility::removeApplication(int pid) {
  std::lock_guard lock(state_->mutex);
  // A latency set for the pid is kept, so calls on the removed elements still wait.
  state_->applications.erase(pid);
  auto [first, last] = state_->elements.equal_range(pid);
  // All nodes are released before any is erased: clearing one node's attributes drops references
  // to others, which the map must still own at that point.
  for (auto it = first; it != last; ++it) State::release(*it->second);
  state_->elements.erase(first, last);
}

AXElement SimulatedAccessibility::makeElement(int pid, const std::string& role) {
  auto node = std::make_shared<Node>(pid);
  // No lock is needed yet, as no other thread can reach the node before it is in `elements`. The
  // application itself need not be registered.
  if (!role.empty()) node->attributes.emplace(ax::role, role);
  std::lock_guard lock(state_->mutex);
  state_->elements.emplace(pid, node);
  return AXElement(node);
}

std::shared_ptr<SimulatedAccessibility::Node> SimulatedAccessibility::requireNode(const AXElement& element) {
  auto node = nodeOf<Node>(element);
  // A foreign element is a mistake of whoever builds the tree, so it throws here, while the
  // Accessibility calls answer illegalArgument.
  if (!node) throw std::invalid_argument("not an element of the simulated Accessibility tree");
  return node;
}

void SimulatedAccessibility::setAttribute(const AXElement& element, const std::string& name, AXValue value) {
  auto node = requireNode(element);
  std::lock_guard lock(state_->mutex);
  // An empty value is still stored as an entry: reading it gives noValue, whereas a name that was
  // never set gives attributeUnsupported.
  node->attributes[name] = std::move(value);
}

AXValue SimulatedAccessibility::attributeValue(const AXElement& element, const std::string& name) const {
  auto node = requireNode(element);
  std::lock_guard lock(state_->mutex);
  auto it = node->attributes.find(name);
  return it == node->attributes.end() ? AXValue{} : it->second;
}

void SimulatedAccessibility::removeAttribute(const AXElement& element, const std::string& name) {
  auto node = requireNode(element);
  std::lock_guard lock(state_->mutex);
  node->attributes.erase(name);
}

void SimulatedAccessibility::setAttributeError(const AXElement& element, const std::string& name, AXError error) {
  auto node = requireNode(element);
  std::lock_guard lock(state_->mutex);
  if (error == AXError::success) {
    node->errors.erase(name);
  } else {
    node->errors[name] = error;
  }
}

void SimulatedAccessibility::setSettable(const AXElement& element, const std::string& name, bool settable) {
  auto node = requireNode(element);
  std::lock_guard lock(state_->mutex);
  if (settable) {
    node->settable.insert(name);
  } else {
    node->settable.erase(name);
  }
}

void SimulatedAccessibility::setWriteError(const AXElement& element, const std::string& name, AXError error) {
  auto node = requireNode(element);
  std::lock_guard lock(state_->mutex);
  if (error == AXError::success) {
    node->writeErrors.erase(name);
  } else {
    node->writeErrors[name] = error;
  }
}

void SimulatedAccessibility::focus(const AXElement& element) {
  AXValue focused;
  std::shared_ptr<Node> application;
  if (element) {
    auto node = requireNode(element);
    focused = element;
    std::lock_guard lock(state_->mutex);
    // This lock ends with the block, because the mutex is not recursive and is taken again below.
    // If the pid is not registered, `application` stays null and the system-wide focused
    // application becomes empty.
    if (auto it = state_->applications.find(node->pid); it != state_->applications.end()) application = it->second;
  }
  std::lock_guard lock(state_->mutex);
  // Clearing the focus stores empty values instead of erasing the names, so reads give noValue. An
  // application that loses the focus to another keeps its own focused element.
  state_->systemWide->attributes[ax::focusedUIElement] = focused;
  state_->systemWide->attributes[ax::focusedApplication] = application ? AXValue(AXElement(application)) : AXValue{};
  if (application) application->attributes[ax::focusedUIElement] = focused;
}

void SimulatedAccessibility::setCallLatency(int pid, Duration latency) {
  std::lock_guard lock(state_->mutex);
  if (latency > Duration::zero()) {
    state_->latencies[pid] = latency;
  } else {
    // A negative latency removes the entry just as zero does.
    state_->latencies.erase(pid);
  }
}

void SimulatedAccessibility::setParameterizedAttribute(const AXElement& element, const std::string& name,
                                                       ParameterizedReader reader) {
  auto node = requireNode(element);
  std::lock_guard lock(state_->mutex);
  node->parameterized[name] = std::move(reader);
}

void SimulatedAccessibility::appendChild(const AXElement& parent, const AXElement& child) {
  auto parentNode = requireNode(parent);
  auto childNode = requireNode(child);
  std::lock_guard lock(state_->mutex);
  auto& children = parentNode->attributes[ax::children];
  // A missing attribute, or one that holds something else, starts over as an empty list. The child
  // is not taken out of an earlier parent's list, and appending it twice lists it twice.
  if (!children.is<AXValue::List>()) children = AXValue::List{};
  std::get<AXValue::List>(children.storage).push_back(child);
  childNode->attributes[ax::parent] = parent;
}

AXError SimulatedAccessibility::enter(const AXElement& element) {
  // Counted before the trust check, so refused calls count as well.
  ++calls_;
  Duration latency = std::chrono::nanoseconds(latencyNanos_.load());
  if (auto node = nodeOf<Node>(element)) {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->latencies.find(node->pid); it != state_->latencies.end()) latency += it->second;
  }
  // Waits without the mutex, so other threads can read and edit the trees meanwhile. With 20 ms
  // for all calls and 30 ms for this pid the wait is 50 ms. Trust is read only afterwards, so a
  // change during the wait takes effect.
  if (latency > Duration::zero()) clock_.sleepFor(latency);
  return trusted_ ? AXError::success : AXError::apiDisabled;
}

AXElement SimulatedAccessibility::systemWideElement() {
  // Does not go through enter, and neither does applicationElement: getting these elements is not
  // counted, takes no latency and needs no trust.
  std::lock_guard lock(state_->mutex);
  return AXElement(state_->systemWide);
}

AXElement SimulatedAccessibility::applicationElement(int pid) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->applications.find(pid); it != state_->applications.end()) return AXElement(it->second);
  // Like the real interface: an element for any pid, dead when no such application runs.
  auto dead = std::make_shared<Node>(pid);
  // The node is not kept in State, so each call makes another one, and registering the pid later
  // does not revive it.
  dead->valid = false;
  return AXElement(dead);
}

AXResult<AXValue> SimulatedAccessibility::copyAttributeValue(const AXElement& element, std::string_view attribute) {
  if (auto error = enter(element); error != AXError::success) return AXResult<AXValue>::failure(error);
  auto node = nodeOf<Node>(element);
  if (!node) return AXResult<AXValue>::failure(AXError::illegalArgument);
  std::lock_guard lock(state_->mutex);
  // Checked after the wait in enter, so an application removed during a slow call gives
  // invalidUIElement. The order matters below as well: a set error hides the value, and a missing
  // name is told apart from an empty value.
  if (!node->valid) return AXResult<AXValue>::failure(AXError::invalidUIElement);
  if (auto it = node->errors.find(attribute); it != node->errors.end()) return AXResult<AXValue>::failure(it->second);
  auto it = node->attributes.find(attribute);
  if (it == node->attributes.end()) return AXResult<AXValue>::failure(AXError::attributeUnsupported);
  if (it->second.isEmpty()) return AXResult<AXValue>::failure(AXError::noValue);
  return {AXError::success, it->second};
}

AXResult<std::vector<std::string>> SimulatedAccessibility::copyAttributeNames(const AXElement& element) {
  using Result = AXResult<std::vector<std::string>>;
  if (auto error = enter(element); error != AXError::success) return Result::failure(error);
  auto node = nodeOf<Node>(element);
  if (!node) return Result::failure(AXError::illegalArgument);
  std::lock_guard lock(state_->mutex);
  if (!node->valid) return Result::failure(AXError::invalidUIElement);
  Result result;
  // The names come out in the map's sorted order. Names with empty values are included,
  // parameterized ones are not.
  for (const auto& [name, value] : node->attributes) result.value.push_back(name);
  return result;
}

AXResult<AXValue> SimulatedAccessibility::copyParameterizedAttributeValue(const AXElement& element,
                                                                          std::string_view attribute,
                                                                          const AXValue& parameter) {
  if (auto error = enter(element); error != AXError::success) return AXResult<AXValue>::failure(error);
  auto node = nodeOf<Node>(element);
  if (!node) return AXResult<AXValue>::failure(AXError::illegalArgument);
  ParameterizedReader reader;
  {
    std::lock_guard lock(state_->mutex);
    if (!node->valid) return AXResult<AXValue>::failure(AXError::invalidUIElement);
    if (auto it = node->errors.find(attribute); it != node->errors.end()) return AXResult<AXValue>::failure(it->second);
    auto it = node->parameterized.find(attribute);
    if (it == node->parameterized.end()) return AXResult<AXValue>::failure(AXError::parameterizedAttributeUnsupported);
    // A copy, because removeApplication or a new reader for the name may destroy the stored one
    // while this one runs.
    reader = it->second;
  }
  // Outside the lock: a reader may look at the tree itself.
  return reader(parameter);
}

AXResult<bool> SimulatedAccessibility::isAttributeSettable(const AXElement& element, std::string_view attribute) {
  if (auto error = enter(element); error != AXError::success) return AXResult<bool>::failure(error);
  auto node = nodeOf<Node>(element);
  if (!node) return AXResult<bool>::failure(AXError::illegalArgument);
  std::lock_guard lock(state_->mutex);
  if (!node->valid) return AXResult<bool>::failure(AXError::invalidUIElement);
  // A name that was never marked gives success with false, even if the element has no such
  // attribute.
  return {AXError::success, node->settable.contains(attribute)};
}

AXError SimulatedAccessibility::setAttributeValue(const AXElement& element, std::string_view attribute,
                                                  const AXValue& value) {
  if (auto error = enter(element); error != AXError::success) return error;
  auto node = nodeOf<Node>(element);
  if (!node) return AXError::illegalArgument;
  std::lock_guard lock(state_->mutex);
  if (!node->valid) return AXError::invalidUIElement;
  // A set error comes before the settable check, so it is returned whether or not the name is
  // settable.
  if (auto it = node->writeErrors.find(attribute); it != node->writeErrors.end()) return it->second;
  if (!node->settable.contains(attribute)) return AXError::attributeUnsupported;
  // Creates the attribute if it is missing. A read error set for the same name still hides the new
  // value.
  node->attributes[std::string(attribute)] = value;
  return AXError::success;
}

AXResult<int> SimulatedAccessibility::processIdentifier(const AXElement& element) {
  if (auto error = enter(element); error != AXError::success) return AXResult<int>::failure(error);
  auto node = nodeOf<Node>(element);
  if (!node) return AXResult<int>::failure(AXError::illegalArgument);
  std::lock_guard lock(state_->mutex);
  if (!node->valid) return AXResult<int>::failure(AXError::invalidUIElement);
  // The system-wide element answers 0.
  return {AXError::success, node->pid};
}

}  // namespace platform::desktop
