#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Runtime/Clock.hpp"

namespace platform::desktop {

// Accessibility over element trees that tests (and the simulated desktop) build in memory.
// Elements belong to an application's process id; once that application is removed, every call
// on its elements fails with invalidUIElement. Without trust every call fails with apiDisabled.
// One mutex guards all element data, so trees may be edited while other threads read them.
class SimulatedAccessibility final : public Accessibility {
 public:
  using ParameterizedReader = std::function<AXResult<AXValue>(const AXValue& parameter)>;

  // Latencies wait on `clock`, so tests with a ManualClock decide when a slow call returns.
  explicit SimulatedAccessibility(Clock& clock = Clock::system());
  ~SimulatedAccessibility() override;

  // --- building trees (any thread)
  void setTrusted(bool trusted) { trusted_ = trusted; }
  // The application element of `pid`, created on first call.
  AXElement registerApplication(int pid);
  // Invalidates every element of `pid`.
  void removeApplication(int pid);
  // A new element of application `pid`, with its role when one is given.
  AXElement makeElement(int pid, const std::string& role = {});
  void setAttribute(const AXElement& element, const std::string& name, AXValue value);
  // The stored value, without the checks and latency of a real read (empty when unset).
  AXValue attributeValue(const AXElement& element, const std::string& name) const;
  void removeAttribute(const AXElement& element, const std::string& name);
  // Reads of `name` fail with `error` until cleared with AXError::success.
  void setAttributeError(const AXElement& element, const std::string& name, AXError error);
  void setSettable(const AXElement& element, const std::string& name, bool settable);
  // Writes of `name` fail with `error` until cleared with AXError::success.
  void setWriteError(const AXElement& element, const std::string& name, AXError error);
  // Makes `element` the focused element: the system-wide element's and its application's
  // "AXFocusedUIElement", and its application the system-wide "AXFocusedApplication". An
  // empty element clears the focus.
  void focus(const AXElement& element);
  void setParameterizedAttribute(const AXElement& element, const std::string& name, ParameterizedReader reader);
  // Appends `child` to the parent's "AXChildren" and sets the child's "AXParent".
  void appendChild(const AXElement& parent, const AXElement& child);
  // Every later call takes this long, standing in for a slow application.
  void setCallLatency(Duration latency) { latencyNanos_ = std::chrono::nanoseconds(latency).count(); }
  // Every later call on an element of application `pid` takes this long (on top of the above);
  // zero removes it.
  void setCallLatency(int pid, Duration latency);
  // Number of Accessibility calls made so far.
  std::size_t callCount() const { return calls_; }

  // --- Accessibility
  bool isProcessTrusted() const override { return trusted_; }
  AXElement systemWideElement() override;
  AXElement applicationElement(int pid) override;
  AXResult<AXValue> copyAttributeValue(const AXElement& element, std::string_view attribute) override;
  AXResult<std::vector<std::string>> copyAttributeNames(const AXElement& element) override;
  AXResult<AXValue> copyParameterizedAttributeValue(const AXElement& element, std::string_view attribute,
                                                    const AXValue& parameter) override;
  AXResult<bool> isAttributeSettable(const AXElement& element, std::string_view attribute) override;
  AXError setAttributeValue(const AXElement& element, std::string_view attribute, const AXValue& value) override;
  AXResult<int> processIdentifier(const AXElement& element) override;

 private:
  struct Node;
  struct State;
  // Counts the call, waits the latency, and checks trust; success when the call may proceed.
  AXError enter(const AXElement& element);
  static std::shared_ptr<Node> requireNode(const AXElement& element);

  Clock& clock_;
  std::atomic<bool> trusted_{true};
  std::atomic<std::int64_t> latencyNanos_{0};
  std::atomic<std::size_t> calls_{0};
  std::unique_ptr<State> state_;
};

}  // namespace platform::desktop
