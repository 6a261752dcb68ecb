/*
 * Converts message types and push-to-talk states to their wire texts and back, using one constant
 * table per enum. Going from enum to text uses the enum's number as an index, while going from
 * text to enum scans the same table, so both directions share one set of spellings. The tables are
 * constant, so conversions change no shared state and need no setup call.
 */
#include "TovinMacOSBridge/Messages/MessageType.hpp"

#include <utility>

namespace tovin {
namespace {

// Row position matters: a new case needs its row at the same place as in the enum, and
// messageTypeCount has to grow with it.
constexpr std::array<std::pair<MessageType, std::string_view>, messageTypeCount> wireNames{{
    {MessageType::heartbeat, "heartbeat"},
    {MessageType::bootstrap, "bootstrap"},
    {MessageType::paste, "paste"},
    {MessageType::copy, "copy"},
    {MessageType::pttStartRequest, "push_to_talk_start_request"},
    {MessageType::pttStopRequest, "push_to_talk_stop_request"},
    {MessageType::pttCancelRequest, "push_to_talk_cancel_request"},
    {MessageType::pttLockRequest, "push_to_talk_lock_request"},
    {MessageType::configurationChange, "bridge_config_change"},
    {MessageType::stateSync, "state_sync"},
    {MessageType::isRecordingShortcut, "is_recording_shortcut"},
    {MessageType::muteBackgroundAudio, "mute_background_audio"},
    {MessageType::unmuteBackgroundAudio, "unmute_background_audio"},
    {MessageType::startAudioRecording, "start_audio_recording"},
    {MessageType::stopAudioRecording, "stop_audio_recording"},
    {MessageType::switchAudioDevice, "switch_audio_device"},
    {MessageType::getNativeAudioDevices, "get_native_audio_devices"},
    {MessageType::deleteOfflineModel, "delete_offline_model"},
    {MessageType::getOfflineModelStatus, "get_offline_model_status"},
    {MessageType::getDownloadedModels, "get_downloaded_models"},
    {MessageType::sendOfflineAudioChunk, "send_offline_audio_chunk"},
    {MessageType::downloadOfflineModel, "download_offline_model"},
    {MessageType::pttStart, "push_to_talk_start"},
    {MessageType::pttStop, "push_to_talk_stop"},
    {MessageType::pttCancel, "push_to_talk_cancel"},
    {MessageType::pttLock, "push_to_talk_lock"},
    {MessageType::contextUpdate, "context_update"},
    {MessageType::submitCorrection, "submit_correction"},
    {MessageType::pasteLastTranscript, "paste_last_transcript"},
    {MessageType::keyDown, "key_down"},
    {MessageType::error, "error"},
    {MessageType::log, "log"},
    {MessageType::bootstrapAck, "bootstrap_ack"},
    {MessageType::heartbeatAck, "heartbeat_ack"},
    {MessageType::pasteAck, "paste_ack"},
    {MessageType::audioChunk, "audio_chunk"},
    {MessageType::audioError, "audio_error"},
    {MessageType::audioDeviceChanged, "audio_device_changed"},
    {MessageType::nativeAudioDevices, "native_audio_devices"},
    {MessageType::audioDeviceConfirmed, "audio_device_confirmed"},
    {MessageType::longTypingDetected, "long_typing_detected"},
    {MessageType::fullscreenStatus, "fullscreen_status"},
    {MessageType::offlineTranscript, "offline_transcript"},
    {MessageType::offlineModelStatus, "offline_model_status"},
    {MessageType::downloadedModels, "downloaded_models"},
}};

// Compares each row's enum number with its index. A forgotten row also fails: the array's last
// element would then be value-initialized to heartbeat, which is 0 and not 44.
constexpr bool tableFollowsDeclarationOrder() {
  for (std::size_t i = 0; i < wireNames.size(); ++i) {
    if (static_cast<std::size_t>(wireNames[i].first) != i) return false;
  }
  return true;
}
// Stops the build on a misplaced row, which would otherwise make rawValue return another message's
// name.
static_assert(tableFollowsDeclarationOrder(), "wire-name table must list MessageType cases in order");

// Rows must follow PTTState order too, and the assertion above does not cover them: active is 2,
// so it reads the third row.
constexpr std::array<std::pair<PTTState, std::string_view>, 4> stateNames{{
    {PTTState::inactive, "inactive"},
    {PTTState::finalizing, "finalizing"},
    {PTTState::active, "active"},
    {PTTState::locked, "locked"},
}};

// Linear scan with exact comparison: "paste" gives MessageType::paste, while "Paste" or an empty
// text matches no row and gives nullopt.
template <typename Enum, std::size_t N>
std::optional<Enum> lookUp(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view name) {
  for (const auto& [value, text] : table) {
    if (text == name) return value;
  }
  return std::nullopt;
}

}  // namespace

const std::array<MessageType, messageTypeCount>& allMessageTypes() {
  // Built once, on the first call; initialization of a local static is thread-safe, and the
  // returned reference stays valid afterwards.
  static const auto all = [] {
    std::array<MessageType, messageTypeCount> types{};
    for (std::size_t i = 0; i < messageTypeCount; ++i) types[i] = wireNames[i].first;
    return types;
  }();
  return all;
}

// The index is unchecked, so `type` must be a declared case. The view refers to a string literal
// and never dangles.
std::string_view rawValue(MessageType type) { return wireNames[static_cast<std::size_t>(type)].second; }

std::optional<MessageType> messageTypeFromRawValue(std::string_view wireName) { return lookUp(wireNames, wireName); }

// Same precondition as for message types: a number outside 0 to 3 would read past the table.
std::string_view rawValue(PTTState state) { return stateNames[static_cast<std::size_t>(state)].second; }

std::optional<PTTState> pttStateFromRawValue(std::string_view name) { return lookUp(stateNames, name); }

}  // namespace tovin
