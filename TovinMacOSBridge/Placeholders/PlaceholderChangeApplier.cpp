/*
 * Logs an error and completes with false for every insertion, without looking at the text.
 */
#include "TovinMacOSBridge/Placeholders/PlaceholderChangeApplier.hpp"

#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

platform::Awaitable<bool> PlaceholderChangeApplier::insert(std::string) {
  TovinLogger::shared().error("Text insertion is unavailable: pasting is not built on this system yet");
  co_return false;
}

}  // namespace tovin
