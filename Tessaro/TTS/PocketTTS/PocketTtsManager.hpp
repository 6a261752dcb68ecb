#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace tessaro {

// The text-to-speech entry point for a host: one manager owns one model store, loads the models
// with initialize() (downloading them when missing), then synthesizes text in a named or given
// voice, to WAV bytes, a detailed result or a file, and clones voices from recordings.
//
// Thread rule: the manager's mutex is held only to read or change its own fields; a synthesis
// then runs with the store bound on the calling thread, so several syntheses of one manager run
// at once on the shared models, and setDefaultVoice or cleanup do not affect one under way.
// Cloning runs on the store's turn (it holds the store while the clip is encoded).
class PocketTtsManager {
 public:
  using WavData = std::vector<std::uint8_t>;

  explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice));
  PocketTtsManager(const PocketTtsManager&) = delete;
  PocketTtsManager& operator=(const PocketTtsManager&) = delete;

  bool isAvailable() const;
  // Loads the models, constants and repository folder through the store (returns at once when
  // they are loaded); then logs "PocketTtsManager initialized". Errors pass through and leave
  // the flag as it was.
  void initialize(std::stop_token stop = {});

  // Speech as WAV bytes in `voice` (the default voice when none is given), with fresh random
  // noise each time. modelNotFound("PocketTTS model not initialized") before initialize() or
  // after cleanup(); the synthesizer's errors pass through.
  WavData synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                     float temperature = PocketTtsConstants::temperature, bool deEss = true);
  WavData synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                     float temperature = PocketTtsConstants::temperature, bool deEss = true);
  PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(const std::string& text,
                                                           const std::optional<std::string>& voice = std::nullopt,
                                                           float temperature = PocketTtsConstants::temperature,
                                                           bool deEss = true);
  // Synthesizes first (the initialisation guard included), then writes the WAV to a temporary
  // file beside `outputFile` and renames it over it, so a failure of either step leaves an
  // existing file as it was. Logs "Saved synthesized audio to: <file name>".
  void synthesizeToFile(const std::string& text, const std::filesystem::path& outputFile,
                        const std::optional<std::string>& voice = std::nullopt,
                        float temperature = PocketTtsConstants::temperature, bool deEss = true);

  // Not validated: an unknown voice fails only when a synthesis uses it.
  void setDefaultVoice(const std::string& voice);
  // Clears the initialised flag only; the store keeps everything, so initialize() returns at once.
  void cleanup();

  // Whether the encoder is on disk in the repository folder the store knows; never downloads.
  bool isVoiceCloningAvailable() const;
  // Loads (downloading when needed) the Mimi encoder, then clones through the store. Needs no
  // initialize().
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, std::stop_token stop = {});
  PocketTtsVoiceData cloneVoice(std::span<const float> samples, std::stop_token stop = {});
  void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const;
  PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& outputFile,
                                      std::stop_token stop = {});
  PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file) const;

 private:
  // The default voice when `voice` is absent; modelNotFound when not initialised. Mutex taken.
  std::string voiceForSynthesis(const std::optional<std::string>& voice) const;

  AppLogger logger_;
  PocketTtsModelStore modelStore_;
  mutable std::mutex mutex_;  // guards the two fields below
  std::string defaultVoice_;
  bool isInitialized_ = false;
};

}  // namespace tessaro
