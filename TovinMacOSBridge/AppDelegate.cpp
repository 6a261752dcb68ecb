/*
 * Ties the keyboard, recorder, context gatherer and text insertion to a message broker: local
 * events go out as messages, and incoming messages drive the components. Creation builds the
 * components and then wires their callbacks, which needs an object already owned by a shared
 * pointer; launching starts the broker, subscribes, and only then announces readiness.
 * Push-to-talk state, configuration and the current context tie the handlers together. Work
 * finishing on other threads is posted back to the loop before it touches the state or context,
 * mostly through weak pointers, so a late callback finds nothing once the delegate is gone.
 * Termination undoes the wiring, background jobs first.
 */
#include "TovinMacOSBridge/AppDelegate.hpp"

#include <csignal>
#include <ostream>

#include "Platform/Text/Graphemes.hpp"
#include "TovinMacOSBridge/Audio/IOfflineASRManager.hpp"
#include "TovinMacOSBridge/Audio/InputDeviceDiscovery.hpp"
#include "TovinMacOSBridge/Audio/ModelFileRequest.hpp"
#include "TovinMacOSBridge/Audio/RecorderError.hpp"
#include "TovinMacOSBridge/StandardOutput.hpp"
#include "TovinMacOSBridge/EscapedForLog.hpp"

