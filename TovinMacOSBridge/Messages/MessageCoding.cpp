// JSON coding of the wire messages: one schema table per payload record, and generic reading
// and writing of each field kind, so that every record follows the same rules.

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>

#include "Platform/Text/Unicode.hpp"
#include "TovinMacOSBridge/Messages/Message.hpp"
#include "TovinMacOSBridge/Messages/Utf8.hpp"

namespace tovin {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---- Where in the message a value sits, rendered only for error texts ----

struct Path {
  // Points at the caller's Path, usually on the stack, so a child must not outlive its parent.
  // Going down a level copies no text; strings are built only when an error is rendered.
  const Path* parent = nullptr;
  std::string_view key;
  // The largest size_t marks a path step that is a key and not an array position.
  std::size_t index = std::numeric_limits<std::size_t>::max();

  Path child(std::string_view name) const { return Path{this, name}; }
  Path element(std::size_t position) const { return Path{this, {}, position}; }

  // Renders the parents first, then adds this step. The steps message, payload, devices, 2, name
  // become "message.payload.devices[2].name"; an index gets no dot before it.
  std::string render() const {
    std::string prefix = parent ? parent->render() : std::string();
    if (index != std::numeric_limits<std::size_t>::max()) return prefix + "[" + std::to_string(index) + "]";
    if (prefix.empty()) return std::string(key);
    return prefix + "." + std::string(key);
  }
};

// Being noreturn, it lets the readers use a value straight after its check, without a return on
// the failing branch.
[[noreturn]] void failDecoding(const Path& path, std::string_view problem) {
  throw MessageCodingError(MessageCodingErrorCase::notDecodable, "\"" + path.render() + "\" " + std::string(problem));
}

// ---- Schemas: the JSON key of each field, in declaration order ----

template <typename Record, typename Value>
struct Field {
  std::string_view key;
  // A pointer to member lets one table serve both directions: the reader assigns through it and
  // the writer reads through it.
  Value Record::*member;
};

// Deduces the record and value types from the member pointer, so a schema entry needs to name only
// the field.
template <typename Record, typename Value>
constexpr Field<Record, Value> field(std::string_view key, Value Record::*member) {
  return {key, member};
}

// Declared without a body on purpose of the Record concept below: a type lacking a specialisation
// has no `fields`, so the record overloads do not accept it.
template <typename Record>
struct Schema;

// The alias R lets the F entries refer to the record without repeating its name. The order of the
// entries is the order of the keys in the encoded JSON.
#define TOVIN_SCHEMA(Record, ...)                                  \
  template <>                                                      \
  struct Schema<Record> {                                          \
    using R = Record;                                              \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);   \
  };
// The member's spelling is also its JSON key, so renaming a member in the payload struct changes
// the wire format.
#define F(name) field(#name, &R::name)

// A member that is not listed in its record's schema is neither read nor written, and nothing
// reports it. Extend the table together with the struct.
TOVIN_SCHEMA(HeartbeatPayload, F(timestamp), F(sessionId))
TOVIN_SCHEMA(BridgeConfig, F(deepContext), F(shortcuts), F(lockShortcuts), F(pasteLastShortcut), F(cancelShortcut),
             F(correctionsEnabled), F(avoidClipboardHistory), F(muteBackgroundAudio), F(fileTaggingEnabled),
             F(offlineModeEnabled), F(transcriptionModel))
TOVIN_SCHEMA(BootstrapPayload, F(timestamp), F(sessionId), F(version), F(config))
TOVIN_SCHEMA(StateSyncPayload, F(pttState))
TOVIN_SCHEMA(IsRecordingShortcutPayload, F(isRecording))
TOVIN_SCHEMA(StartAudioRecordingPayload, F(deviceId))
TOVIN_SCHEMA(SwitchAudioDevicePayload, F(deviceId))
TOVIN_SCHEMA(DeleteOfflineModelPayload, F(model))
TOVIN_SCHEMA(OfflineAudioChunkPayload, F(audioDataBase64))
TOVIN_SCHEMA(DownloadOfflineModelPayload, F(model), F(version), F(files))
TOVIN_SCHEMA(Context, F(activeApplication), F(activeApplicationBundleId), F(textFieldContent), F(selectionStart),
             F(selectionEnd), F(canPaste), F(axTexts), F(fileNames), F(slackUsers), F(deepContext),
             F(focusedElementDescription))
