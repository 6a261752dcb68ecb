#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/Audio/FormatConverter.hpp"
#include "Platform/Desktop/AudioCaptureDevices.hpp"
#include "Platform/Runtime/MainLoop.hpp"
#include "Platform/Runtime/SerialQueue.hpp"
#include "TovinMacOSBridge/Audio/AudioRecorderProtocol.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

// Records an input device and hands the audio out as chunks of 100 ms of 16 kHz mono float32
// samples (1600 samples, 6400 little-endian bytes); stop flushes the last, shorter chunk.
//
// Threads: the public operations return at once. Start, stop, cancel, switch and the cutting
// of chunks run on the control queue; captured buffers are converted on the processing queue
// (two converters: the device's format to float at the device's rate and channel count, then
// to 16 kHz mono, kept while the format stays the same); chunk and error callbacks run on the
// delegate queue, the start and switch notices on the main loop. Every capture belongs to one
// recording (a session): audio of a recording that has stopped is dropped wherever it is
// still on its way. The queues belong to the recorder: its destruction stops the capture and
// joins them. Create with create() (the main-loop notices hold it weakly).
class AVCaptureAudioRecorder final : public AudioRecorderProtocol,
                                     public std::enable_shared_from_this<AVCaptureAudioRecorder> {
 public:
  static constexpr double targetSampleRate = 16000;
  static constexpr std::uint32_t channels = 1;
  static constexpr double chunkDurationMs = 100;
  static constexpr std::size_t chunkSize = 1600;

  static std::shared_ptr<AVCaptureAudioRecorder> create(platform::MainLoop& loop,
                                                        platform::desktop::AudioCaptureDevices& devices);
  ~AVCaptureAudioRecorder() override;
  AVCaptureAudioRecorder(const AVCaptureAudioRecorder&) = delete;
  AVCaptureAudioRecorder& operator=(const AVCaptureAudioRecorder&) = delete;

  void startRecording(const std::optional<std::string>& deviceId, std::weak_ptr<AudioRecorderDelegate> delegate) override;
  void stopRecording(std::function<void()> delivered = {}) override;
  void cancelRecording() override;
  void switchDevice(const std::string& deviceId) override;

  bool isRecording() const { return activeSession_.load() != 0; }
  // The device in use, or last asked for (control queue; waits).
  std::optional<std::string> currentDeviceId();
  // Waits until the audio captured so far has been converted and cut into chunks and the
  // callbacks that queued have run (not the main-loop notices). For tests and benchmarks.
  void waitUntilProcessed();

 private:
  struct CapturedBuffer {
    platform::desktop::CaptureFormat format;
    std::uint32_t frames = 0;
    std::vector<std::byte> data;
    std::uint64_t session = 0;
  };
  // The two converters and the format between them: built together, cleared together.
  struct ConverterTrio {
    platform::audio::AudioFormat intermediateFormat;
    std::unique_ptr<platform::audio::FormatConverter> toFloatConverter;
    std::unique_ptr<platform::audio::FormatConverter> resampleConverter;
  };

  AVCaptureAudioRecorder(platform::MainLoop& loop, platform::desktop::AudioCaptureDevices& devices);

  // Start
  void continueStart(bool granted, const std::optional<std::string>& deviceId,
                     const std::weak_ptr<AudioRecorderDelegate>& delegate);
  void startOnControlQueue(const std::optional<std::string>& deviceId,
                           const std::weak_ptr<AudioRecorderDelegate>& delegate);
  // Queues `work`, which does nothing once the recorder is closing.
  void enqueue(platform::SerialQueue& queue, std::function<void()> work);

  // Control queue
  std::string configureInputDeviceIfNeeded(const std::optional<std::string>& deviceId);
  std::string resolveDevice(const std::optional<std::string>& deviceId);
  // Starts a new recording on the configured device; throws what opening the device threw.
  void startSession();
  void stopRecordingLocked(bool flushPendingData);
  void handleDeviceLost(std::uint64_t session, const std::string& reason);
  void switchOnControlQueue(const std::string& deviceId);

  // Processing queue
  void processSampleBuffer(const CapturedBuffer& buffer);
  std::optional<platform::audio::AudioPCMBuffer> makePCMBuffer(const CapturedBuffer& buffer);
  std::shared_ptr<ConverterTrio> ensureConverters(const platform::audio::AudioFormat& format);
  bool convert(const platform::audio::AudioPCMBuffer& input, ConverterTrio& trio, std::vector<float>& samples);
  void clearConverters();

  // Chunks
  void enqueueSamples(std::vector<float> samples, std::uint64_t session);
  // Hands pendingSamples_[offset, offset + count) to the delegate queue as one chunk.
  void emitChunk(std::size_t offset, std::size_t count);
  // Runs `work`; a failure is logged after `failureLine` and reported. False when it failed.
  bool attempt(const char* failureLine, const std::function<void()>& work);
  void handleError(std::exception_ptr error);
  void postDeviceDidChange(std::optional<std::string> deviceId);
  void postToMainLoop(std::function<void()> work);
  std::shared_ptr<AudioRecorderDelegate> delegate() const;

  platform::MainLoop& loop_;
  platform::desktop::AudioCaptureDevices& devices_;
  TovinLogger& logger_;
  const platform::audio::AudioFormat outputFormat_;

  mutable std::mutex delegateMutex_;
  std::weak_ptr<AudioRecorderDelegate> delegate_;

  // Bumped by every stop and cancel: a start still waiting for the permission answer only goes
  // on when none came in between.
  std::atomic<std::uint64_t> stopCount_{0};
  // The recording in progress (0: none). Written on the control queue, read everywhere.
  std::atomic<std::uint64_t> activeSession_{0};

  // Control queue only.
  std::uint64_t lastSession_ = 0;
  std::optional<std::string> currentDeviceId_;
  std::string configuredDeviceId_;
  std::vector<float> pendingSamples_;
  std::unique_ptr<platform::desktop::CaptureStream> stream_;

  // Built and used on the processing queue, cleared from the control queue; a conversion holds
  // its own reference, so a clearing never frees a converter in use.
  std::mutex trioMutex_;
  std::shared_ptr<ConverterTrio> trio_;
  // Processing queue only: buffers reused from one captured buffer to the next.
  std::optional<platform::audio::AudioPCMBuffer> floatBuffer_;
  std::optional<platform::audio::AudioPCMBuffer> outputBuffer_;

  std::atomic<bool> closing_{false};
  std::unique_ptr<platform::SerialQueue> controlQueue_ =
      std::make_unique<platform::SerialQueue>("com.tovin.audioRecorder.control");
  std::unique_ptr<platform::SerialQueue> processingQueue_ =
      std::make_unique<platform::SerialQueue>("com.tovin.audioRecorder.processing");
  std::unique_ptr<platform::SerialQueue> delegateQueue_ =
      std::make_unique<platform::SerialQueue>("com.tovin.audioRecorder.delegate");
};

}  // namespace tovin
