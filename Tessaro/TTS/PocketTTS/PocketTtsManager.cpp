/*
 * Guards and forwards a host's requests to the model store, the synthesizer and the voice cloner.
 * Synthesis needs a successful initialize() first: voiceForSynthesis checks the flag and picks the
 * voice under the mutex, then the synthesizer runs with the store bound around it. Cloning skips
 * that flag and loads the encoder on demand instead, while saving and loading voices touches
 * neither the store nor the flag.
 */
#include "Tessaro/TTS/PocketTTS/PocketTtsManager.hpp"

#include "Tessaro/Shared/AssetDownloader.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"

namespace tessaro {

namespace fs = std::filesystem;

PocketTtsManager::PocketTtsManager(std::string defaultVoice)
    : logger_("PocketTtsManager"), defaultVoice_(std::move(defaultVoice)) {}

bool PocketTtsManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isInitialized_;
}

void PocketTtsManager::initialize(std::stop_token stop) {
  modelStore_.loadIfNeeded(std::move(stop));
  {
    // Loading has finished before the mutex is taken, so isAvailable and setDefaultVoice need not
    // wait for a download, and an exception from the load never reaches the flag.
    std::lock_guard lock(mutex_);
    isInitialized_ = true;
  }
  logger_.notice("PocketTtsManager initialized");
}

std::string PocketTtsManager::voiceForSynthesis(const std::optional<std::string>& voice) const {
  // One lock covers both the flag check and the copy of the name, so the caller keeps its own
  // string whatever setDefaultVoice does later.
  std::lock_guard lock(mutex_);
  if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
  return voice.value_or(defaultVoice_);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text,
                                                                           const std::optional<std::string>& voice,
                                                                           float temperature, bool deEss) {
  const std::string name = voiceForSynthesis(voice);
  // synthesize is given no store argument, so it has to run inside this callback, while the store
  // is bound.
  return PocketTtsSynthesizer::withModelStore(modelStore_, [&] {
    return PocketTtsSynthesizer::synthesize(text, name, temperature, std::nullopt, deEss);
  });
}

PocketTtsManager::WavData PocketTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                       float temperature, bool deEss) {
  return synthesizeDetailed(text, voice, temperature, deEss).audio;
}

PocketTtsManager::WavData PocketTtsManager::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool deEss) {
  voiceForSynthesis(std::nullopt);  // the initialisation guard; the name plays no part
  return PocketTtsSynthesizer::withModelStore(modelStore_, [&] {
    return PocketTtsSynthesizer::synthesize(text, voiceData, temperature, std::nullopt, deEss).audio;
  });
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const fs::path& outputFile,
                                        const std::optional<std::string>& voice, float temperature, bool deEss) {
  const WavData audio = synthesize(text, voice, temperature, deEss);
  // The writer is given the WAV bytes as a string built from iterators, which keeps zero bytes
  // that a C-string conversion would stop at.
  AssetDownloader::defaultDataWriter(std::string(audio.begin(), audio.end()), outputFile);
  logger_.notice("Saved synthesized audio to: " + outputFile.filename().string());
}

void PocketTtsManager::setDefaultVoice(const std::string& voice) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = voice;
}

void PocketTtsManager::cleanup() {
  std::lock_guard lock(mutex_);
  isInitialized_ = false;
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_.isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile, std::stop_token stop) {
  // The encoder must be loaded before the store is asked to clone; if loading throws, no cloning
  // is tried.
  modelStore_.loadMimiEncoderIfNeeded(std::move(stop));
  return modelStore_.cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples, std::stop_token stop) {
  modelStore_.loadMimiEncoderIfNeeded(std::move(stop));
  return modelStore_.cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& file) const {
  PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioFile, const fs::path& outputFile,
                                                      std::stop_token stop) {
  // Cloning comes first, so a recording that is refused never touches outputFile. If saving then
  // fails, the exception passes on and the finished voice is not returned.
  PocketTtsVoiceData voice = cloneVoice(audioFile, std::move(stop));
  saveClonedVoice(voice, outputFile);
  return voice;
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& file) const {
  return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace tessaro
