#pragma once

#include <functional>

#include "TovinMacOSBridge/Accessibility/ContextGatherer.hpp"
#include "TovinMacOSBridge/Types.hpp"

namespace tovin {

// What the application delegate uses of the context gatherer: one `Context` of the front
// application, gathered in the background.
class IContextGatherer {
 public:
  virtual ~IContextGatherer() = default;

  // Starts a gathering and returns at once; the task yields the context (it never fails).
  // `app` asks for the full application lookup (browser page host), `axTexts` for the
  // editor-file and chat-user collectors.
  virtual ContextTask getContext(bool app, bool axTexts) = 0;

  // Cancels the gatherings and waits for those running; later ones yield the empty context at
  // once. The application calls it when it terminates, before the loop they report to ends.
  virtual void cancelGatherings() = 0;

  // Stored for the application delegate; the gatherer itself never calls it.
  virtual void setOnContextUpdate(std::function<void(const Context&)> callback) = 0;
};

}  // namespace tovin
