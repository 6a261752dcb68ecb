/*
 * Logs an error and returns an empty selection with the front application's bundle identifier, or
 * "" when there is no such application or identifier.
 */
#include "TovinMacOSBridge/Placeholders/PlaceholderSelectedTextReader.hpp"

#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

SelectedTextContext PlaceholderSelectedTextReader::getSelectedText() {
  TovinLogger::shared().error("Reading the selected text is unavailable: the selection reader is not built on this system yet");
  auto front = workspace_.frontmostApplication();
  return {"", front && front->bundleIdentifier ? *front->bundleIdentifier : ""};
}

}  // namespace tovin