TOVIN_SCHEMA(PTTStartPayload, F(context), F(timestamp), F(activeKeys))
TOVIN_SCHEMA(StopPTTPayload, F(hardStop), F(activeKeys))
TOVIN_SCHEMA(KeysPayload, F(activeKeys))
TOVIN_SCHEMA(SubmitCorrectionPayload, F(correctedText))
TOVIN_SCHEMA(KeyDownPayload, F(key), F(timestamp))
TOVIN_SCHEMA(BootstrapAckPayload, F(timestamp), F(sessionId), F(version))
TOVIN_SCHEMA(HeartbeatAckPayload, F(timestamp), F(sessionId))
TOVIN_SCHEMA(PasteAckPayload, F(success), F(timestamp))
TOVIN_SCHEMA(AudioChunkPayload, F(audioDataBase64), F(sampleRate), F(channels), F(chunkDurationMs))
TOVIN_SCHEMA(AudioErrorPayload, F(error), F(isFatal))
TOVIN_SCHEMA(AudioDeviceChangedPayload, F(deviceId))
TOVIN_SCHEMA(AudioDeviceInfo, F(uid), F(name), F(isDefault), F(transportType))
TOVIN_SCHEMA(NativeAudioDevicesPayload, F(devices))
TOVIN_SCHEMA(AudioDeviceConfirmedPayload, F(deviceId), F(name))
TOVIN_SCHEMA(FullscreenStatusPayload, F(isFullscreen))
TOVIN_SCHEMA(OfflineTranscriptPayload, F(text), F(durationMs))
TOVIN_SCHEMA(OfflineModelStatusPayload, F(status), F(progress), F(error))
TOVIN_SCHEMA(DownloadedModelsPayload, F(models))

#undef F
#undef TOVIN_SCHEMA

template <typename T>
concept Record = requires { Schema<T>::fields; };

// Tells the record reader and writer whether a field may be left out; the member's type alone
// decides this, not the schema entry.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- Reading: strict JSON kinds ----

void read(const Json& json, std::string& out, const Path& path) {
  if (!json.is_string()) failDecoding(path, "must be a string");
  out = json.get_ref<const std::string&>();
}

void read(const Json& json, bool& out, const Path& path) {
  if (!json.is_boolean()) failDecoding(path, "must be true or false");
  out = json.get<bool>();
}

void read(const Json& json, double& out, const Path& path) {
  // Integers pass as well, so 3 is read as 3.0.
  if (!json.is_number()) failDecoding(path, "must be a number");
  out = json.get<double>();
}

void read(const Json& json, std::int64_t& out, const Path& path) {
  // This test must come first: the library stores non-negative integers as unsigned, and
  // is_number_integer() is true for those too. Without the range check, 9223372036854775808 would
  // wrap to a negative value in the cast.
  if (json.is_number_unsigned()) {
    if (json.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      failDecoding(path, "is too large for an integer");
    }
    out = static_cast<std::int64_t>(json.get<std::uint64_t>());
  } else if (json.is_number_integer()) {
    out = json.get<std::int64_t>();
  } else if (json.is_number_float()) {
    // A whole number written with a fraction or exponent (3.0, 1e3) is still an integer.
    const double value = json.get<double>();
    // The largest int64 has no exact double, but 2^63 has, hence the exclusive upper bound. -2^63
    // itself fits and is accepted. Integers too long for 64 bits also arrive here, because the
    // parser stores them as floating point.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (value != std::trunc(value) || value < -limit || value >= limit) failDecoding(path, "must be a whole number");
    out = static_cast<std::int64_t>(value);
  } else {
    failDecoding(path, "must be a whole number");
  }
}

void read(const Json& json, PTTState& out, const Path& path) {
  if (!json.is_string()) failDecoding(path, "must be a string");
  auto state = pttStateFromRawValue(json.get_ref<const std::string&>());
  if (!state) failDecoding(path, "must be one of inactive, finalizing, active, locked");
  out = *state;
}

// Records hold vectors and maps, which may hold records in turn, so these readers call one
// another.
template <Record T>
void read(const Json& json, T& out, const Path& path);

template <typename T>
void read(const Json& json, std::vector<T>& out, const Path& path) {
  if (!json.is_array()) failDecoding(path, "must be an array");
  out.clear();
  out.reserve(json.size());
  // Each element is created in place and then filled. A failure leaves the vector half filled,
  // which does no harm because decoding throws away the whole value with the exception.
  for (std::size_t i = 0; i < json.size(); ++i) read(json[i], out.emplace_back(), path.element(i));
}

template <typename T>
void read(const Json& json, std::map<std::string, T>& out, const Path& path) {
  if (!json.is_object()) failDecoding(path, "must be an object");
  out.clear();
  for (const auto& [key, value] : json.items()) read(value, out[key], path.child(key));
}

