#pragma once

// The payload records of the wire messages. Plain values: required fields first as declared,
// optional fields absent unless set; JSON keys are the field names exactly (see
// MessageCoding.cpp). Integer fields are 64-bit like the main application's; number fields
// are doubles and must be finite to be sent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TovinMacOSBridge/Messages/MessageType.hpp"

namespace tovin {

// ---- Sent by the main application ----

struct HeartbeatPayload {
  std::string timestamp{};  // the main application's time stamp, as text; unused here
  std::string sessionId{};
  bool operator==(const HeartbeatPayload&) const = default;
};

struct BridgeConfig {
  bool deepContext = false;
  std::vector<std::string> shortcuts{};      // push-to-talk (hold) shortcut strings
  std::vector<std::string> lockShortcuts{};
  std::string pasteLastShortcut{};
  std::string cancelShortcut{};
  bool correctionsEnabled = false;
  bool avoidClipboardHistory = false;
  bool muteBackgroundAudio = false;
  bool fileTaggingEnabled = false;
  bool offlineModeEnabled = false;
  std::optional<std::string> transcriptionModel{};  // offline model name
  bool operator==(const BridgeConfig&) const = default;
};

struct BootstrapPayload {
  std::string timestamp{};
  std::string sessionId{};
  std::string version{};
  BridgeConfig config{};
  bool operator==(const BootstrapPayload&) const = default;
};

struct StateSyncPayload {
  PTTState pttState = PTTState::inactive;
  bool operator==(const StateSyncPayload&) const = default;
};

struct IsRecordingShortcutPayload {
  bool isRecording = false;
  bool operator==(const IsRecordingShortcutPayload&) const = default;
};

struct StartAudioRecordingPayload {
  std::optional<std::string> deviceId{};  // absent: the recorder's own choice
  bool operator==(const StartAudioRecordingPayload&) const = default;
};

struct SwitchAudioDevicePayload {
  std::string deviceId{};
  bool operator==(const SwitchAudioDevicePayload&) const = default;
};

struct DeleteOfflineModelPayload {
  std::string model{};
  bool operator==(const DeleteOfflineModelPayload&) const = default;
};

struct OfflineAudioChunkPayload {
  std::string audioDataBase64;
  bool operator==(const OfflineAudioChunkPayload&) const = default;
};

struct DownloadOfflineModelPayload {
  std::string model{};
  std::string version{};
  std::map<std::string, std::string> files{};  // file name inside the model folder -> URL
  bool operator==(const DownloadOfflineModelPayload&) const = default;
};

// ---- Sent by the bridge ----

struct Context {
  std::string activeApplication{};  // for a web browser: name, ": " and the page's host
  std::optional<std::string> activeApplicationBundleId{};
  std::string textFieldContent{};
  std::int64_t selectionStart = 0;
  std::int64_t selectionEnd = 0;
  bool canPaste = true;
  std::optional<std::vector<std::string>> axTexts{};  // carries the open editor file names
  std::optional<std::vector<std::string>> fileNames{};
  std::optional<std::vector<std::string>> slackUsers{};  // chat user names
  std::optional<std::string> deepContext{};
  std::optional<std::string> focusedElementDescription{};
  bool operator==(const Context&) const = default;
};

struct PTTStartPayload {
  std::optional<Context> context{};  // always left out by the bridge; follows in context_update
  double timestamp = 0;            // milliseconds since 1970, with a fraction
  std::optional<std::vector<std::string>> activeKeys{};
  bool operator==(const PTTStartPayload&) const = default;
};

struct StopPTTPayload {
  bool hardStop = false;
  std::optional<std::vector<std::string>> activeKeys{};
  bool operator==(const StopPTTPayload&) const = default;
};

struct KeysPayload {
  std::optional<std::vector<std::string>> activeKeys{};
  bool operator==(const KeysPayload&) const = default;
};

struct SubmitCorrectionPayload {
  std::string correctedText{};
  bool operator==(const SubmitCorrectionPayload&) const = default;
};

struct KeyDownPayload {
  std::string key{};
  double timestamp = 0;  // milliseconds since 1970
  bool operator==(const KeyDownPayload&) const = default;
};

struct BootstrapAckPayload {
  double timestamp = 0;  // seconds since 1970, with a fraction
  std::string sessionId{};
  std::string version{};
  bool operator==(const BootstrapAckPayload&) const = default;
};

struct HeartbeatAckPayload {
  double timestamp = 0;  // seconds since 1970
  std::string sessionId{};
  bool operator==(const HeartbeatAckPayload&) const = default;
};

struct PasteAckPayload {
  bool success = false;
  double timestamp = 0;  // seconds since 1970
  bool operator==(const PasteAckPayload&) const = default;
};

struct AudioChunkPayload {
  std::string audioDataBase64;  // little-endian float32 samples, standard Base64 with padding
  std::int64_t sampleRate = 16000;
  std::int64_t channels = 1;
  std::optional<double> chunkDurationMs{};
  bool operator==(const AudioChunkPayload&) const = default;
};

struct AudioErrorPayload {
  std::string error{};
  bool isFatal = false;
  bool operator==(const AudioErrorPayload&) const = default;
};

struct AudioDeviceChangedPayload {
  std::optional<std::string> deviceId{};
  bool operator==(const AudioDeviceChangedPayload&) const = default;
};

struct AudioDeviceInfo {
  std::string uid{};
  std::string name{};
  bool isDefault = false;
  std::string transportType{};
  bool operator==(const AudioDeviceInfo&) const = default;
};

struct NativeAudioDevicesPayload {
  std::vector<AudioDeviceInfo> devices{};
  bool operator==(const NativeAudioDevicesPayload&) const = default;
};

struct AudioDeviceConfirmedPayload {
  std::string deviceId{};
  std::string name{};
  bool operator==(const AudioDeviceConfirmedPayload&) const = default;
};

struct FullscreenStatusPayload {
  bool isFullscreen = false;
  bool operator==(const FullscreenStatusPayload&) const = default;
};

struct OfflineTranscriptPayload {
  std::string text{};
  double durationMs = 0;  // how long the transcription took
  bool operator==(const OfflineTranscriptPayload&) const = default;
};

struct OfflineModelStatusPayload {
  std::string status{};  // "idle", "downloading", "ready" or "error"
  double progress = 0;  // download fraction, 0 to 1
  std::optional<std::string> error{};
  bool operator==(const OfflineModelStatusPayload&) const = default;
};

struct DownloadedModelsPayload {
  std::map<std::string, bool> models{};  // model name -> its files are on disk
  bool operator==(const DownloadedModelsPayload&) const = default;
};

}  // namespace tovin