namespace tovin {

namespace {

using platform::desktop::AXElement;
using platform::desktop::AXValue;
namespace ax = platform::desktop::ax;

constexpr const char* kNotBootstrapped = "System bridge not bootstrapped or broker not initialized";

const char* boolText(bool value) { return value ? "true" : "false"; }

// Wraps the keys of a keyboard event, so even an empty list counts as present. Requests that
// arrive as messages pass no list at all, which keeps the two origins distinguishable.
std::optional<std::vector<std::string>> keysOf(const std::vector<std::string>& keys) { return keys; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

std::shared_ptr<AppDelegate> AppDelegate::create(platform::MainLoop& loop, platform::desktop::Desktop& desktop,
                                                 AppComponents components, Options options) {
  // Wiring is kept out of the constructor because weak_from_this gives an empty pointer until a
  // shared pointer owns the object; callbacks registered earlier would never reach the delegate.
  std::shared_ptr<AppDelegate> delegate(new AppDelegate(loop, desktop, std::move(components), std::move(options)));
  delegate->setup();
  delegate->setupSignalHandlers();
  return delegate;
}

// The parameters are moved from early on, so the later initialisers read the members instead. That
// works only while options_ and components_ are declared ahead of the members built from them.
AppDelegate::AppDelegate(platform::MainLoop& loop, platform::desktop::Desktop& desktop, AppComponents components,
                         Options options)
    : loop_(loop),
      desktop_(desktop),
      options_(std::move(options)),
      components_(std::move(components)),
      logger_(TovinLogger::shared()),
      offlineASRManager_(components_.offlineASRManager),
      dictationHandOver_(offlineASRManager_),
      dictationJobs_(*options_.dictationExecutor),
      modelJobs_(*options_.modelExecutor) {
  logger_.info("MacOS Bridge Starting...");
  keyboardManager_ = components_.keyboardManager();
  contextGatherer_ = components_.contextGatherer();
  auto transport = components_.transport();
  audioManager_ = components_.audioManager();
  messageBroker_ = std::make_unique<MessageBroker>(std::move(transport), loop_);
  // The applier's builder takes the gatherer, so the gatherer must have been built by now.
  changeApplier_ = components_.changeApplier(contextGatherer_);
}

// Whatever path ends the delegate (termination or not), its jobs end first: they use its
// components, and `this`.
AppDelegate::~AppDelegate() { cancelBackgroundJobs(); }

// Blocks until both job groups have ended. Termination and the destructor both come here, so one
// delegate may run this twice and the second pass must find nothing left to do.
void AppDelegate::cancelBackgroundJobs() {
  dictationJobs_.cancelAndWait();
  modelJobs_.cancelAndWait();
  // A paste waiting on the loop may keep the delegate, and with it the gatherer, until the loop
  // itself goes; the gatherings report to the loop, so they end now.
  contextGatherer_->cancelGatherings();
}

void AppDelegate::setup() {
  keyboardManager_->setDelegate(weak_from_this());
  setupAudioRecorder();
  setupLongTypingDetector();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  contextGatherer_->setOnContextUpdate([weak](const Context& context) {
    if (auto self = weak.lock()) self->handleContextUpdate(context);
  });
}

void AppDelegate::setupAudioRecorder() { audioRecorder_ = components_.audioRecorder(); }

// The keyboard manager receives a plain pointer while the delegate keeps ownership. Replacing the
// detector later means giving the manager the new pointer as well.
void AppDelegate::setupLongTypingDetector() {
  longTypingDetector_ = std::make_unique<LongTypingDetector>(loop_.clock());
  longTypingDetector_->delegate = weak_from_this();
  keyboardManager_->setLongTypingDetector(longTypingDetector_.get());
}

void AppDelegate::setupSignalHandlers() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  loop_.post([weak] {
    auto self = weak.lock();
    if (!self) return;
    // One handler serves both signals. It holds only a weak pointer, because the signal sets that
    // store it belong to the delegate and a strong one would keep the delegate alive forever.
    auto handler = [weak](int signal) {
      if (auto alive = weak.lock()) alive->handleSignal(signal);
    };
    self->sigtermSource_ = std::make_unique<platform::SignalSet>(self->loop_, std::initializer_list<int>{SIGTERM}, handler);
    self->sigintSource_ = std::make_unique<platform::SignalSet>(self->loop_, std::initializer_list<int>{SIGINT}, handler);
  });
}

// Only SIGTERM and SIGINT are registered, so whatever is not the first is named as the second.
// Without a terminateApplication option the signal is logged and nothing else happens.
void AppDelegate::handleSignal(int signal) {
  const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
  logger_.info("Received signal: " + name + ". Initiating graceful shutdown.");
  if (options_.terminateApplication) options_.terminateApplication();
}

// ---------------------------------------------------------------------------------------------
// Launch and termination

void AppDelegate::applicationDidFinishLaunching() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  loop_.post([weak] {
    if (auto self = weak.lock()) self->launch();
  });
}

// Runs in a later turn of the loop. If the broker cannot start, nothing is subscribed and no ready
// line is written, and startPTT keeps refusing because isBrokerInitialized_ stays false.
void AppDelegate::launch() {
  try {
    messageBroker_->initialize();
  } catch (const std::exception& error) {
    logger_.error("Failed to initialize message broker:", error);
    return;
  }
  isBrokerInitialized_ = true;
  subscribeToMessages();
  setupFullscreenMonitoring();
  // Written after the message handler and the workspace observers are in place, so a reader that
  // reacts to this line at once finds the bridge listening.
  if (options_.output) StandardOutput::writeLine(*options_.output, "<||READY||>");
  logger_.info("Ready message sent.");
  // Without the flush the ready line could sit in the stream's buffer while its reader waits for
  // it.
  if (options_.output) StandardOutput::flush(*options_.output);
}

void AppDelegate::subscribeToMessages() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  messageBroker_->setMessageHandler([weak](const Message& message) {
    if (auto self = weak.lock()) self->handleMessage(message);
  });
}

// Both notifications are delivered on the loop, and the returned tokens are kept because
// termination needs them to remove the observers. Nothing is checked here, so the first status
// waits for the first notification.
void AppDelegate::setupFullscreenMonitoring() {
  using platform::desktop::WorkspaceNotification;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto observer = [weak](const platform::desktop::WorkspaceEvent&) {
    if (auto self = weak.lock()) self->checkAndSendFullscreenStatus();
  };
  auto& workspace = desktop_.workspace();
  workspaceObservers_ = {workspace.addObserver(WorkspaceNotification::activeSpaceDidChange, loop_, observer),
                         workspace.addObserver(WorkspaceNotification::didActivateApplication, loop_, observer)};
}