// Goes through the schema in order and stops at the first field that does not fit, so an error
// names one field only. Keys outside the schema are never looked up, which is why they are
// ignored.
template <Record T>
void read(const Json& json, T& out, const Path& path) {
  if (!json.is_object()) failDecoding(path, "must be an object");
  std::apply(
      [&](const auto&... fields) {
        (
            [&](const auto& field) {
              auto& target = out.*(field.member);
              const auto found = json.find(field.key);
              const Path fieldPath = path.child(field.key);
              using Value = std::remove_reference_t<decltype(target)>;
              if constexpr (IsOptional<Value>::value) {
                // A missing key and an explicit null both end as an empty optional; the difference
                // is not kept.
                if (found == json.end() || found->is_null()) {
                  target.reset();
                } else {
                  read(*found, target.emplace(), fieldPath);
                }
              } else {
                // Only absence is caught here. A required field that is null goes on to its
                // reader, which refuses it as the wrong JSON kind.
                if (found == json.end()) failDecoding(fieldPath, "is missing");
                read(*found, target, fieldPath);
              }
            }(fields),
            ...);
      },
      Schema<T>::fields);
}

// ---- Writing ----

void write(OrderedJson& out, const std::string& value, const Path&) { out = value; }
void write(OrderedJson& out, bool value, const Path&) { out = value; }
void write(OrderedJson& out, std::int64_t value, const Path&) { out = value; }
void write(OrderedJson& out, PTTState value, const Path&) { out = std::string(rawValue(value)); }

void write(OrderedJson& out, double value, const Path& path) {
  // The library would write NaN and infinities as null without an error, so they have to be
  // stopped before they enter the tree.
  if (!std::isfinite(value)) {
    throw MessageCodingError(MessageCodingErrorCase::nonFiniteNumber, "\"" + path.render() + "\" is " + std::to_string(value));
  }
  out = value;
}

template <Record T>
void write(OrderedJson& out, const T& record, const Path& path);

template <typename T>
void write(OrderedJson& out, const std::vector<T>& values, const Path& path) {
  // A fresh JSON value is null, so this assignment is what makes an empty vector go out as [] and
  // not as null.
  out = OrderedJson::array();
  for (std::size_t i = 0; i < values.size(); ++i) write(out.emplace_back(), values[i], path.element(i));
}

template <typename T>
void write(OrderedJson& out, const std::map<std::string, T>& values, const Path& path) {
  // As with arrays, an empty map must become {} and not null. The map iterates in key order, so
  // equal maps give equal text.
  out = OrderedJson::object();
  for (const auto& [key, value] : values) write(out[key], value, path.child(key));
}

template <Record T>
void write(OrderedJson& out, const T& record, const Path& path) {
  // Set before any field is written, so a record whose optionals are all absent still encodes as
  // {}.
  out = OrderedJson::object();
  std::apply(
      [&](const auto&... fields) {
        (
            [&](const auto& field) {
              const auto& value = record.*(field.member);
              using Value = std::remove_cvref_t<decltype(value)>;
              if constexpr (IsOptional<Value>::value) {
                // The check has to precede out[field.key], since that access alone would insert
                // the key with a null value.
                if (value) write(out[field.key], *value, path.child(field.key));
              } else {
                // ordered_json keeps its members in a vector, so the reference from out[field.key]
                // may dangle once another key is added. Each field is therefore written completely
                // before the next one is started.
                write(out[field.key], value, path.child(field.key));
              }
            }(fields),
            ...);
      },
      Schema<T>::fields);
}

// ---- Which payload each message type carries ----

struct PayloadCodec {
  // With kind none both function pointers stay null, so callers must look at the kind before they
  // call either.
  PayloadKind kind = PayloadKind::none;
  Payload (*decode)(const Json&, const Path&) = nullptr;
  bool (*holds)(const Payload&) = nullptr;
};

// Gathers what coding needs to know about T behind plain function pointers; the lambdas capture
// nothing and so convert to them. This lets codecFor choose a payload type at run time.
template <typename T>
constexpr PayloadCodec codecOf() {
  return PayloadCodec{
      std::is_same_v<T, std::string> ? PayloadKind::string : PayloadKind::record,
      [](const Json& json, const Path& path) -> Payload {
        T value{};
        read(json, value, path);
        return value;
      },
      [](const Payload& payload) { return std::holds_alternative<T>(payload); },
  };
}

