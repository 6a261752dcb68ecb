#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "TovinMacOSBridge/Audio/IOfflineASRManager.hpp"

namespace testing_support {

// An offline transcription manager whose downloads, loads and transcriptions follow a script,
// with the manager's sharing rule: concurrent downloadModel() callers share one download; only
// its creator sees the intermediate progress; everyone gets 0 first and 1 on success.
class ScriptedOfflineASRManager : public tovin::IOfflineASRManager {
 public:
  struct DownloadRequest {
    std::string version;
    std::map<std::string, std::string> files;
  };

  // --- script (any thread)
  void setReady(bool ready);
  // Whether the files of `model` are on disk.
  void setOnDisk(const std::string& model, bool onDisk);
  // Intermediate progress values the download's creator reports.
  void setDownloadProgress(std::vector<double> values);
  // Downloads (and URL downloads) fail with this text.
  void setDownloadFailure(std::optional<std::string> text);
  // Downloads wait at their end until released; lets tests overlap callers.
  void holdDownloads();
  void releaseDownloads();
  // Blocks until `count` downloadModel() callers are inside the shared download.
  bool waitForDownloadCallers(int count);
  void setInitializeFailure(std::optional<std::string> text);
  // initialize() waits until released, as a slow model load does.
  void holdLoads();
  void releaseLoads();
  // Blocks until a call of initialize() waits for its release.
  bool waitForHeldLoad();
  // The transcript; "<n> samples" when none is set.
  void setTranscript(std::optional<std::string> text);

  // --- observations
  int downloadModelCalls() const;
  int downloadsRun() const;
  std::vector<DownloadRequest> urlDownloads() const;
  std::size_t bufferedSamples() const;
  std::vector<std::string> removedModels() const;

  // --- IOfflineASRManager
  bool isReady() const override;
  std::string currentModel() const override;
  void setTranscriptionModel(const std::optional<std::string>& name) override;
  bool isModelDownloadedOnDisk() const override;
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

 private:
  static std::string modelKey(const std::string& name);
  // Opens or closes one of the gates below and wakes the calls waiting at it.
  void setHeld(bool& gate, bool held);
  // Throws CancellationError when `stop` comes first.
  void waitForGate(std::unique_lock<std::mutex>& lock, std::stop_token stop);

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool ready_ = false;
  std::string currentModel_ = "parakeet";
  std::map<std::string, bool> onDisk_{{"parakeet", false}, {"ostrel-lite", false}};
  std::vector<double> progress_;
  std::optional<std::string> downloadFailure_;
  std::optional<std::string> initializeFailure_;
  std::optional<std::string> transcript_;
  bool held_ = false;
  bool loadsHeld_ = false;
  int loadsWaiting_ = 0;
  // Bumped by a change of the model and by the active model's removal: a download that ends
  // under another generation loads nothing, as the manager's does.
  int modelGeneration_ = 0;
  // The shared download: running while `downloadRunning_`, its outcome once finished.
  bool downloadRunning_ = false;
  int downloadGeneration_ = 0;
  int callersInside_ = 0;
  std::optional<std::string> lastOutcomeError_;
  int downloadModelCalls_ = 0;
  int downloadsRun_ = 0;
  std::vector<DownloadRequest> urlDownloads_;
  std::vector<float> samples_;
  std::vector<std::string> removed_;
};

}  // namespace testing_support
