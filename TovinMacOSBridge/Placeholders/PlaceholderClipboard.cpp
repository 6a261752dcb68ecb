/*
 * Logs an error and completes normally, so an awaiting caller gets no sign of the failure.
 */
#include "TovinMacOSBridge/Placeholders/PlaceholderClipboard.hpp"

#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

platform::Awaitable<void> PlaceholderClipboard::copy(std::string) {
  TovinLogger::shared().error("Copy failed: the clipboard is not built on this system yet");
  co_return;
}

}  // namespace tovin