void AppDelegate::checkAndSendFullscreenStatus() {
  if (!isBrokerInitialized_) return;
  const bool isFullscreen = getIsFullscreen();
  // Only changes are reported: two application switches in a row that both read full screen
  // produce at most one message.
  if (isFullscreen == lastFullscreenState_) return;
  lastFullscreenState_ = isFullscreen;
  send(MessageType::fullscreenStatus, FullscreenStatusPayload{isFullscreen});
}

// Asks the front application for its focused window and, if that read fails, takes the first
// window of its list. Having no application, no window or no readable attribute counts as not full
// screen.
bool AppDelegate::getIsFullscreen() {
  auto front = desktop_.workspace().frontmostApplication();
  if (!front) return false;
  auto& accessibility = desktop_.accessibility();
  const AXElement application = accessibility.applicationElement(front->processIdentifier);
  AXElement window;
  if (auto focused = accessibility.copyAttributeValue(application, ax::focusedWindow); focused.ok()) {
    // A successful read that holds no element leaves the window empty and ends in false below; the
    // window list is consulted only when the read itself fails.
    if (auto element = focused.value.get<AXElement>()) window = *element;
  } else {
    auto windows = accessibility.copyAttributeValue(application, ax::windows);
    const auto* list = windows.ok() ? windows.value.get<AXValue::List>() : nullptr;
    if (!list || list->empty()) return false;
    if (auto element = list->front().get<AXElement>()) window = *element;
  }
  if (!window) return false;
  auto fullScreen = accessibility.copyAttributeValue(window, ax::fullScreen);
  // The pointer looks into the result above, so it is valid only while that result exists.
  const bool* value = fullScreen.ok() ? fullScreen.value.get<bool>() : nullptr;
  return value && *value;
}

void AppDelegate::applicationWillTerminate() {
  // The jobs go first because they still send through the broker, which is disconnected next.
  cancelBackgroundJobs();
  messageBroker_->disconnect();
  keyboardManager_->removeMonitoring();
  for (auto token : workspaceObservers_) desktop_.workspace().removeObserver(token);
  // The output device must not stay muted after the bridge is gone: restore it, bounded so a
  // stuck audio queue cannot hold up the exit.
  if (mayHaveMuted_) {
    audioManager_->unmute();
    mayHaveMuted_ = false;
    if (!audioManager_->waitUntilIdle(options_.unmuteTimeout)) {
      logger_.error("Background audio may still be muted: restoring the output timed out at termination");
    }
  }
  // The recorder's queues call back into this delegate: end them (a callback in progress
  // finishes first) before the delegate can go away.
  audioRecorder_.reset();
  logger_.info("applicationWillTerminate complete.");
}

// ---------------------------------------------------------------------------------------------
// Sending

void AppDelegate::send(MessageType type, std::optional<Payload> payload, const std::optional<std::string>& id) {
  // The correction job calls this from its executor and the recorder callbacks call it too, so it
  // must not touch state that belongs to the loop.
  try {
    messageBroker_->sendMessage(Message{type, id, std::move(payload)});
  } catch (...) {
    // A message that cannot be sent is dropped.
  }
}

double AppDelegate::nowSeconds() const { return loop_.clock().secondsSince1970(); }

// ---------------------------------------------------------------------------------------------
// Push-to-talk

void AppDelegate::setPttState(PTTState state) {
  // A repeated state writes nothing, so the output carries one line per change, even when a state
  // sync echoes the state already held.
  if (state == pttState_) return;
  pttState_ = state;
  if (options_.output) StandardOutput::writeLine(*options_.output, rawValue(state));
}

