/*
 * Joins the in-memory parts into one desktop and keeps the workspace and the Accessibility tree in
 * step as applications start, end and gain windows. A key event that gets past the keyboard's taps
 * reaches the text input through the callback installed at construction, and the text input works
 * on the same workspace, tree, pasteboard and layouts that callers see. The interface accessors
 * return the very objects behind the simulated ones, so a change made through either view shows in
 * the other.
 */
#include "Platform/Desktop/SimulatedDesktop.hpp"

#include "Platform/Desktop/SimulatedAudioCaptureDevices.hpp"
#include "Platform/Desktop/SimulatedOutputAudioDevice.hpp"
#include "Platform/Desktop/SimulatedPasteboard.hpp"

namespace platform::desktop {

// Members are built in declaration order, not in the order of this list. The text input binds
// references to four of them, so those must stay declared before it.
SimulatedDesktop::SimulatedDesktop(Clock& clock)
    : workspace_(std::make_unique<SimulatedWorkspace>()),
      accessibility_(std::make_unique<SimulatedAccessibility>(clock)),
      pasteboard_(std::make_unique<SimulatedPasteboard>()),
      output_(std::make_unique<SimulatedOutputAudioDevice>()),
      capture_(std::make_unique<SimulatedAudioCaptureDevices>(clock)),
      layouts_(std::make_unique<SimulatedKeyboardLayouts>()),
      textInput_(std::make_unique<SimulatedTextInput>(*workspace_, *accessibility_, *pasteboard_, *layouts_)),
      keyboard_(std::make_unique<SimulatedKeyboard>(*accessibility_)) {
  keyboard_->setApplicationInput([input = textInput_.get()](const KeyEvent& event) { input->handle(event); });
}

// Defined here because deleting through the unique_ptrs needs the complete types, three of which
// the header only forward-declares.
SimulatedDesktop::~SimulatedDesktop() = default;

RunningApplication SimulatedDesktop::launchApplication(const std::string& name,
                                                       std::optional<std::string> bundleIdentifier) {
  return launchApplication({name, std::move(bundleIdentifier), std::nullopt, std::nullopt});
}

RunningApplication SimulatedDesktop::launchApplication(SimulatedWorkspace::ApplicationSpec spec) {
  // The Accessibility element exists before launch observers run, as it does for a real process.
  return workspace_->launch(std::move(spec), [this](const RunningApplication& application) {
    auto element = accessibility_->registerApplication(application.processIdentifier);
    accessibility_->setAttribute(element, ax::role, "AXApplication");
    accessibility_->setAttribute(element, ax::title, application.localizedName);
  });
}

void SimulatedDesktop::terminateApplication(int pid) {
  // The elements go before the process, the reverse of launching, so whatever terminate() sets off
  // no longer finds them.
  accessibility_->removeApplication(pid);
  workspace_->terminate(pid);
}

AXElement SimulatedDesktop::addWindow(int pid, bool fullScreen) {
  auto application = accessibility_->registerApplication(pid);
  auto window = accessibility_->makeElement(pid, "AXWindow");
  accessibility_->setAttribute(window, ax::fullScreen, fullScreen);
  accessibility_->appendChild(application, window);
  AXValue::List list;
  // The attribute is replaced as a whole, so the current windows are copied first; a missing or
  // non-list value starts an empty list. Adding w1 and then w2 leaves [w1, w2] with w2 focused.
  if (auto windows = accessibility_->attributeValue(application, ax::windows); windows.is<AXValue::List>()) {
    list = *windows.get<AXValue::List>();
  }
  list.push_back(window);
  accessibility_->setAttribute(application, ax::windows, std::move(list));
  accessibility_->setAttribute(application, ax::focusedWindow, window);
  return window;
}

void SimulatedDesktop::setFullScreen(const AXElement& window, bool fullScreen) {
  accessibility_->setAttribute(window, ax::fullScreen, fullScreen);
}

Workspace& SimulatedDesktop::workspace() { return *workspace_; }
Accessibility& SimulatedDesktop::accessibility() { return *accessibility_; }
KeyboardEventTap& SimulatedDesktop::keyboardEventTap() { return *keyboard_; }
KeyEventPoster& SimulatedDesktop::keyEventPoster() { return *keyboard_; }
KeyboardLayouts& SimulatedDesktop::keyboardLayouts() { return *layouts_; }
Pasteboard& SimulatedDesktop::pasteboard() { return *pasteboard_; }
OutputAudioDevice& SimulatedDesktop::outputAudioDevice() { return *output_; }
AudioCaptureDevices& SimulatedDesktop::audioCaptureDevices() { return *capture_; }

}  // namespace platform::desktop
