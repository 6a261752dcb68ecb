#pragma once

#include <functional>

#include "TovinMacOSBridge/Types.hpp"

namespace tovin {

// What the bridge uses of the context gatherer: one `Context` of the front application as the
// Accessibility tree shows it.
class IContextGatherer {
 public:
  virtual ~IContextGatherer() = default;

  // Reads the tree and blocks the calling thread until the context is complete; never fails
  // (unreadable parts keep their defaults). Must not be called on the main thread: parts of
  // the read hop to the main thread and wait for it. `app` asks for the full application
  // lookup (browser page host), `axTexts` for the editor-file and chat-user collectors.
  virtual Context getContext(bool app, bool axTexts) = 0;

  // Stored for the application delegate; the gatherer itself never calls it.
  virtual void setOnContextUpdate(std::function<void(const Context&)> callback) = 0;
};

}  // namespace tovin