void AppDelegate::startPTT(const Keys& activeKeys) {
  // Taken before the other work so that it marks the request itself. This one is in milliseconds,
  // while the acknowledgements carry seconds: 1.5 seconds is sent here as 1500.
  const double timestampMs = nowSeconds() * 1000.0;
  // A refused start leaves the state untouched and answers with an error message only.
  if (!isBootstrapped_ || !isBrokerInitialized_) {
    send(MessageType::error, std::string(kNotBootstrapped));
    return;
  }
  if (longTypingDetector_) longTypingDetector_->reset();
  setPttState(PTTState::active);
  send(MessageType::pttStart, PTTStartPayload{std::nullopt, timestampMs, activeKeys});
  // The context follows in its own message, so the start is announced without waiting for the
  // gathering.
  sendContext();
}

void AppDelegate::sendContext() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Completes on the gathering's worker (or at once when already done).
  contextGatherer_->getContext(true, true).onCompletion([weak](const Context& context) {
    auto owner = weak.lock();
    if (!owner) return;
    // The state and the stored context are main-loop state.
    owner->loop_.post([weak, context] {
      auto self = weak.lock();
      if (!self) return;
      self->currentContext_ = context;
      // The state is tested when the result arrives, not when the gathering began. If the
      // dictation was stopped or cancelled meanwhile, no update is sent.
      if (self->pttState_ == PTTState::active || self->pttState_ == PTTState::locked) {
        self->send(MessageType::contextUpdate, context);
      }
    });
  });
}

// Takes updates the gatherer pushes on its own account. Unlike sendContext, it forwards them
// whatever the push-to-talk state is.
void AppDelegate::handleContextUpdate(const Context& context) {
  currentContext_ = context;
  send(MessageType::contextUpdate, context);
}

// Does not touch the recorder, which is stopped by a message of its own. A hard stop goes straight
// to inactive; a soft one stays in finalizing until a state sync or a further push-to-talk request
// moves it on.
void AppDelegate::stopPTT(bool hard, const Keys& activeKeys) {
  handleUnmute();
  keyboardManager_->cancelScheduledStop();
  send(MessageType::pttStop, StopPTTPayload{hard, activeKeys});
  setPttState(hard ? PTTState::inactive : PTTState::finalizing);
  currentContext_.reset();
}

// Unlike a stop, this ends the recording itself and clears the offline manager's buffer, so no
// stopAudioRecording message is needed to end the capture.
void AppDelegate::cancelPTT(const Keys& activeKeys) {
  send(MessageType::pttCancel, KeysPayload{activeKeys});
  setPttState(PTTState::inactive);
  if (audioRecorder_) audioRecorder_->cancelRecording();
  offlineASRManager_->clearBuffer();
  handleUnmute();
  currentContext_.reset();
}

// A locked dictation counts as running: muting and context updates treat it just like an active
// one.
void AppDelegate::lockPTT(const Keys& activeKeys) {
  send(MessageType::pttLock, KeysPayload{activeKeys});
  setPttState(PTTState::locked);
}

void AppDelegate::handleMute() {
  // Before the first configuration arrives, muting counts as switched off.
  if (!config_ || !config_->muteBackgroundAudio) return;
  // The request may arrive after the dictation has ended. Muting then would leave the output
  // silent, with no stop still to come that would restore it.
  if (pttState_ == PTTState::active || pttState_ == PTTState::locked) {
    mayHaveMuted_ = true;
    audioManager_->mute();
  } else {
    logger_.info("Skipping mute - not active");
  }
}

// With the switch on, and also when the bridge may have muted while it was on: the main
// application may switch muting off during a dictation, and the output must not stay muted.
void AppDelegate::handleUnmute() {
  const bool switchedOn = config_ && config_->muteBackgroundAudio;
  if (!switchedOn && !mayHaveMuted_) return;
  // Cleared so that, with the switch off, a further stop or cancel does not unmute again. With the
  // switch on, unmute is called whether or not anything was muted.
  mayHaveMuted_ = false;
  audioManager_->unmute();
}

