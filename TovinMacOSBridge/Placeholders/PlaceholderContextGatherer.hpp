#pragma once

#include "Platform/Desktop/Workspace.hpp"
#include "TovinMacOSBridge/IContextGatherer.hpp"

namespace tovin {

// Stands in for the context gatherer until the Accessibility readers are built: the context
// names the front application (from the workspace) but carries no focused text and no
// selection (-1, -1). Each call logs that the text could not be read.
class PlaceholderContextGatherer final : public IContextGatherer {
 public:
  explicit PlaceholderContextGatherer(platform::desktop::Workspace& workspace) : workspace_(workspace) {}

  Context getContext(bool app, bool axTexts) override;
  void setOnContextUpdate(std::function<void(const Context&)> callback) override { onContextUpdate_ = std::move(callback); }

 private:
  platform::desktop::Workspace& workspace_;
  std::function<void(const Context&)> onContextUpdate_;
};

}  // namespace tovin
