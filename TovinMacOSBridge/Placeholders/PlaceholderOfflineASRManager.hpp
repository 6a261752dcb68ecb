#pragma once

#include <mutex>
#include <vector>

#include "TovinMacOSBridge/Audio/IOfflineASRManager.hpp"

namespace tovin {

// Stands in for the offline transcription manager until the speech engine is built: the model
// name and the sample buffer work, but no model is ever on disk or ready, and every download,
// load or transcription fails with `unavailableText`.
class PlaceholderOfflineASRManager final : public IOfflineASRManager {
 public:
  static constexpr const char* unavailableText =
      "Offline transcription is not available on this system yet: the speech engine is not built";

  bool isReady() const override { return false; }
  std::string currentModel() const override;
  void setTranscriptionModel(const std::optional<std::string>& name) override;
  bool isModelDownloadedOnDisk() const override { return false; }
  void downloadModel(Progress progress, std::stop_token stop) override;
  void downloadFromURLs(const std::string& version, const std::map<std::string, std::string>& files,
                        Progress progress, std::stop_token stop) override;
  void initialize(std::stop_token stop) override;
  std::string transcribe(std::stop_token stop) override;
  void appendAudioChunk(std::span<const std::uint8_t> chunk) override;
  void clearBuffer() override;
  std::map<std::string, bool> getDownloadedModels() const override;
  void removeModel(const std::string& name) override;

  std::size_t bufferedSampleCount() const;

 private:
  mutable std::mutex mutex_;
  std::string currentModel_ = "parakeet";
  std::vector<float> samples_;
};

}  // namespace tovin
