// The application delegate's offline-model work: status reports, model queries, the automatic
// model tasks, downloads from addresses, offline audio and the offline transcription.

#include <chrono>

#include "Platform/Runtime/ThreadPool.hpp"
#include "TovinMacOSBridge/AppDelegate.hpp"
#include "TovinMacOSBridge/Audio/ModelFileRequest.hpp"

namespace tovin {

namespace {
constexpr const char* kOstrelLite = "ostrel-lite";
}

void AppDelegate::setOfflineModeEnabled(bool enabled) {
  const bool wasEnabled = offlineModeEnabled_.exchange(enabled);
  if (wasEnabled || !enabled) return;
  if (offlineASRManager_->isReady() || offlineASRManager_->currentModel() == kOstrelLite) return;
  static const ModelTask offlineModeTask = {true,
                                            "Offline mode enabled - loading ASR model from disk...",
                                            "Offline mode enabled - downloading ASR model...",
                                            true,
                                            "Offline ASR model ready",
                                            "Failed to initialize offline ASR: "};
  startModelTask(offlineModeTask);
}

void AppDelegate::sendOfflineModelStatus(const std::string& status, double progress,
                                         const std::optional<std::string>& error,
                                         const std::optional<std::string>& requestId) {
  send(MessageType::offlineModelStatus, OfflineModelStatusPayload{status, progress, error}, requestId);
}

void AppDelegate::sendInitialOfflineModelStatus() { handleGetOfflineModelStatus(std::nullopt); }

void AppDelegate::handleGetOfflineModelStatus(const std::optional<std::string>& requestId) {
  // Never "downloading" or "error": the query reports what is on disk or loaded.
  if (offlineASRManager_->isReady() || offlineASRManager_->isModelDownloadedOnDisk()) {
    sendOfflineModelStatus("ready", 1, std::nullopt, requestId);
  } else {
    sendOfflineModelStatus("idle", 0, std::nullopt, requestId);
  }
}

void AppDelegate::handleGetDownloadedModels(const std::optional<std::string>& requestId) {
  send(MessageType::downloadedModels, DownloadedModelsPayload{offlineASRManager_->getDownloadedModels()}, requestId);
}

void AppDelegate::handleDeleteOfflineModel(const std::string& name, const std::optional<std::string>& requestId) {
  offlineASRManager_->removeModel(name);
  handleGetDownloadedModels(requestId);
}

void AppDelegate::startModelTask(const ModelTask& task) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  std::shared_ptr<IOfflineASRManager> manager = offlineASRManager_;
  // The task holds the delegate only while it logs or reports, never across the work.
  platform::ThreadPool::shared().submit([weak, manager, &task] {
    if (weak.expired()) return;
    const bool onDisk = task.checksDisk && manager->isModelDownloadedOnDisk();
    if (auto self = weak.lock()) {
      if (onDisk) {
        if (task.loadingFromDiskLog) self->logger_.info(task.loadingFromDiskLog);
      } else {
        if (task.downloadingLog) self->logger_.info(task.downloadingLog);
        if (task.reportsStart) self->sendOfflineModelStatus("downloading", 0, std::nullopt);
      }
    } else {
      return;
    }
    try {
      manager->downloadModel([weak](double progress) {
        if (auto self = weak.lock()) self->sendOfflineModelStatus("downloading", progress, std::nullopt);
      });
      if (auto self = weak.lock()) {
        self->sendOfflineModelStatus("ready", 1, std::nullopt);
        if (task.readyLog) self->logger_.info(task.readyLog);
      }
    } catch (const std::exception& error) {
      if (auto self = weak.lock()) {
        self->logger_.error(std::string(task.failurePrefix) + error.what());
        self->sendOfflineModelStatus("error", 0, std::string(error.what()));
      }
    }
  });
}

void AppDelegate::handleDownloadOfflineModel(const DownloadOfflineModelPayload& payload) {
  offlineASRManager_->setTranscriptionModel(payload.model);
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  std::shared_ptr<IOfflineASRManager> manager = offlineASRManager_;
  platform::ThreadPool::shared().submit([weak, manager, payload] {
    if (auto self = weak.lock()) {
      self->sendOfflineModelStatus("downloading", 0, std::nullopt);
    } else {
      return;
    }
    try {
      // File names and addresses come from outside: nothing may land outside the model folder
      // and only http(s) is fetched.
      checkModelFileRequest(payload.files);
      manager->downloadFromURLs(payload.version, payload.files, [weak](double progress) {
        if (auto self = weak.lock()) self->sendOfflineModelStatus("downloading", progress, std::nullopt);
      });
      if (auto self = weak.lock()) {
        self->sendOfflineModelStatus("ready", 1, std::nullopt);
        self->logger_.info("Offline ASR model ready after CDN download");
      }
    } catch (const std::exception& error) {
      if (auto self = weak.lock()) {
        self->logger_.error(std::string("Failed to download offline ASR model from URLs: ") + error.what());
        self->sendOfflineModelStatus("error", 0, std::string(error.what()));
      }
    }
  });
}

void AppDelegate::handleOfflineAudioChunk(const OfflineAudioChunkPayload& payload) {
  auto bytes = base64Decode(payload.audioDataBase64);
  if (!bytes) {
    logger_.error("OfflineASR: Failed to decode base64 audio chunk");
    return;
  }
  offlineASRManager_->appendAudioChunk(*bytes);
}

void AppDelegate::performOfflineTranscription() {
  // The delegate lives as long as the process; the task holds it only while it reports, so
  // the delegate is never released on a worker thread.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  std::shared_ptr<IOfflineASRManager> manager = offlineASRManager_;
  platform::Clock& clock = loop_.clock();
  platform::ThreadPool::shared().submit([weak, manager, &clock] {
    try {
      if (!manager->isReady()) manager->initialize();
      const auto start = clock.wallNow();
      std::string text = manager->transcribe();
      const auto end = clock.wallNow();
      const double durationMs = std::chrono::duration<double, std::milli>(end - start).count();
      if (auto self = weak.lock()) self->send(MessageType::offlineTranscript, OfflineTranscriptPayload{std::move(text), durationMs});
    } catch (const std::exception& error) {
      if (auto self = weak.lock()) {
        self->logger_.error(std::string("OfflineASR transcription error: ") + error.what());
        self->send(MessageType::audioError, AudioErrorPayload{error.what(), false});
      }
    }
  });
}

}  // namespace tovin
