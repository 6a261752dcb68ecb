#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Desktop/Desktop.hpp"
#include "Platform/Runtime/JobGroup.hpp"
#include "Platform/Runtime/MainLoop.hpp"
#include "Platform/Runtime/ThreadPool.hpp"
#include "Platform/Runtime/SignalSet.hpp"
#include "TovinMacOSBridge/AppComponents.hpp"
#include "TovinMacOSBridge/DictationHandOver.hpp"
#include "TovinMacOSBridge/Keyboard/KeyboardEventDelegate.hpp"
#include "TovinMacOSBridge/Keyboard/LongTypingDetector.hpp"
#include "TovinMacOSBridge/Messages/MessageBroker.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

// The bridge's application delegate: builds and owns every component, starts the broker at
// launch and announces readiness, holds the push-to-talk state, dispatches every incoming
// message, turns the recorder's callbacks into messages, orchestrates the offline model, and
// shuts down cleanly on SIGTERM and SIGINT.
//
// Thread rule: everything runs on the main loop except the recorder's chunk and error
// callbacks (its delegate queue) and the background jobs (context, correction, model work,
// transcription), which send from their own threads; they touch main-loop state only by
// posting to the loop. `offlineModeEnabled` is the one field read off the loop (atomic).
// Create with create(): the components hold the delegate weakly.
class AppDelegate final : public KeyboardEventDelegate,
                          public LongTypingDetectorDelegate,
                          public AudioRecorderDelegate,
                          public std::enable_shared_from_this<AppDelegate> {
 public:
  struct Options {
    // Standard output: the readiness line and the push-to-talk state lines.
    std::ostream* output = nullptr;
    // Asks the application to terminate (it then calls applicationWillTerminate()).
    std::function<void()> terminateApplication;
    // How long termination waits for the output device to be restored.
    platform::Duration unmuteTimeout = std::chrono::seconds(1);
    // How long an offline transcription waits for the recorder's last chunk after a stop.
    platform::Duration lastChunkTimeout = std::chrono::seconds(2);
    // Where the delegate's background jobs run: the short work the user waits for (the
    // correction copy; the context gatherer has its own jobs on the same pool), and the long
    // blocking model work (downloads, loads, transcription), apart so that it never holds the
    // short work up.
    platform::ThreadPool* dictationExecutor = &platform::ThreadPool::shared();
    platform::ThreadPool* modelExecutor = &platform::ThreadPool::modelWork();
  };

  // Construction and set-up on the main loop's thread; the signal handlers are installed at
  // the loop's next turn.
  static std::shared_ptr<AppDelegate> create(platform::MainLoop& loop, platform::desktop::Desktop& desktop,
                                             AppComponents components, Options options);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void applicationDidFinishLaunching();
  void applicationWillTerminate();

  // One decoded message from the main application (main loop).
  void handleMessage(const Message& message);

  // Main-loop state, for the application shell and tests.
  PTTState pttState() const { return pttState_; }
  bool isBootstrapped() const { return isBootstrapped_; }
  bool isBrokerInitialized() const { return isBrokerInitialized_; }
  const std::optional<Context>& currentContext() const { return currentContext_; }
  const std::optional<BridgeConfig>& config() const { return config_; }
  bool offlineModeEnabled() const { return offlineModeEnabled_; }
  LongTypingDetector* longTypingDetector() const { return longTypingDetector_.get(); }
  // Waits until no model job (download, load, transcription) is queued or running: what a
  // message started is then over, and what it did not start never will be. Any thread but the
  // jobs'.
  void waitUntilModelWorkIdle() { modelJobs_.waitUntilIdle(); }

  // KeyboardEventDelegate
  void keyboardManagerDidRequestStart(const std::vector<std::string>& activeKeys) override;
  void keyboardManagerDidRequestStop(bool hard, const std::vector<std::string>& activeKeys) override;
  void keyboardManagerDidRequestCancel(const std::vector<std::string>& activeKeys) override;
  void keyboardManagerDidRequestLock(const std::vector<std::string>& activeKeys) override;
  PTTState currentPttState() const override { return pttState_; }
  void keyboardManagerDidRequestCorrection() override;
  void keyboardManagerDidFail(const std::string& error) override;
  void keyboardManagerDidRequestPasteLast() override;
  void keyboardManagerDidDetectKeyDown(const std::string& key, double timestamp) override;

  // LongTypingDetectorDelegate
  void longTypingDetectorDidDetectLongTyping() override;

  // AudioRecorderDelegate
  void audioRecorderDidReceiveAudioChunk(AudioRecorderProtocol& recorder, const std::vector<std::uint8_t>& chunk,
                                         double chunkDurationMs) override;
  void audioRecorderDidStart(AudioRecorderProtocol& recorder, const std::optional<std::string>& deviceId) override;
  void audioRecorderDidEncounterError(AudioRecorderProtocol& recorder, const std::exception& error) override;
  void audioRecorderDeviceDidChange(AudioRecorderProtocol& recorder, const std::optional<std::string>& deviceId) override;

  // The context gatherer's update callback: stores and sends the context.
  void handleContextUpdate(const Context& context);

 private:
  // One kind of automatic model task: what it logs and reports around downloadModel().
  struct ModelTask {
    bool checksDisk;                 // the on-disk test runs in the task (else: known missing)
    const char* loadingFromDiskLog;  // info when the model is on disk, or nullptr
    const char* downloadingLog;      // info when it is missing, or nullptr
    bool reportsStart;               // "downloading" 0 before the work when it is missing
    const char* readyLog;            // info after success, or nullptr
    const char* failurePrefix;       // error log prefix of a failure
  };
  using Keys = std::optional<std::vector<std::string>>;

  AppDelegate(platform::MainLoop& loop, platform::desktop::Desktop& desktop, AppComponents components, Options options);

  // Construction and lifecycle
  void setup();
  void setupAudioRecorder();
  void setupLongTypingDetector();
  void setupSignalHandlers();
  void handleSignal(int signal);
  void launch();
  void subscribeToMessages();
  void setupFullscreenMonitoring();
  void checkAndSendFullscreenStatus();
  bool getIsFullscreen();

  // Push-to-talk
  void setPttState(PTTState state);
  void startPTT(const Keys& activeKeys);
  void stopPTT(bool hard, const Keys& activeKeys);
  void cancelPTT(const Keys& activeKeys);
  void lockPTT(const Keys& activeKeys);
  void handleMute();
  void handleUnmute();
  void sendContext();
  void handleCorrection();

  // Dispatch
  void handleHeartbeat(const HeartbeatPayload& payload);
  void handleBootstrap(const BootstrapPayload& payload);
  void handleConfigurationChange(const BridgeConfig& config);
  void handleStateSync(const StateSyncPayload& payload);
  void handlePaste(const std::string& text);
  platform::Awaitable<void> handleInsert(std::string text);
  void handleCopy(const std::string& text);
  void handleStartAudioRecording(const StartAudioRecordingPayload* payload);
  void handleStopAudioRecording();
  void handleGetNativeAudioDevices(const std::optional<std::string>& requestId);

  // Offline model
  void setOfflineModeEnabled(bool enabled);
  void sendOfflineModelStatus(const std::string& status, double progress, const std::optional<std::string>& error,
                              const std::optional<std::string>& requestId = std::nullopt);
  void sendInitialOfflineModelStatus();
  void handleGetOfflineModelStatus(const std::optional<std::string>& requestId);
  void handleGetDownloadedModels(const std::optional<std::string>& requestId);
  void handleDeleteOfflineModel(const std::string& name, const std::optional<std::string>& requestId);
  void handleDownloadOfflineModel(const DownloadOfflineModelPayload& payload);
  void handleOfflineAudioChunk(const OfflineAudioChunkPayload& payload);
  void startModelTask(const ModelTask& task);
  // Runs a model job's `work`; a failure is logged with `failurePrefix` and reported as an
  // "error" status, unless the job was cancelled.
  void runModelWork(const char* failurePrefix, std::stop_token stop, const std::function<void()>& work);
  // Transcribes one stopped dictation's samples.
  void performOfflineTranscription(std::vector<float> samples);
  // Sends "ready" when the model is loaded after a model job, else what the status query
  // answers: a model change or removal while it ran leaves nothing loaded.
  void reportModelOutcome(const char* readyLog);
  // Cancels the background jobs (the gatherer's too) and waits for them; later ones are
  // refused.
  void cancelBackgroundJobs();

  // Sends without an id unless one is given; a failed send is dropped. Any thread.
  void send(MessageType type, std::optional<Payload> payload = std::nullopt,
            const std::optional<std::string>& id = std::nullopt);
  double nowSeconds() const;

  platform::MainLoop& loop_;
  platform::desktop::Desktop& desktop_;
  Options options_;
  AppComponents components_;

  // Fields in the order the application delegate declares them.
  std::shared_ptr<IContextGatherer> contextGatherer_;
  std::unique_ptr<MessageBroker> messageBroker_;
  std::shared_ptr<IKeyboardManager> keyboardManager_;
  std::shared_ptr<ChangeApplier> changeApplier_;
  std::shared_ptr<ISystemAudioManager> audioManager_;
  bool isBrokerInitialized_ = false;
  std::shared_ptr<AudioRecorderProtocol> audioRecorder_;
  TovinLogger& logger_;
  std::optional<BridgeConfig> config_;
  std::unique_ptr<LongTypingDetector> longTypingDetector_;
  std::shared_ptr<IOfflineASRManager> offlineASRManager_;
  std::atomic<bool> offlineModeEnabled_{false};
  // The offline dictation's samples between its stop and its transcription.
  DictationHandOver dictationHandOver_;
  std::unique_ptr<platform::SignalSet> sigtermSource_;
  std::unique_ptr<platform::SignalSet> sigintSource_;
  bool lastFullscreenState_ = false;
  std::vector<platform::desktop::Workspace::ObserverToken> workspaceObservers_;
  std::optional<Context> currentContext_;
  bool isBootstrapped_ = false;
  PTTState pttState_ = PTTState::inactive;

  // Whether the output device may still be muted at the bridge's request: set when mute() was
  // asked for, cleared by unmute(). The next stop or cancel, and termination, restore it
  // whatever the muting switch says by then.
  bool mayHaveMuted_ = false;

  // The delegate's background jobs, cancelled and joined at termination and destruction. Jobs
  // use `this` and the components directly: they never outlive the delegate.
  platform::JobGroup dictationJobs_;
  platform::JobGroup modelJobs_;
};

}  // namespace tovin
