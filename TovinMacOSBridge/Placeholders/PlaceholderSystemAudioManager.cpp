/*
 * mute() logs an error and returns; it neither touches the output nor reports failure to its
 * caller.
 */
#include "TovinMacOSBridge/Placeholders/PlaceholderSystemAudioManager.hpp"

#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

void PlaceholderSystemAudioManager::mute() {
  TovinLogger::shared().error("Background audio was not muted: output-volume control is not built on this system yet");
}

}  // namespace tovin
