#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/Runtime/Error.hpp"
#include "TovinMacOSBridge/Messages/MessageType.hpp"
#include "TovinMacOSBridge/Messages/Payloads.hpp"

namespace tovin {

// What a message carries: the record its type names, or a plain string (paste, copy, error,
// log). KeysPayload serves both push_to_talk_cancel and push_to_talk_lock.
using Payload = std::variant<std::string, HeartbeatPayload, BootstrapPayload, BridgeConfig, StateSyncPayload,
                             IsRecordingShortcutPayload, StartAudioRecordingPayload, SwitchAudioDevicePayload,
                             DeleteOfflineModelPayload, OfflineAudioChunkPayload, DownloadOfflineModelPayload,
                             PTTStartPayload, StopPTTPayload, KeysPayload, Context, SubmitCorrectionPayload,
                             KeyDownPayload, BootstrapAckPayload, HeartbeatAckPayload, PasteAckPayload,
                             AudioChunkPayload, AudioErrorPayload, AudioDeviceChangedPayload,
                             NativeAudioDevicesPayload, AudioDeviceConfirmedPayload, FullscreenStatusPayload,
                             OfflineTranscriptPayload, OfflineModelStatusPayload, DownloadedModelsPayload>;

// The wire envelope: one per frame.
struct Message {
  Message() = default;
  Message(MessageType type, std::optional<std::string> id = std::nullopt, std::optional<Payload> payload = std::nullopt)
      : type(type), id(std::move(id)), payload(std::move(payload)) {}

  MessageType type = MessageType::heartbeat;
  std::optional<std::string> id{};     // request id; only the four queries and their answers carry one
  std::optional<Payload> payload{};    // present exactly for the types that carry one

  // The payload as the record (or string) `T`; nullptr when absent or of another kind.
  template <typename T>
  const T* payloadAs() const {
    return payload ? std::get_if<T>(&*payload) : nullptr;
  }

  bool operator==(const Message&) const = default;
};

// A message that cannot be decoded or encoded.
enum class MessageCodingErrorCase {
  notDecodable,     // the text is not a message of the wire vocabulary
  nonFiniteNumber,  // a number field holds NaN or an infinity, which JSON cannot carry
  invalidText,      // a string field is not valid UTF-8
  payloadMismatch,  // the payload is not the kind the message type carries
};

class MessageCodingError : public platform::CaseError<MessageCodingErrorCase> {
 public:
  MessageCodingError(MessageCodingErrorCase kind, const std::string& detail);
};

// What `type` carries: nothing, a plain string, or a record.
enum class PayloadKind { none, string, record };
PayloadKind payloadKind(MessageType type);

// Compact JSON: "type", then "id" and "payload" only when present; optional fields left out
// when absent. Malformed UTF-8 in any string is replaced by U+FFFD (as platform::text::
// toValidUtf8 does). Throws MessageCodingError; a failed message is never half written.
std::string encodeMessage(const Message& message);

// The whole message or MessageCodingError(notDecodable) saying what is wrong: a JSON object,
// an exact wire name in "type", "id" a string or null, and for types with a payload a
// "payload" of the right kind whose required fields are all present with the right JSON type.
// Unknown keys are ignored; optional fields may be missing or null. A text whose arrays and
// objects nest deeper than maxMessageNesting is refused before it is parsed.
Message decodeMessage(std::string_view text);

// The deepest nesting of arrays and objects a received message may have; the deepest message
// of the wire vocabulary nests four levels.
inline constexpr std::size_t maxMessageNesting = 64;

}  // namespace tovin