void AppDelegate::handleCorrection() {
  // The delegate's own job: it cancels and joins it before it goes.
  dictationJobs_.submit([this](std::stop_token stop) {
    const SelectedTextContext selected = components_.selectedTextReader->getSelectedText(stop);
    // A cancelled read may have ended early, so its text is not submitted.
    if (!stop.stop_requested()) send(MessageType::submitCorrection, SubmitCorrectionPayload{selected.text});
  });
}

void AppDelegate::keyboardManagerDidRequestStart(const std::vector<std::string>& activeKeys) { startPTT(keysOf(activeKeys)); }

void AppDelegate::keyboardManagerDidRequestStop(bool hard, const std::vector<std::string>& activeKeys) {
  stopPTT(hard, keysOf(activeKeys));
}

void AppDelegate::keyboardManagerDidRequestCancel(const std::vector<std::string>& activeKeys) {
  cancelPTT(keysOf(activeKeys));
}

void AppDelegate::keyboardManagerDidRequestLock(const std::vector<std::string>& activeKeys) { lockPTT(keysOf(activeKeys)); }

void AppDelegate::keyboardManagerDidRequestCorrection() { handleCorrection(); }

void AppDelegate::keyboardManagerDidFail(const std::string& error) {
  // Nothing in the keyboard manager's event path fails; a component that cannot monitor the
  // keyboard at all says so here, and the main application hears it.
  logger_.error("Keyboard manager failed:", error);
  send(MessageType::error, error);
}

void AppDelegate::keyboardManagerDidRequestPasteLast() { send(MessageType::pasteLastTranscript); }

void AppDelegate::keyboardManagerDidDetectKeyDown(const std::string& key, double timestamp) {
  send(MessageType::keyDown, KeyDownPayload{key, timestamp});
}

void AppDelegate::longTypingDetectorDidDetectLongTyping() { send(MessageType::longTypingDetected); }

// ---------------------------------------------------------------------------------------------
// Incoming messages

void AppDelegate::handleMessage(const Message& message) {
  // Each case returns, so only types without a case reach the log at the end. A payload of the
  // wrong kind is ignored silently, except for the start of a recording, which then goes ahead
  // without a chosen device.
  switch (message.type) {
    case MessageType::heartbeat:
      if (auto payload = message.payloadAs<HeartbeatPayload>()) handleHeartbeat(*payload);
      return;
    case MessageType::bootstrap:
      if (auto payload = message.payloadAs<BootstrapPayload>()) handleBootstrap(*payload);
      return;
    case MessageType::paste:
      if (auto text = message.payloadAs<std::string>()) handlePaste(*text);
      return;
    case MessageType::copy:
      if (auto text = message.payloadAs<std::string>()) handleCopy(*text);
      return;
    case MessageType::pttStartRequest: startPTT(std::nullopt); return;
    case MessageType::pttStopRequest: stopPTT(false, std::nullopt); return;
    case MessageType::pttCancelRequest: cancelPTT(std::nullopt); return;
    case MessageType::pttLockRequest: lockPTT(std::nullopt); return;
    case MessageType::configurationChange:
      if (auto config = message.payloadAs<BridgeConfig>()) handleConfigurationChange(*config);
      return;
    case MessageType::stateSync:
      if (auto payload = message.payloadAs<StateSyncPayload>()) handleStateSync(*payload);
      return;
    case MessageType::isRecordingShortcut:
      if (auto payload = message.payloadAs<IsRecordingShortcutPayload>()) {
        keyboardManager_->setIsRecordingShortcut(payload->isRecording);
      }
      return;
    case MessageType::muteBackgroundAudio: handleMute(); return;
    case MessageType::unmuteBackgroundAudio: handleUnmute(); return;
    case MessageType::startAudioRecording:
      handleStartAudioRecording(message.payloadAs<StartAudioRecordingPayload>());
      return;
    case MessageType::stopAudioRecording: handleStopAudioRecording(); return;
    case MessageType::switchAudioDevice:
      if (auto payload = message.payloadAs<SwitchAudioDevicePayload>(); payload && audioRecorder_) {
        audioRecorder_->switchDevice(payload->deviceId);
      }
      return;
    // This and the model queries pass on the request's id, so the reply can be matched to its
    // question.
    case MessageType::getNativeAudioDevices: handleGetNativeAudioDevices(message.id); return;
    case MessageType::deleteOfflineModel:
      if (auto payload = message.payloadAs<DeleteOfflineModelPayload>()) handleDeleteOfflineModel(payload->model, message.id);
      return;
    case MessageType::getOfflineModelStatus: handleGetOfflineModelStatus(message.id); return;
    case MessageType::getDownloadedModels: handleGetDownloadedModels(message.id); return;
    case MessageType::sendOfflineAudioChunk:
      if (auto payload = message.payloadAs<OfflineAudioChunkPayload>()) handleOfflineAudioChunk(*payload);
      return;
    case MessageType::downloadOfflineModel:
      if (auto payload = message.payloadAs<DownloadOfflineModelPayload>()) handleDownloadOfflineModel(*payload);
      return;
    default: break;
  }
  // Encoding can throw, and a message that is merely unknown must not take the handler down; the
  // log then gets the type's name alone.
  std::string rendering;
  try {
    rendering = encodeMessage(message);
  } catch (const std::exception&) {
    rendering = std::string(rawValue(message.type));
  }
  logger_.error("Unhandled message: " + escapedForLog(rendering));
}

