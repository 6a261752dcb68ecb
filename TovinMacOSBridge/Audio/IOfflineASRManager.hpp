#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace tovin {

// The names of the two offline models the main application chooses between.
inline constexpr const char* kParakeet = "parakeet";
inline constexpr const char* kOstrelLite = "ostrel-lite";

// The offline transcription manager: the active model, its download and loading, the sample
// buffer and the transcription. One per process (shared). The blocking operations run on
// background threads; the others may be called from any thread. Failures are thrown as
// platform::Error subclasses (OfflineASRError for the manager's own). The blocking operations
// take the calling job's stop token and end soon after it is requested, with
// platform::CancellationError, so that their owner can cancel and join them.
class IOfflineASRManager {
 public:
  using Progress = std::function<void(double fraction)>;

  virtual ~IOfflineASRManager() = default;

  // True while a model set is loaded and the recognizer built.
  virtual bool isReady() const = 0;
  // The active model name; "parakeet" until another is set.
  virtual std::string currentModel() const = 0;
  // Absent means "parakeet". Switching to another model version drops the loaded model.
  virtual void setTranscriptionModel(const std::optional<std::string>& name) = 0;
  // Every file of the active model is in its cache folder.
  virtual bool isModelDownloadedOnDisk() const = 0;

  // Blocking. Progress 0 at once, then loads from disk or downloads and loads (concurrent
  // callers share one download), progress 1 on success.
  virtual void downloadModel(Progress progress, std::stop_token stop) = 0;
  // Blocking. Fetches each file (name inside the model folder -> http(s) URL) into the active
  // model's cache folder, reporting k/n after the k-th of n files, writes the version, loads.
  virtual void downloadFromURLs(const std::string& version, const std::map<std::string, std::string>& files,
                                Progress progress, std::stop_token stop) = 0;
  // Blocking. Loads the active model (downloading it when missing); nothing when ready.
  virtual void initialize(std::stop_token stop) = 0;
  // Blocking. Transcribes the samples of one dictation (taken with takeBufferedSamples()).
  virtual std::string transcribe(std::vector<float> samples, std::stop_token stop) = 0;

  // Little-endian float32 samples; a chunk shorter than 4 bytes is ignored. The buffer holds
  // one dictation of a bounded length; audio beyond it is dropped.
  virtual void appendAudioChunk(std::span<const std::uint8_t> chunk) = 0;
  // Every buffered sample, the buffer left empty: the dictation that ends now.
  virtual std::vector<float> takeBufferedSamples() = 0;
  virtual void clearBuffer() = 0;
  // Exactly the keys "parakeet" and "ostrel-lite": whether each model's files are on disk.
  virtual std::map<std::string, bool> getDownloadedModels() const = 0;
  // Deletes the model's cache folder; the active model is also unloaded and the buffer emptied.
  virtual void removeModel(const std::string& name) = 0;
};

}  // namespace tovin
