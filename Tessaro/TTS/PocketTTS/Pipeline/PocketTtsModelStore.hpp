#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "Platform/ML/MLModel.hpp"
#include "Platform/Runtime/Clock.hpp"
#include "Tessaro/Shared/AppLogger.hpp"
#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"

namespace tessaro {

// Everything the text-to-speech engine loads from disk, loaded on demand once per store: the
// four generation models, the optional Mimi encoder, the constants bundle, the voice prompts
// asked for and the repository folder they came from. Models load with the CPU-and-GPU setting.
//
// Thread rule: one mutex serialises the store's own work (model loading, file reading, the
// accessors); it is released while the downloader waits for the network, so other callers are
// served meanwhile. Two loads that overlap may therefore both load; the later assignments win.
// Accessors hand out shared, immutable objects that callers use outside the store.
class PocketTtsModelStore {
 public:
  using Model = std::shared_ptr<platform::ml::MLModel>;

  // `clock` times the loads for the log lines.
  explicit PocketTtsModelStore(const platform::Clock& clock = platform::Clock::system());
  PocketTtsModelStore(const PocketTtsModelStore&) = delete;
  PocketTtsModelStore& operator=(const PocketTtsModelStore&) = delete;

  // Makes sure the four generation models and the constants bundle are loaded: whatever of
  // them is missing is loaded from the repository folder (found or downloaded by the resource
  // downloader), so a failed constants load is retried by the next call. Download, model and
  // file failures pass through unchanged; models load all together or not at all.
  void loadIfNeeded(std::stop_token stop = {});

  // The loaded models; PocketTTSError::modelNotFound when not loaded.
  Model condStep() const;
  Model flowlmStep() const;
  Model flowDecoder() const;
  Model mimiDecoder() const;
  Model mimiEncoder() const;
  // The constants bundle, shared and immutable; modelNotFound when not loaded.
  std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
  // modelNotFound("PocketTTS repository not loaded") before any load.
  std::filesystem::path repoDir() const;

  // The voice's prompt, read from its file on first use and cached under the name exactly as
  // asked; a failure caches nothing.
  PocketTtsVoiceData voiceData(const std::string& voice);

  // Makes sure the Mimi encoder is loaded (downloading it when needed); sets the repository
  // folder when none is known yet. The generation models are not loaded here.
  void loadMimiEncoderIfNeeded(std::stop_token stop = {});

  // Whether the encoder folder is on disk in the known repository folder (false when none is
  // known), loaded or not.
  bool isMimiEncoderAvailable() const;

  // A voice cloned with the loaded encoder from an audio file or from 24 kHz mono samples
  // (PocketTtsVoiceCloner), not cached. The store is held meanwhile, so other callers wait.
  // modelNotFound("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.") without the
  // encoder; the cloner's errors pass through.
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
  PocketTtsVoiceData cloneVoice(std::span<const float> samples);

 private:
  bool modelsLoaded() const;  // mutex held
  const platform::ml::MLModel& heldEncoder() const;  // mutex held; modelNotFound when absent
  void loadGenerationModels(const std::filesystem::path& repoDirectory);  // mutex held
  Model loadModel(const std::filesystem::path& folder) const;
  // The model in `field` under the mutex; modelNotFound(message) when absent.
  Model loaded(Model PocketTtsModelStore::*field, const char* message) const;
  std::string elapsedSince(platform::SteadyTime start) const;

  const platform::Clock& clock_;
  AppLogger logger_;
  mutable std::mutex mutex_;  // guards everything below
  Model condStepModel_;
  Model flowlmStepModel_;
  Model flowDecoderModel_;
  Model mimiDecoderModel_;
  Model mimiEncoderModel_;
  std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
  std::map<std::string, PocketTtsVoiceData> voiceCache_;
  std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace tessaro
