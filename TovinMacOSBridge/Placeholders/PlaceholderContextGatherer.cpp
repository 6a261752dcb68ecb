/*
 * Logs an error, then builds a context from the frontmost application alone, with pasting allowed.
 */
#include "TovinMacOSBridge/Placeholders/PlaceholderContextGatherer.hpp"

#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

Context PlaceholderContextGatherer::getContext(bool app, bool) {
  TovinLogger::shared().error("Context gathering is unavailable: the Accessibility readers are not built on this system yet");
  Context context;
  context.selectionStart = -1;
  context.selectionEnd = -1;
  context.canPaste = true;
  if (auto front = workspace_.frontmostApplication()) {
    // The flag gates only the name; the bundle identifier is filled in either way.
    if (app) context.activeApplication = front->localizedName;
    context.activeApplicationBundleId = front->bundleIdentifier;
  }
  return context;
}

}  // namespace tovin
