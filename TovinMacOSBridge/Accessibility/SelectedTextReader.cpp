#include "TovinMacOSBridge/Accessibility/SelectedTextReader.hpp"

#include <chrono>
#include <future>

#include "Platform/Runtime/Coroutines.hpp"
#include "TovinMacOSBridge/Accessibility/AXUtils.hpp"
#include "TovinMacOSBridge/StandardOutput.hpp"

namespace tovin {

namespace ax = platform::desktop::ax;
using platform::desktop::AXElement;
using platform::desktop::AXError;

namespace {

// How often a waiting reader looks whether the main loop has stopped under it or its reading
// is cancelled.
constexpr auto kLoopCheckInterval = std::chrono::milliseconds(50);

platform::Awaitable<void> copyInto(std::shared_ptr<Clipboard> clipboard,
                                   std::shared_ptr<std::promise<std::string>> result) {
  try {
    result->set_value(co_await clipboard->copySelection());
  } catch (...) {
    // The reason was logged by the clipboard; the reader reports an empty selection.
    result->set_value(std::string());
  }
}

}  // namespace

SelectedTextReader::SelectedTextReader(platform::desktop::Workspace& workspace,
                                       platform::desktop::Accessibility& accessibility, platform::MainLoop& mainLoop,
                                       std::shared_ptr<Clipboard> clipboard, std::ostream& output)
    : workspace_(workspace),
      accessibility_(accessibility),
      mainLoop_(mainLoop),
      clipboard_(std::move(clipboard)),
      output_(output) {}

SelectedTextContext SelectedTextReader::getSelectedText(std::stop_token stop) {
  SelectedTextContext context;
  context.bundleID = getBundleID();
  context.text = getSelectedTextByAX(context.bundleID);
  if (context.text.empty()) context.text = copySelection(stop);
  return context;
}

std::string SelectedTextReader::getBundleID() {
  const auto focused = accessibility_.copyAttributeValue(accessibility_.systemWideElement(), ax::focusedApplication);
  const auto* application = focused.ok() ? focused.value.get<AXElement>() : nullptr;
  if (!application || !*application) {
    const auto front = workspace_.frontmostApplication();
    return front ? front->bundleIdentifier.value_or("") : "";
  }
  // From here on there is no fallback to the frontmost application.
  const auto pid = pidForElement(*application);
  if (!pid) return "";
  for (const auto& running : workspace_.runningApplications()) {
    if (running.processIdentifier == *pid) return running.bundleIdentifier.value_or("");
  }
  return "";
}

std::string SelectedTextReader::getSelectedTextByAX(const std::string&) {
  const auto focused = accessibility_.copyAttributeValue(accessibility_.systemWideElement(), ax::focusedApplication);
  if (!focused.ok() && focused.error != AXError::noValue) {
    writeLine("Unable to get focused window: " + std::to_string(static_cast<int>(focused.error)));
    return "";
  }
  const auto* application = focused.value.get<AXElement>();
  if (!application || !*application) return "";
  const auto element = AXUtils::elementAttribute(accessibility_, *application, ax::focusedUIElement);
  if (!element) return "";
  const auto selected = accessibility_.copyAttributeValue(*element, ax::selectedText);
  if (selected.ok()) {
    if (const auto* text = selected.value.get<std::string>()) return *text;
  }
  writeLine("Unable to get selected text: " + std::to_string(static_cast<int>(selected.error)));
  return "";
}

std::optional<int> SelectedTextReader::pidForElement(const AXElement& element) {
  const auto pid = accessibility_.processIdentifier(element);
  if (!pid.ok()) return std::nullopt;
  return pid.value;
}

std::string SelectedTextReader::copySelection(std::stop_token stop) {
  auto result = std::make_shared<std::promise<std::string>>();
  auto copied = result->get_future();
  mainLoop_.post([&loop = mainLoop_, clipboard = clipboard_, result] { platform::spawn(loop, copyInto(clipboard, result)); });
  // A loop that stops while the copy waits never finishes it, and an owner that cancels this
  // reading waits for it: give up then (the copy itself still ends on the loop).
  while (copied.wait_for(kLoopCheckInterval) != std::future_status::ready) {
    if (mainLoop_.isStopped() || stop.stop_requested()) return "";
  }
  try {
    return copied.get();
  } catch (const std::future_error&) {
    return "";  // the loop dropped the copy unfinished
  }
}

// Shares its lock with the push-to-talk state lines, so a reader line never splits one.
void SelectedTextReader::writeLine(const std::string& line) { StandardOutput::writeLine(output_, line, true); }

}  // namespace tovin
