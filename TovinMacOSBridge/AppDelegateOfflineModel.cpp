// The application delegate's offline-model work: status reports, model queries, the automatic
// model tasks, downloads from addresses, offline audio and the offline transcription.

#include <chrono>

#include "TovinMacOSBridge/AppDelegate.hpp"
#include "TovinMacOSBridge/Audio/IOfflineASRManager.hpp"
#include "TovinMacOSBridge/Audio/ModelFileRequest.hpp"
#include "TovinMacOSBridge/EscapedForLog.hpp"

namespace tovin {

// Only a change from off to on can start the model task; switching off clears the flag and leaves
// any queued or running model job alone.
void AppDelegate::setOfflineModeEnabled(bool enabled) {
  // The exchange stores the new value and returns the old one in a single step, so enabling twice
  // in a row stops at the next line the second time.
  const bool wasEnabled = offlineModeEnabled_.exchange(enabled);
  if (wasEnabled || !enabled) return;
  // The flag is already stored here, so returning early still leaves offline mode on.
  if (offlineASRManager_->isReady() || offlineASRManager_->currentModel() == kOstrelLite) return;
  // Static because the job queued by startModelTask keeps a reference to it and may run after this
  // function has returned.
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

// A model that is on disk but not yet loaded also counts as "ready".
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

// The reply is the list read after the removal, sent under the request's id, so the requester sees
// what is left.
void AppDelegate::handleDeleteOfflineModel(const std::string& name, const std::optional<std::string>& requestId) {
  offlineASRManager_->removeModel(name);
  handleGetDownloadedModels(requestId);
}

// The model jobs belong to the delegate (modelJobs_, on the model-work executor): they use
// `this` freely, and the delegate cancels and joins them before it goes.
void AppDelegate::startModelTask(const ModelTask& task) {
  std::shared_ptr<IOfflineASRManager> manager = offlineASRManager_;
  modelJobs_.submit([this, manager, &task](std::stop_token stop) {
    // A job cancelled while still queued ends here, before it touches the disk or sends a status.
    if (stop.stop_requested()) return;
    // With checksDisk false the disk is not tested and the task takes the missing-model branch.
    const bool onDisk = task.checksDisk && manager->isModelDownloadedOnDisk();
    if (onDisk) {
      if (task.loadingFromDiskLog) logger_.info(task.loadingFromDiskLog);
    } else {
      if (task.downloadingLog) logger_.info(task.downloadingLog);
      if (task.reportsStart) sendOfflineModelStatus("downloading", 0, std::nullopt);
    }
    // Capturing by reference is fine here: runModelWork calls the lambda before it returns.
    runModelWork(task.failurePrefix, stop, [&] {
      // Runs for a model found on disk too, so its progress callback can send "downloading" even
      // when the start was not reported.
      manager->downloadModel([this](double progress) { sendOfflineModelStatus("downloading", progress, std::nullopt); }, stop);
      reportModelOutcome(task.readyLog);
    });
  });
}

void AppDelegate::handleDownloadOfflineModel(const DownloadOfflineModelPayload& payload) {
  // Takes effect at once on the calling thread, so the model stays selected even if the job is
  // later cancelled or fails.
  offlineASRManager_->setTranscriptionModel(payload.model);
  std::shared_ptr<IOfflineASRManager> manager = offlineASRManager_;
  modelJobs_.submit([this, manager, payload](std::stop_token stop) {
    if (stop.stop_requested()) return;
    // Sent before the files are checked, so a request that the check rejects by throwing shows
    // "downloading" and then "error".
    sendOfflineModelStatus("downloading", 0, std::nullopt);
    runModelWork("Failed to download offline ASR model from URLs: ", stop, [&] {
      // File names and addresses come from outside: nothing may land outside the model folder
      // and only http(s) is fetched.
      checkModelFileRequest(payload.files);
      manager->downloadFromURLs(payload.version, payload.files, [this](double progress) {
        sendOfflineModelStatus("downloading", progress, std::nullopt);
      }, stop);
      reportModelOutcome("Offline ASR model ready after CDN download");
    });
  });
}

void AppDelegate::reportModelOutcome(const char* readyLog) {
  if (offlineASRManager_->isReady()) {
    sendOfflineModelStatus("ready", 1, std::nullopt);
    if (readyLog) logger_.info(readyLog);
    return;
  }
  logger_.info("Offline ASR model not loaded: the model was changed or removed while its files were fetched");
  // Without an id, and decided afresh: "ready" if the model now selected is on disk, otherwise
  // "idle".
  sendInitialOfflineModelStatus();
}

void AppDelegate::runModelWork(const char* failurePrefix, std::stop_token stop, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    // A cancelled job belongs to a bridge that is shutting down: nobody waits for its report.
    if (stop.stop_requested()) return;
    // The log gets the escaped text, while the status below carries the message as it was thrown.
    logger_.error(failurePrefix + escapedForLog(error.what()));
    sendOfflineModelStatus("error", 0, std::string(error.what()));
  }
}

void AppDelegate::handleOfflineAudioChunk(const OfflineAudioChunkPayload& payload) {
  auto bytes = base64Decode(payload.audioDataBase64);
  // A chunk that does not decode is logged and dropped; no message is sent for it.
  if (!bytes) {
    logger_.error("OfflineASR: Failed to decode base64 audio chunk");
    return;
  }
  offlineASRManager_->appendAudioChunk(*bytes);
}

void AppDelegate::performOfflineTranscription(std::vector<float> samples) {
  std::shared_ptr<IOfflineASRManager> manager = offlineASRManager_;
  // The lambda is mutable so that the samples it owns can be moved on into transcribe() without a
  // copy.
  modelJobs_.submit([this, manager, samples = std::move(samples)](std::stop_token stop) mutable {
    try {
      // Loading comes before the clock is read, so durationMs covers the transcription alone.
      if (!manager->isReady()) manager->initialize(stop);
      platform::Clock& clock = loop_.clock();
      const auto start = clock.wallNow();
      std::string text = manager->transcribe(std::move(samples), stop);
      const auto end = clock.wallNow();
      // In fractional milliseconds: 1.25 seconds between the two readings gives 1250.0.
      const double durationMs = std::chrono::duration<double, std::milli>(end - start).count();
      send(MessageType::offlineTranscript, OfflineTranscriptPayload{std::move(text), durationMs});
    } catch (const std::exception& error) {
      if (stop.stop_requested()) return;
      logger_.error("OfflineASR transcription error: " + escapedForLog(error.what()));
      // A failure here is answered with audioError in place of the transcript; it does not go
      // through runModelWork, so no "error" model status is sent.
      send(MessageType::audioError, AudioErrorPayload{error.what(), false});
    }
  });
}

}  // namespace tovin