// The one place that ties a message type to its payload; payloadKind, encodeMessage and
// decodeMessage all rely on it, so the two directions cannot disagree.
PayloadCodec codecFor(MessageType type) {
  switch (type) {
    case MessageType::heartbeat: return codecOf<HeartbeatPayload>();
    case MessageType::bootstrap: return codecOf<BootstrapPayload>();
    case MessageType::paste:
    case MessageType::copy:
    case MessageType::error:
    case MessageType::log: return codecOf<std::string>();
    case MessageType::configurationChange: return codecOf<BridgeConfig>();
    case MessageType::stateSync: return codecOf<StateSyncPayload>();
    case MessageType::isRecordingShortcut: return codecOf<IsRecordingShortcutPayload>();
    case MessageType::startAudioRecording: return codecOf<StartAudioRecordingPayload>();
    case MessageType::switchAudioDevice: return codecOf<SwitchAudioDevicePayload>();
    case MessageType::deleteOfflineModel: return codecOf<DeleteOfflineModelPayload>();
    case MessageType::sendOfflineAudioChunk: return codecOf<OfflineAudioChunkPayload>();
    case MessageType::downloadOfflineModel: return codecOf<DownloadOfflineModelPayload>();
    case MessageType::pttStart: return codecOf<PTTStartPayload>();
    case MessageType::pttStop: return codecOf<StopPTTPayload>();
    case MessageType::pttCancel:
    case MessageType::pttLock: return codecOf<KeysPayload>();
    case MessageType::contextUpdate: return codecOf<Context>();
    case MessageType::submitCorrection: return codecOf<SubmitCorrectionPayload>();
    case MessageType::keyDown: return codecOf<KeyDownPayload>();
    case MessageType::bootstrapAck: return codecOf<BootstrapAckPayload>();
    case MessageType::heartbeatAck: return codecOf<HeartbeatAckPayload>();
    case MessageType::pasteAck: return codecOf<PasteAckPayload>();
    case MessageType::audioChunk: return codecOf<AudioChunkPayload>();
    case MessageType::audioError: return codecOf<AudioErrorPayload>();
    case MessageType::audioDeviceChanged: return codecOf<AudioDeviceChangedPayload>();
    case MessageType::nativeAudioDevices: return codecOf<NativeAudioDevicesPayload>();
    case MessageType::audioDeviceConfirmed: return codecOf<AudioDeviceConfirmedPayload>();
    case MessageType::fullscreenStatus: return codecOf<FullscreenStatusPayload>();
    case MessageType::offlineTranscript: return codecOf<OfflineTranscriptPayload>();
    case MessageType::offlineModelStatus: return codecOf<OfflineModelStatusPayload>();
    case MessageType::downloadedModels: return codecOf<DownloadedModelsPayload>();
    case MessageType::pttStartRequest:
    case MessageType::pttStopRequest:
    case MessageType::pttCancelRequest:
    case MessageType::pttLockRequest:
    case MessageType::muteBackgroundAudio:
    case MessageType::unmuteBackgroundAudio:
    case MessageType::stopAudioRecording:
    case MessageType::getNativeAudioDevices:
    case MessageType::getOfflineModelStatus:
    case MessageType::getDownloadedModels:
    case MessageType::pasteLastTranscript:
    case MessageType::longTypingDetected: return PayloadCodec{};
  }
  // The switch has no default label, so a compiler can warn about an enumerator left out. A value
  // that matches no case is treated as carrying no payload.
  return PayloadCodec{};
}

// Replaces malformed UTF-8 in every string and key by U+FFFD.
void repairTexts(OrderedJson& json) {
  if (json.is_string()) {
    auto& text = json.get_ref<std::string&>();
    if (!isValidUtf8(text)) text = platform::text::toValidUtf8(text);
  } else if (json.is_array()) {
    for (auto& element : json) repairTexts(element);
  } else if (json.is_object()) {
    // Keys cannot be changed in place, so the object is rebuilt, keeping the order of its members.
    // If two malformed keys become the same text after repair, the later value replaces the
    // earlier one.
    OrderedJson repaired = OrderedJson::object();
    for (auto& [key, value] : json.items()) {
      repairTexts(value);
      repaired[isValidUtf8(key) ? key : platform::text::toValidUtf8(key)] = std::move(value);
    }
    json = std::move(repaired);
  }
}

