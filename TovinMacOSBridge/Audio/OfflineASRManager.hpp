#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Net/HttpClient.hpp"
#include "Platform/Runtime/Clock.hpp"
#include "Tessaro/ASR/AsrManager.hpp"
#include "Tessaro/ASR/AsrModels.hpp"
#include "TovinMacOSBridge/Audio/DictationBuffer.hpp"
#include "TovinMacOSBridge/Audio/IOfflineASRManager.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

// The bridge's offline transcription: the chosen model ("parakeet" or "ostrel-lite"), its
// transducer model set loaded into a recognition engine (one recovery by deleting the model
// folder), the samples of the current dictation, and the model's folder in the package's model
// cache (presence, downloads from the hub or from the main application's addresses with the
// ".version" file, removal).
//
// Threads: any. `stateMutex_` serialises the model choice, the engine and the two loading
// flags and is never held while a model loads or the engine runs; the sample buffer has its
// own lock; `engineMutex_` keeps the engine (a plain object) to one transcription at a time.
// Loads, downloads and transcriptions block their caller, which is one of the application
// delegate's model jobs; the manager starts no thread of its own (the simulated download
// progress runs on the clock's timers and is cancelled before its run returns).
class OfflineASRManager final : public IOfflineASRManager {
 public:
  struct Options {
    // Times the simulated progress of a hub download.
    platform::Clock* clock = &platform::Clock::system();
    // The longest dictation kept, and the storage kept between dictations.
    DictationBuffer::Limits bufferLimits;
  };

  explicit OfflineASRManager(Options options);
  OfflineASRManager() : OfflineASRManager(Options{}) {}
  ~OfflineASRManager() override;
  OfflineASRManager(const OfflineASRManager&) = delete;
  OfflineASRManager& operator=(const OfflineASRManager&) = delete;

  // The process's one manager, created on first use.
  static std::shared_ptr<OfflineASRManager> shared();

  // "ostrel-lite" is the makers' lite model; every other name is the v2 transducer.
  static tessaro::AsrModelVersion versionOf(const std::string& model);
  // The offline model folder of a model name.
  static std::filesystem::path modelFolder(const std::string& model);

  bool isReady() const override;
  std::string currentModel() const override;
  void setTranscriptionModel(const std::optional<std::string>& name) override;
  bool isModelDownloadedOnDisk() const override;
  bool isModelDownloaded(const std::string& model) const;

  void downloadModel(Progress progress, std::stop_token stop) override;
  void downloadFromURLs(const std::string& version, const std::map<std::string, std::string>& files,
                        Progress progress, std::stop_token stop) override;
  void initialize(std::stop_token stop) override;
  std::string transcribe(std::vector<float> samples, std::stop_token stop) override;

  void appendAudioChunk(std::span<const std::uint8_t> chunk) override;
  std::vector<float> takeBufferedSamples() override;
  void clearBuffer() override;
  std::map<std::string, bool> getDownloadedModels() const override;
  void removeModel(const std::string& name) override;

  // Samples waiting for the next transcription, and the storage they occupy.
  std::size_t bufferedSampleCount() const;
  std::size_t bufferedSampleCapacity() const;
  // The downloadModel() calls inside the running hub download (its creator and those that
  // joined it); 0 when none runs.
  std::size_t sharedDownloadCallers() const;

 private:
  // The one hub download that overlapping downloadModel() calls share: run by the call that
  // created it, waited for by the others.
  struct SharedDownload {
    tessaro::AsrModelVersion version;
    std::size_t callers = 1;
    bool finished = false;
    // How it failed, for the calls that joined it: each throws an error of its own with this
    // text (a CancellationError when the download was cancelled). The creator's exception
    // stays on its thread: one exception object rethrown on several threads is released by
    // whichever is done last, through a reference count in the C++ runtime that
    // ThreadSanitizer cannot see.
    std::optional<std::string> failure{};
    bool cancelled = false;
  };
  // Which model choice a load started for: a load whose choice has changed by its end installs
  // nothing.
  using Generation = std::uint64_t;
  // Which initialize() call set `isInitializing_`; 0 when none.
  using LoadId = std::uint64_t;

  // One load of the chosen model's engine, from the moment it set `isInitializing_`.
  struct Load {
    LoadId id;
    Generation generation;
    std::string model;
    tessaro::AsrModelVersion version;
  };
  // Marks a load of the chosen model as running. The caller holds the lock.
  Load beginLoadLocked();
  // The load's engine; a failure ends the load and is passed on.
  std::shared_ptr<tessaro::AsrManager> runLoad(const Load& load, std::stop_token stop);
  // The version's model set; a failed attempt deletes the version's folder and is tried once
  // more (a cancelled one is not).
  tessaro::AsrModels loadModelsWithRecovery(tessaro::AsrModelVersion version, std::stop_token stop);
  // Fetches the version's repository from the hub when files are missing (not for models the
  // hub does not serve).
  static void fetchMissingFiles(tessaro::AsrModelVersion version, std::stop_token stop);
  // Builds an engine over the version's model set (downloading and recovering as needed).
  std::shared_ptr<tessaro::AsrManager> loadEngine(tessaro::AsrModelVersion version, std::stop_token stop);
  // Stores `engine` when the choice is still `generation`; logs `readyLine` then.
  bool install(std::shared_ptr<tessaro::AsrManager> engine, Generation generation, const char* readyLine);
  // Drops the engine and both flags and invalidates running loads. The caller holds the lock.
  void unloadLocked();
  // Clears `isInitializing_` when `load` still owns it, and wakes the waiting callers.
  void endLoad(LoadId load);
  // Marks the shared download ended with `failure` (none: it succeeded) and wakes its joiners.
  void endSharedDownload(SharedDownload& download, std::exception_ptr failure);
  void downloadAndInitializeModel(const Progress& progress, std::stop_token stop);
  // The loaded engine and the model it was chosen for; notInitialized when none is loaded.
  std::shared_ptr<tessaro::AsrManager> engineForTranscription(std::string& model);
  // Transcribes one dictation's samples with `engine` (held by the caller).
  std::string runTranscription(tessaro::AsrManager& engine, const std::string& model, std::vector<float> samples,
                               std::stop_token stop);
  static void writeVersionFile(const std::filesystem::path& folder, const std::string& version);

  TovinLogger& logger_;
  platform::Clock& clock_;
  std::unique_ptr<platform::net::HttpClient> http_;

  mutable std::mutex stateMutex_;
  std::condition_variable_any loadEnded_;
  std::shared_ptr<tessaro::AsrManager> asrManager_;
  bool isInitialized_ = false;
  bool isInitializing_ = false;
  std::string activeModel_ = "parakeet";
  Generation generation_ = 0;
  LoadId runningLoad_ = 0;
  LoadId loadsStarted_ = 0;

  DictationBuffer sampleBuffer_;

  std::mutex engineMutex_;

  mutable std::mutex downloadMutex_;
  std::condition_variable_any downloadEnded_;
  std::shared_ptr<SharedDownload> activeDownload_;
};

}  // namespace tovin