void AppDelegate::handleHeartbeat(const HeartbeatPayload& payload) {
  // macOS may disable an event tap whose callback responds too slowly, so the regular heartbeat
  // doubles as the moment to switch it on again.
  keyboardManager_->ensureTapEnabled();
  send(MessageType::heartbeatAck, HeartbeatAckPayload{nowSeconds(), payload.sessionId});
}

// The configuration is applied before the acknowledgement goes out, and startPTT refuses until the
// flag after it is set. A second bootstrap runs through the same steps again.
void AppDelegate::handleBootstrap(const BootstrapPayload& payload) {
  handleConfigurationChange(payload.config);
  send(MessageType::bootstrapAck, BootstrapAckPayload{nowSeconds(), payload.sessionId, "unset"});
  isBootstrapped_ = true;
  sendInitialOfflineModelStatus();
  // The configuration change above starts a task only for a model missing from disk. One that is
  // on disk but not ready gets its start here.
  if (offlineModeEnabled_ && !offlineASRManager_->isReady() && offlineASRManager_->currentModel() != kOstrelLite) {
    static const ModelTask bootstrapTask = {true, nullptr, nullptr, true, nullptr, "Failed to initialize offline ASR: "};
    startModelTask(bootstrapTask);
  }
}

void AppDelegate::handleConfigurationChange(const BridgeConfig& config) {
  logger_.info(std::string("📦 handleConfigurationChange: offlineModeEnabled=") + boolText(config.offlineModeEnabled) +
               ", transcriptionModel='" + escapedForLog(config.transcriptionModel.value_or("nil")) + "'");
  config_ = config;
  // Set before the checks below, which take no model name and so can only answer for the model the
  // manager currently has.
  offlineASRManager_->setTranscriptionModel(config.transcriptionModel);
  setOfflineModeEnabled(config.offlineModeEnabled);
  // A download starts only if offline mode is on, the files are missing and the manager is not
  // already serving; the kOstrelLite model is left out here just as at bootstrap.
  if (config.offlineModeEnabled && !offlineASRManager_->isModelDownloadedOnDisk() && !offlineASRManager_->isReady() &&
      config.transcriptionModel.value_or("") != kOstrelLite) {
    static const ModelTask modelChangeTask = {false, nullptr, "Offline model changed - downloading new model...", true,
                                              "Offline ASR model ready after model change",
                                              "Failed to download offline ASR model: "};
    startModelTask(modelChangeTask);
  }
  keyboardManager_->setupMonitoring(config);
  std::shared_ptr<IClipboard> clipboard = components_.clipboard;
  const bool avoidHistory = config.avoidClipboardHistory;
  // Applied in a later turn of the loop. The lambda owns a share of the clipboard and its own copy
  // of the flag, so it does not depend on the delegate.
  loop_.post([clipboard, avoidHistory] { clipboard->setAvoidHistory(avoidHistory); });
}

