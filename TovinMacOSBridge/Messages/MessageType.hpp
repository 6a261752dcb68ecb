#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tovin {

// The kinds of wire message; the raw value is the snake_case wire name. Inbound cases (the
// main application sends them) come first, outbound ones (the bridge sends them) after.
enum class MessageType {
  // To the bridge.
  heartbeat,
  bootstrap,
  paste,
  copy,
  pttStartRequest,
  pttStopRequest,
  pttCancelRequest,
  pttLockRequest,
  configurationChange,
  stateSync,
  isRecordingShortcut,
  muteBackgroundAudio,
  unmuteBackgroundAudio,
  startAudioRecording,
  stopAudioRecording,
  switchAudioDevice,
  getNativeAudioDevices,
  deleteOfflineModel,
  getOfflineModelStatus,
  getDownloadedModels,
  sendOfflineAudioChunk,
  downloadOfflineModel,
  // To the main application.
  pttStart,
  pttStop,
  pttCancel,
  pttLock,
  contextUpdate,
  submitCorrection,
  pasteLastTranscript,
  keyDown,
  error,
  log,
  bootstrapAck,
  heartbeatAck,
  pasteAck,
  audioChunk,
  audioError,
  audioDeviceChanged,
  nativeAudioDevices,
  audioDeviceConfirmed,
  longTypingDetected,
  fullscreenStatus,
  offlineTranscript,
  offlineModelStatus,
  downloadedModels,
};

inline constexpr std::size_t messageTypeCount = 45;

// Every case, in declaration order.
const std::array<MessageType, messageTypeCount>& allMessageTypes();

std::string_view rawValue(MessageType type);
// Exact, case-sensitive match of a wire name; nothing for any other text.
std::optional<MessageType> messageTypeFromRawValue(std::string_view wireName);

// The push-to-talk state of the application delegate; travels in `state_sync`.
enum class PTTState { inactive, finalizing, active, locked };

std::string_view rawValue(PTTState state);
std::optional<PTTState> pttStateFromRawValue(std::string_view name);

}  // namespace tovin
