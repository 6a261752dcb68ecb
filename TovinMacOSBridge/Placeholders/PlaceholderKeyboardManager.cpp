/*
 * Logs the failure and passes the same text to the delegate before returning, if it still exists.
 */
#include "TovinMacOSBridge/Placeholders/PlaceholderKeyboardManager.hpp"

#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

void PlaceholderKeyboardManager::setupMonitoring(const BridgeConfig&) {
  TovinLogger::shared().error(unavailableText);
  if (auto delegate = delegate_.lock()) delegate->keyboardManagerDidFail(unavailableText);
}

}  // namespace tovin