// A linear scan, before any parsing, for arrays and objects nested deeper than `limit`: the
// parser would otherwise build a deep tree first (a 10 MB frame of brackets holds the main loop
// for seconds and takes hundreds of megabytes). Brackets inside strings do not count.
bool nestsDeeperThan(std::string_view text, std::size_t limit) {
  // Counts the brackets open at this point, not their total: with a limit of 2, "[[],[]]" passes
  // and "[[[" is refused at its third bracket.
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote or backslash included
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

MessageCodingError::MessageCodingError(MessageCodingErrorCase kind, const std::string& detail)
    : CaseError(kind, [&] {
        switch (kind) {
          case MessageCodingErrorCase::notDecodable: return "Message cannot be decoded: " + detail;
          case MessageCodingErrorCase::nonFiniteNumber: return "Message cannot be encoded, number is not finite: " + detail;
          case MessageCodingErrorCase::invalidText: return "Message cannot be encoded, text is not valid UTF-8: " + detail;
          case MessageCodingErrorCase::payloadMismatch: return "Message cannot be encoded, payload does not fit its type: " + detail;
        }
        // Reached only for a value outside the enumerators; without it the lambda would end
        // without returning a string.
        return detail;
      }()) {}

PayloadKind payloadKind(MessageType type) { return codecFor(type).kind; }

std::string encodeMessage(const Message& message) {
  const PayloadCodec codec = codecFor(message.type);
  const std::string_view typeName = rawValue(message.type);
  // The first comparison catches a payload that is missing or not expected, the second one of the
  // wrong kind. A type without a payload never gets to the null `holds`, because a payload there
  // already fails the first test.
  if (message.payload.has_value() != (codec.kind != PayloadKind::none) ||
      (message.payload && !codec.holds(*message.payload))) {
    throw MessageCodingError(MessageCodingErrorCase::payloadMismatch, std::string(typeName));
  }
  OrderedJson json = OrderedJson::object();
  json["type"] = typeName;
  if (message.id) json["id"] = *message.id;
  if (message.payload) {
    const Path root{nullptr, "payload"};
    // The visit instantiates write for each alternative of Payload, so a record added there
    // without a schema does not compile.
    std::visit([&](const auto& payload) { write(json["payload"], payload, root); }, *message.payload);
  }
  try {
    return json.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const OrderedJson::type_error&) {
    // Texts from elsewhere (error texts, selections, device names) may hold malformed bytes;
    // the message still goes out, with U+FFFD in their place as in context texts.
  }
  // Runs only after a failed dump, so well-formed messages do not pay for the extra walk through
  // the tree.
  repairTexts(json);
  try {
    return json.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const OrderedJson::type_error& error) {
    // MessageBroker::sendMessage recognises this kind and turns it into
    // BrokerError(encodingError); the other kinds pass through it unchanged.
    throw MessageCodingError(MessageCodingErrorCase::invalidText, error.what());
  }
}

Message decodeMessage(std::string_view text) {
  if (nestsDeeperThan(text, maxMessageNesting)) {
    throw MessageCodingError(MessageCodingErrorCase::notDecodable,
                             "arrays and objects nest deeper than " + std::to_string(maxMessageNesting) + " levels");
  }
  Json json;
  try {
    json = Json::parse(text);
  } catch (const Json::exception& error) {
    throw MessageCodingError(MessageCodingErrorCase::notDecodable, error.what());
  }
  const Path root{nullptr, "message"};
  // Without this check an array or a number would be reported as lacking a "type", since find() on
  // a non-object finds nothing.
  if (!json.is_object()) failDecoding(root, "must be an object");

  Message message;
  const auto typeField = json.find("type");
  if (typeField == json.end()) failDecoding(root.child("type"), "is missing");
  if (!typeField->is_string()) failDecoding(root.child("type"), "must be a string");
  const auto type = messageTypeFromRawValue(typeField->get_ref<const std::string&>());
  if (!type) failDecoding(root.child("type"), "is not a known message type");
  message.type = *type;

  if (const auto idField = json.find("id"); idField != json.end() && !idField->is_null()) {
    // An empty string is kept as an id; only a missing or null one leaves the optional empty.
    read(*idField, message.id.emplace(), root.child("id"));
  }

  const PayloadCodec codec = codecFor(message.type);
  // More lenient than encodeMessage, which refuses a payload on such a type. It must also come
  // before the call to `decode`, which is null here.
  if (codec.kind == PayloadKind::none) return message;  // a payload sent anyway is not looked at
  const auto payloadField = json.find("payload");
  const Path payloadPath = root.child("payload");
  // A payload of null counts as present and is then refused by its reader, even for a record whose
  // fields are all optional.
  if (payloadField == json.end()) failDecoding(payloadPath, "is missing");
  message.payload = codec.decode(*payloadField, payloadPath);
  return message;
}

}  // namespace tovin