void AppDelegate::handleStateSync(const StateSyncPayload& payload) { setPttState(payload.pttState); }

void AppDelegate::handlePaste(const std::string& text) {
  // Only the length is logged, counted in characters as a reader sees them: an e followed by a
  // combining accent counts as one.
  logger_.info("Received paste request. textLength=" + std::to_string(platform::text::graphemeCount(text)));
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The lambda captures nothing on purpose. Coroutine parameters are kept in the coroutine's
  // frame, whereas captures would vanish with this temporary closure while the insertion is still
  // suspended.
  platform::spawn(loop_, [](std::weak_ptr<AppDelegate> weak, std::string text) -> platform::Awaitable<void> {
    // The strong pointer is held until the insertion is over, so the delegate cannot be destroyed
    // halfway through a paste.
    if (auto self = weak.lock()) co_await self->handleInsert(std::move(text));
  }(weak, text));
}

platform::Awaitable<void> AppDelegate::handleInsert(std::string text) {
  auto front = desktop_.workspace().frontmostApplication();
  const std::string bundle = front && front->bundleIdentifier ? *front->bundleIdentifier : "unknown";
  // Measured before the text is moved into the applier.
  const std::string length = std::to_string(platform::text::graphemeCount(text));
  logger_.info("handleInsert start. textLength=" + length + ", frontmostBundle=" + escapedForLog(bundle));
  // Stays false when the insertion throws, so the acknowledgement at the end reports a failure
  // instead of going missing.
  bool success = false;
  try {
    success = co_await changeApplier_->insert(std::move(text));
  } catch (const std::exception& error) {
    logger_.error("Text insertion failed:", escapedForLog(error.what()));
  } catch (...) {
    // Whatever went wrong, the main application waits for its answer.
    logger_.error("Text insertion failed with an unknown error");
  }
  logger_.info(std::string("handleInsert finished. success=") + boolText(success));
  send(MessageType::pasteAck, PasteAckPayload{success, nowSeconds()});
}

// Hands its values over as coroutine parameters for the same reason as handlePaste. The coroutine
// shares the clipboard and not the delegate, and no acknowledgement is sent.
void AppDelegate::handleCopy(const std::string& text) {
  std::shared_ptr<IClipboard> clipboard = components_.clipboard;
  platform::spawn(loop_, [](std::shared_ptr<IClipboard> clipboard, std::string text) -> platform::Awaitable<void> {
    co_await clipboard->copy(std::move(text));
  }(clipboard, text));
}

// Clears the offline buffer first so that samples left from an earlier dictation cannot run into
// this one. Without a payload no device is named and the choice is left to the recorder.
void AppDelegate::handleStartAudioRecording(const StartAudioRecordingPayload* payload) {
  offlineASRManager_->clearBuffer();
  if (!audioRecorder_) return;
  audioRecorder_->startRecording(payload ? payload->deviceId : std::nullopt, weak_from_this());
}

