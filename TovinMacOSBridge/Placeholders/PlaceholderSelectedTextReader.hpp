#pragma once

#include "Platform/Desktop/Workspace.hpp"
#include "TovinMacOSBridge/ISelectedTextReader.hpp"

namespace tovin {

// Stands in for the selected-text reader until it is built: the selection reads as empty
// (with a log line), so a correction submits "".
class PlaceholderSelectedTextReader final : public ISelectedTextReader {
 public:
  explicit PlaceholderSelectedTextReader(platform::desktop::Workspace& workspace) : workspace_(workspace) {}
  SelectedTextContext getSelectedText() override;

 private:
  platform::desktop::Workspace& workspace_;
};

}  // namespace tovin
