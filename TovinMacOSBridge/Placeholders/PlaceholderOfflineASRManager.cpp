/*
 * Keeps the model name and the audio samples behind one mutex, while the operations that need a
 * speech engine throw the same error. Samples pile up across appendAudioChunk() calls until
 * clearBuffer(); transcribe() neither reads nor empties them.
 */
#include "TovinMacOSBridge/Placeholders/PlaceholderOfflineASRManager.hpp"

#include <cstring>

#include "Platform/Runtime/Error.hpp"
#include "TovinMacOSBridge/Audio/AudioChunkSamples.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

std::string PlaceholderOfflineASRManager::currentModel() const {
  std::lock_guard lock(mutex_);
  return currentModel_;
}

void PlaceholderOfflineASRManager::setTranscriptionModel(const std::optional<std::string>& name) {
  TovinLogger::shared().info("OfflineASR: setTranscriptionModel", name);
  std::lock_guard lock(mutex_);
  // No name means a return to "parakeet", the initial value; samples already buffered are kept.
  currentModel_ = name.value_or("parakeet");
}

void PlaceholderOfflineASRManager::downloadModel(Progress progress, std::stop_token) {
  // Zero progress is reported before the throw, whereas downloadFromURLs() throws without calling
  // its callback.
  if (progress) progress(0);
  throw platform::Error(unavailableText);
}

void PlaceholderOfflineASRManager::downloadFromURLs(const std::string&, const std::map<std::string, std::string>&,
                                                    Progress, std::stop_token) {
  throw platform::Error(unavailableText);
}

void PlaceholderOfflineASRManager::initialize(std::stop_token) { throw platform::Error(unavailableText); }

std::string PlaceholderOfflineASRManager::transcribe(std::stop_token) { throw platform::Error(unavailableText); }

void PlaceholderOfflineASRManager::appendAudioChunk(std::span<const std::uint8_t> chunk) {
  // The lock is held for the whole append, so bufferedSampleCount() never sees a half-added chunk.
  std::lock_guard lock(mutex_);
  tovin::appendAudioChunkSamples(samples_, chunk);
}

void PlaceholderOfflineASRManager::clearBuffer() {
  std::lock_guard lock(mutex_);
  samples_.clear();
}

std::map<std::string, bool> PlaceholderOfflineASRManager::getDownloadedModels() const {
  return {{"parakeet", false}, {"ostrel-lite", false}};
}

void PlaceholderOfflineASRManager::removeModel(const std::string& name) {
  TovinLogger::shared().info("OfflineASR: nothing to remove for", name, "- no model is stored on this system");
}

std::size_t PlaceholderOfflineASRManager::bufferedSampleCount() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

}  // namespace tovin
