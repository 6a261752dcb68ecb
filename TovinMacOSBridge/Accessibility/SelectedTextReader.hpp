#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/Workspace.hpp"
#include "Platform/Runtime/MainLoop.hpp"
#include "TovinMacOSBridge/Insertion/Clipboard.hpp"
#include "TovinMacOSBridge/Accessibility/ISelectedTextReader.hpp"

namespace tovin {

// Reads the front application's selection for a correction: through Accessibility first and,
// when that yields nothing, by copying it with Command-C through the clipboard (which puts the
// user's clipboard back when history avoidance is on). A failed Accessibility read writes one
// line to `output` (the process's standard output), never to the bridge log.
//
// Thread rule: getSelectedText() runs on a background thread and blocks it; the Accessibility
// reads stay on that thread and only the clipboard fallback runs on the main loop, where the
// clipboard is confined.
class SelectedTextReader final : public ISelectedTextReader {
 public:
  SelectedTextReader(platform::desktop::Workspace& workspace, platform::desktop::Accessibility& accessibility,
                     platform::MainLoop& mainLoop, std::shared_ptr<Clipboard> clipboard, std::ostream& output);

  SelectedTextContext getSelectedText(std::stop_token stop = {}) override;

  // The bundle id of the application that holds the keyboard focus; "" when unknown.
  std::string getBundleID();
  // The focused element's selected text through Accessibility; "" when it cannot be read.
  // `bundleID` is accepted and not used.
  std::string getSelectedTextByAX(const std::string& bundleID);
  // The element's process id; absent when the read fails.
  std::optional<int> pidForElement(const platform::desktop::AXElement& element);

 private:
  // The clipboard fallback on the main loop; "" when it fails, the loop has stopped or `stop`
  // is requested.
  std::string copySelection(std::stop_token stop);
  void writeLine(const std::string& line);

  platform::desktop::Workspace& workspace_;
  platform::desktop::Accessibility& accessibility_;
  platform::MainLoop& mainLoop_;
  std::shared_ptr<Clipboard> clipboard_;
  std::ostream& output_;
};

}  // namespace tovin