void AppDelegate::handleStopAudioRecording() {
  if (!audioRecorder_) return;
  // With offline mode off there is nothing to transcribe locally, so no hand-over and no timer are
  // needed.
  if (!offlineModeEnabled_) {
    audioRecorder_->stopRecording();
    return;
  }
  // The dictation's samples are taken now. The recorder delivers its last partial chunk after
  // the stop; the transcription must include it, so it starts once the recorder says the chunk
  // is delivered (or, should the recorder never say so, after a bounded wait).
  auto dictation = dictationHandOver_.stop();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The timer and the recorder's callback race for the same dictation. Both call finish and give
  // up when it returns nothing, which is what keeps the dictation from being transcribed twice.
  // The handle is shared so that the callback can carry it to the loop.
  auto timer = std::make_shared<platform::TimerHandle>(loop_.after(options_.lastChunkTimeout, [weak, dictation] {
    auto self = weak.lock();
    if (!self) return;
    auto samples = self->dictationHandOver_.finish(dictation);
    if (!samples) return;
    self->logger_.warning("OfflineASR: the recorder did not confirm its last chunk; transcribing what arrived");
    self->performOfflineTranscription(std::move(*samples));
  }));
  // On the recorder's delegate queue, in order with its chunks.
  audioRecorder_->stopRecording([weak, dictation, timer] {
    auto self = weak.lock();
    if (!self) return;
    auto samples = self->dictationHandOver_.finish(dictation);
    if (!samples) return;
    // The transcription is started from the loop, not the recorder's queue. Should the timer fire
    // before it is cancelled here, its own finish call comes back empty, because the samples were
    // taken above.
    self->loop_.post([weak, timer, samples = std::move(*samples)]() mutable {
      timer->cancel();
      if (auto alive = weak.lock()) alive->performOfflineTranscription(std::move(samples));
    });
  });
}

void AppDelegate::handleGetNativeAudioDevices(const std::optional<std::string>& requestId) {
  auto devices = audioDeviceInfos(desktop_.audioCaptureDevices());
  std::string names;
  // Joined only for the log, as in "A, B"; the list itself is moved into the reply afterwards.
  for (const auto& device : devices) names += (names.empty() ? "" : ", ") + device.name;
  logger_.debug("Found " + std::to_string(devices.size()) + " audio devices. " + escapedForLog(names));
  send(MessageType::nativeAudioDevices, NativeAudioDevicesPayload{std::move(devices)}, requestId);
}

// ---------------------------------------------------------------------------------------------
// Recorder callbacks

void AppDelegate::audioRecorderDidReceiveAudioChunk(AudioRecorderProtocol&, const std::vector<std::uint8_t>& chunk,
                                                    double chunkDurationMs) {
  // Chunks arrive on the recorder's queue while handleStopAudioRecording works with the same
  // hand-over from the loop, so that object has to cope with both. The chunk is sent out in either
  // mode, as Base64 text: 3 bytes become 4 characters.
  if (offlineModeEnabled_) dictationHandOver_.appendRecordedChunk(chunk);
  send(MessageType::audioChunk, AudioChunkPayload{base64Encode(chunk), 16000, 1, chunkDurationMs});
}

void AppDelegate::audioRecorderDidStart(AudioRecorderProtocol&, const std::optional<std::string>& deviceId) {
  // With no device id the message carries an empty one, but the name is still resolved from the
  // device list.
  const std::string name = resolveDeviceName(desktop_.audioCaptureDevices(), deviceId);
  send(MessageType::audioDeviceConfirmed, AudioDeviceConfirmedPayload{deviceId.value_or(""), name});
}

void AppDelegate::audioRecorderDidEncounterError(AudioRecorderProtocol&, const std::exception& error) {
  logger_.error("AudioRecorder error: " + escapedForLog(error.what()));
  const auto* recorderError = dynamic_cast<const RecorderError*>(&error);
  // Only a RecorderError can say that it is not fatal; other exceptions are reported as fatal.
  send(MessageType::audioError, AudioErrorPayload{error.what(), recorderError ? recorderError->isFatal() : true});
}

void AppDelegate::audioRecorderDeviceDidChange(AudioRecorderProtocol&, const std::optional<std::string>& deviceId) {
  // Here a missing id is passed on as missing, unlike in the confirmation above.
  send(MessageType::audioDeviceChanged, AudioDeviceChangedPayload{deviceId});
}

}  // namespace tovin
