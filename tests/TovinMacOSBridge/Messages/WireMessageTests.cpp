/*
 * Checks the JSON form of Message in both directions, and the base64 coding for binary data. Many
 * tests send a message through encodeMessage and back through decodeMessage and compare the whole
 * value; since a mistake made alike on both sides would pass that, others compare with literal
 * JSON. The two sides differ in strictness: the decoder ignores unknown keys and unneeded
 * payloads, while the encoder refuses a payload that does not fit its type. Both report trouble as
 * MessageCodingError, whose kind the tests compare.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <set>

#include "Platform/Text/Unicode.hpp"
#include "TovinMacOSBridge/Types.hpp"

namespace wire_message_tests {

using namespace tovin;
using testing::HasSubstr;

namespace {

// Turns a coding error into a test failure that shows the text, and returns a default Message so
// that the test can go on. Callers that dereference a payload at once rely on the text being
// decodable.
Message decodes(std::string_view text) {
  try {
    return decodeMessage(text);
  } catch (const MessageCodingError& error) {
    ADD_FAILURE() << text << " failed: " << error.what();
    return {};
  }
}

// Looks at the kind of error, not its reason, so a text passed here should break only the rule it
// stands for; a second mistake would hide that the first is accepted.
void failsToDecode(std::string_view text) {
  try {
    decodeMessage(text);
    ADD_FAILURE() << text << " decoded";
  } catch (const MessageCodingError& error) {
    EXPECT_EQ(error.kind(), MessageCodingErrorCase::notDecodable) << text;
  }
}

// Values are given by position, so swapping two fields of the same type in BridgeConfig still
// compiles but changes what this stands for. The model comes last and is the one field a config
// may lack.
BridgeConfig fullConfig() {
  return BridgeConfig{true, {"fn", "ctrl+alt"}, {"fn+space"}, "ctrl+alt+v", "escape", true, false, true, false, true, "parakeet"};
}

// The "ö" takes two bytes in UTF-8, so text outside ASCII travels through the round trip as well.
Context fullContext() {
  return Context{"Safari: example.com", "com.apple.Safari", "Hello wörld", 2, 5, true,
                 std::vector<std::string>{"main.cpp"}, std::vector<std::string>{"a.txt"},
                 std::vector<std::string>{"ann", "bob"}, "deep", "AXTextArea"};
}

// One message of every type, every optional field filled where the record has one.
std::vector<Message> oneOfEachType() {
  using T = MessageType;
  // A new message type needs an entry here, or the coverage check in EveryMessageTypeRoundTrips
  // fails. Fractions such as .5, .25 and .125 are exact in binary, so comparing the decoded
  // doubles for equality is fair. The pttLock entry has an empty record, which covers optional
  // keys that are absent.
  return {
      {T::heartbeat, std::nullopt, HeartbeatPayload{"1700000000", "session"}},
      {T::bootstrap, std::nullopt, BootstrapPayload{"1700000000", "session", "1.2.3", fullConfig()}},
      {T::paste, std::nullopt, std::string("text\twith \"quotes\" and ünïcode\n")},
      {T::copy, std::nullopt, std::string("copied")},
      {T::pttStartRequest, std::nullopt, std::nullopt},
      {T::pttStopRequest, std::nullopt, std::nullopt},
      {T::pttCancelRequest, std::nullopt, std::nullopt},
      {T::pttLockRequest, std::nullopt, std::nullopt},
      {T::configurationChange, std::nullopt, fullConfig()},
      {T::stateSync, std::nullopt, StateSyncPayload{PTTState::locked}},
      {T::isRecordingShortcut, std::nullopt, IsRecordingShortcutPayload{true}},
      {T::muteBackgroundAudio, std::nullopt, std::nullopt},
      {T::unmuteBackgroundAudio, std::nullopt, std::nullopt},
      {T::startAudioRecording, std::nullopt, StartAudioRecordingPayload{"mic-1"}},
      {T::stopAudioRecording, std::nullopt, std::nullopt},
      {T::switchAudioDevice, std::nullopt, SwitchAudioDevicePayload{"mic-2"}},
      {T::getNativeAudioDevices, "q1", std::nullopt},
      {T::deleteOfflineModel, "q2", DeleteOfflineModelPayload{"ostrel-lite"}},
      {T::getOfflineModelStatus, "q3", std::nullopt},
      {T::getDownloadedModels, "q4", std::nullopt},
      {T::sendOfflineAudioChunk, std::nullopt, OfflineAudioChunkPayload{"AACAPw=="}},
      {T::downloadOfflineModel, std::nullopt,
       DownloadOfflineModelPayload{"parakeet", "v2", {{"a.bin", "https://hub.example/a"}, {"b.json", "https://hub.example/b"}}}},
      {T::pttStart, std::nullopt, PTTStartPayload{fullContext(), 1700000000123.5, std::vector<std::string>{"fn"}}},
      {T::pttStop, std::nullopt, StopPTTPayload{true, std::vector<std::string>{"fn", "shift"}}},
      {T::pttCancel, std::nullopt, KeysPayload{std::vector<std::string>{"escape"}}},
      {T::pttLock, std::nullopt, KeysPayload{}},
      {T::contextUpdate, std::nullopt, fullContext()},
      {T::submitCorrection, std::nullopt, SubmitCorrectionPayload{"corrected"}},
      {T::pasteLastTranscript, std::nullopt, std::nullopt},
      {T::keyDown, std::nullopt, KeyDownPayload{"Escape", 1700000000456.25}},
      {T::error, std::nullopt, std::string("Bootstrap required")},
      {T::log, std::nullopt, std::string("a log line")},
      {T::bootstrapAck, std::nullopt, BootstrapAckPayload{1700000000.125, "session", "unset"}},
      {T::heartbeatAck, std::nullopt, HeartbeatAckPayload{1700000000.5, "session"}},
      {T::pasteAck, std::nullopt, PasteAckPayload{true, 12.5}},
      {T::audioChunk, std::nullopt, AudioChunkPayload{"AACAPw==", 16000, 1, 100.0}},
      {T::audioError, std::nullopt, AudioErrorPayload{"Microphone permission denied", true}},
      {T::audioDeviceChanged, std::nullopt, AudioDeviceChangedPayload{"mic-3"}},
      {T::nativeAudioDevices, "q1",
       NativeAudioDevicesPayload{{{"TN_DEFAULT_mic-1", "Built-in", true, "unknown"}, {"mic-1", "Built-in", false, "unknown"}}}},
      {T::audioDeviceConfirmed, std::nullopt, AudioDeviceConfirmedPayload{"mic-1", "Built-in"}},
      {T::longTypingDetected, std::nullopt, std::nullopt},
      {T::fullscreenStatus, std::nullopt, FullscreenStatusPayload{true}},
      {T::offlineTranscript, std::nullopt, OfflineTranscriptPayload{"hello world", 812.75}},
      {T::offlineModelStatus, "q3", OfflineModelStatusPayload{"error", 0.5, "Download failed for a.bin"}},
      {T::downloadedModels, "q4", DownloadedModelsPayload{{{"parakeet", true}, {"ostrel-lite", false}}}},
  };
}

}  // namespace

TEST(MessageTypeTest, WireNamesAreExactAndRoundTrip) {
  // A set, so two types sharing a name would leave it short of 45.
  std::set<std::string_view> names;
  for (MessageType type : allMessageTypes()) {
    names.insert(rawValue(type));
    EXPECT_EQ(messageTypeFromRawValue(rawValue(type)), type);
  }
  EXPECT_EQ(names.size(), 45u);
  // Here the wire name differs from the enumerator's, so it cannot be derived from it and must
  // stay as spelled.
  EXPECT_EQ(rawValue(MessageType::configurationChange), "bridge_config_change");
  EXPECT_EQ(rawValue(MessageType::pttStartRequest), "push_to_talk_start_request");
  EXPECT_EQ(rawValue(MessageType::downloadedModels), "downloaded_models");
  // Fixes the number as well as the name: pttStart is entry 22, counted from 0, in the order used
  // by oneOfEachType.
  EXPECT_EQ(static_cast<int>(MessageType::pttStart), 22);
  // Names match only as a whole: neither case nor a trailing space is forgiven, and the prefix
  // "push_to_talk" selects nothing.
  for (std::string_view wrong : {"Heartbeat", "push_to_talk", "heartbeat ", "", "HEARTBEAT"}) {
    EXPECT_FALSE(messageTypeFromRawValue(wrong)) << wrong;
  }
  EXPECT_EQ(pttStateFromRawValue("finalizing"), PTTState::finalizing);
  EXPECT_FALSE(pttStateFromRawValue("Active"));
}

TEST(MessageCodingTest, EveryMessageTypeRoundTrips) {
  const auto messages = oneOfEachType();
  std::set<MessageType> covered;
  for (const Message& message : messages) {
    covered.insert(message.type);
    const std::string text = encodeMessage(message);
    EXPECT_EQ(decodes(text), message) << text;
  }
  // Counts distinct types, so a repeated entry cannot make up for a missing one.
  EXPECT_EQ(covered.size(), messageTypeCount);
  int none = 0;
  int strings = 0;
  for (MessageType type : allMessageTypes()) {
    // Each comparison adds 1 when true. Of the 45 types 12 carry nothing and 4 a bare string,
    // which leaves 29 with a record.
    none += payloadKind(type) == PayloadKind::none;
    strings += payloadKind(type) == PayloadKind::string;
  }
  EXPECT_EQ(none, 12);
  EXPECT_EQ(strings, 4);
}

TEST(MessageCodingTest, DecodesTheEnvelopeByTheRules) {
  const Message heartbeat = decodes(R"({"type":"heartbeat","payload":{"timestamp":"1","sessionId":"s"}})");
  EXPECT_EQ(heartbeat.type, MessageType::heartbeat);
  EXPECT_FALSE(heartbeat.id);
  ASSERT_NE(heartbeat.payloadAs<HeartbeatPayload>(), nullptr);
  EXPECT_EQ(*heartbeat.payloadAs<HeartbeatPayload>(), (HeartbeatPayload{"1", "s"}));
  // An id of null means the same as no id.
  EXPECT_EQ(decodes(R"({"type":"heartbeat","id":null,"payload":{"timestamp":"1","sessionId":"s"}})"), heartbeat);
  // Keys in any order, unknown keys ignored at every level.
  EXPECT_EQ(decodes(R"({"extra":[1,2],"payload":{"sessionId":"s","x":{},"timestamp":"1"},"type":"heartbeat"})"), heartbeat);

  const Message query = decodes(R"({"type":"get_native_audio_devices","id":"7"})");
  EXPECT_EQ(query.id, "7");
  EXPECT_FALSE(query.payload);
  // A payload on a type that takes none is dropped, not refused, so the result equals the message
  // without it.
  EXPECT_EQ(decodes(R"({"type":"get_native_audio_devices","id":"7","payload":{"x":1}})"), query);
  EXPECT_EQ(decodes(R"({"type":"long_typing_detected","payload":"anything"})").payload, std::nullopt);

  // The payload object must be there although its only field is optional; a missing or null
  // payload is among the refused frames in the next test.
  const Message recording = decodes(R"({"type":"start_audio_recording","payload":{}})");
  ASSERT_NE(recording.payloadAs<StartAudioRecordingPayload>(), nullptr);
  EXPECT_FALSE(recording.payloadAs<StartAudioRecordingPayload>()->deviceId);
  EXPECT_FALSE(decodes(R"({"type":"start_audio_recording","payload":{"deviceId":null}})")
                   .payloadAs<StartAudioRecordingPayload>()
                   ->deviceId);

  const Message paste = decodes(R"({"type":"paste","payload":"hello"})");
  ASSERT_NE(paste.payloadAs<std::string>(), nullptr);
  EXPECT_EQ(*paste.payloadAs<std::string>(), "hello");
  // Asking for a type the payload does not hold gives a null pointer, which is why the tests check
  // for null before they dereference.
  EXPECT_EQ(paste.payloadAs<Context>(), nullptr);

  const Message ack = decodes(R"({"type":"paste_ack","payload":{"success":true,"timestamp":12.5}})");
  EXPECT_EQ(*ack.payloadAs<PasteAckPayload>(), (PasteAckPayload{true, 12.5}));

  // Whole numbers in integer fields may carry a zero fraction; number fields take integers.
  const Message context = decodes(
      R"({"type":"context_update","payload":{"activeApplication":"A","textFieldContent":"","selectionStart":3.0,"selectionEnd":1e1,"canPaste":true}})");
  // 3.0 and 1e1 are written as floating-point numbers but are whole, so they become 3 and 10; 3.5
  // is refused in the next test.
  EXPECT_EQ(context.payloadAs<Context>()->selectionStart, 3);
  EXPECT_EQ(context.payloadAs<Context>()->selectionEnd, 10);
  EXPECT_EQ(decodes(R"({"type":"key_down","payload":{"key":"Escape","timestamp":17}})").payloadAs<KeyDownPayload>()->timestamp, 17.0);
}

TEST(MessageCodingTest, RejectsFramesThatBreakAnyRule) {
  // Most rows are a valid frame with one thing wrong. 1e300 and 18446744073709551615, which is
  // 2^64 - 1, are whole numbers but do not fit a signed 64-bit integer, so they must be refused
  // and not wrapped. The last row is an ordinary literal because a raw string would keep \xff as
  // four characters instead of one byte.
  const char* cases[] = {
      "hello",                                                   // not JSON
      "",                                                        // nothing
      R"([{"type":"heartbeat"}])",                               // not an object
      R"("heartbeat")",
      R"({"type":"heartbeat","payload":{"timestamp":"1","sessionId":"s"}} x)",  // trailing text
      R"({"payload":{}})",                                        // no type
      R"({"type":"Heartbeat","payload":{"timestamp":"1","sessionId":"s"}})",
      R"({"type":"push_to_talk"})",
      R"({"type":5})",
      R"({"type":null})",
      R"({"type":"get_native_audio_devices","id":7})",            // id not a string
      R"({"type":"start_audio_recording"})",                      // payload missing
      R"({"type":"start_audio_recording","payload":null})",
      R"({"type":"start_audio_recording","payload":{"deviceId":5}})",
      R"({"type":"paste","payload":{"text":"hello"}})",           // payload of the wrong kind
      R"({"type":"paste","payload":null})",
      R"({"type":"heartbeat","payload":"s"})",
      R"({"type":"heartbeat","payload":{"timestamp":1,"sessionId":"s"}})",  // number for a string
      R"({"type":"heartbeat","payload":{"timestamp":"1"}})",      // required field missing
      R"({"type":"state_sync","payload":{"pttState":"idle"}})",
      R"({"type":"state_sync","payload":{"pttState":"ACTIVE"}})",
      R"({"type":"state_sync","payload":{"pttState":null}})",
      R"({"type":"is_recording_shortcut","payload":{"isRecording":1}})",     // booleans are booleans
      R"({"type":"is_recording_shortcut","payload":{"isRecording":"true"}})",
      R"({"type":"paste_ack","payload":{"success":true,"timestamp":"12.5"}})",
      R"({"type":"context_update","payload":{"activeApplication":"A","textFieldContent":"","selectionStart":3.5,"selectionEnd":4,"canPaste":true}})",
      R"({"type":"context_update","payload":{"activeApplication":"A","textFieldContent":"","selectionStart":"3","selectionEnd":4,"canPaste":true}})",
      R"({"type":"context_update","payload":{"activeApplication":"A","textFieldContent":"","selectionStart":1e300,"selectionEnd":4,"canPaste":true}})",
      R"({"type":"context_update","payload":{"activeApplication":"A","textFieldContent":"","selectionStart":18446744073709551615,"selectionEnd":4,"canPaste":true}})",
      R"({"type":"context_update","payload":{"activeApplication":"A","textFieldContent":"","selectionStart":1,"selectionEnd":4,"canPaste":true,"axTexts":["a",2]}})",
      R"({"type":"audio_chunk","payload":{"audioDataBase64":"","sampleRate":16000.5,"channels":1}})",
      R"({"type":"push_to_talk_stop","payload":{"hardStop":true,"activeKeys":"fn"}})",
      R"({"type":"bootstrap","payload":{"timestamp":"1","sessionId":"s","version":"1"}})",  // nested record missing
      R"({"type":"bootstrap","payload":{"timestamp":"1","sessionId":"s","version":"1","config":{"deepContext":true}}})",
      R"({"type":"native_audio_devices","payload":{"devices":[{"uid":"u","name":"n","transportType":"t"}]}})",
      R"({"type":"native_audio_devices","payload":{"devices":{}}})",
      R"({"type":"download_offline_model","payload":{"model":"m","version":"v","files":{"a":1}}})",
      R"({"type":"download_offline_model","payload":{"model":"m","version":"v","files":["a"]}})",
      R"({"type":"downloaded_models","payload":{"models":{"parakeet":"yes"}}})",
      "{\"type\":\"paste\",\"payload\":\"\xff\xfe\"}",            // invalid UTF-8 inside a string
  };
  for (const char* text : cases) failsToDecode(text);
}

TEST(MessageCodingTest, ConfigNeedsEveryKeyButTheModel) {
  // Starts from the encoder's own output, so the keys tried below are those that really travel.
  const nlohmann::json full = nlohmann::json::parse(encodeMessage({MessageType::configurationChange, std::nullopt, fullConfig()}));
  nlohmann::json withoutModel = full;
  withoutModel["payload"].erase("transcriptionModel");
  // An unknown key must not upset the decoder, even inside a record that checks its keys strictly.
  withoutModel["payload"]["unknownSwitch"] = true;
  BridgeConfig expected = fullConfig();
  expected.transcriptionModel.reset();
  EXPECT_EQ(*decodes(withoutModel.dump()).payloadAs<BridgeConfig>(), expected);

  int required = 0;
  for (const auto& [key, value] : full["payload"].items()) {
    if (key == "transcriptionModel") continue;
    // A fresh copy each time: erasing from full would disturb the loop running over it and leave
    // later rounds with several keys missing.
    nlohmann::json lacking = full;
    lacking["payload"].erase(key);
    failsToDecode(lacking.dump());
    ++required;
  }
  // Eleven keys less the model. The count also shows that the loop ran, and it brings a newly
  // added key to attention here.
  EXPECT_EQ(required, 10);
}

TEST(MessageCodingTest, EncodesCompactlyAndLeavesOutAbsentValues) {
  // The text is compared exactly, so there is no white space, the order is type, id, payload, and
  // an absent id or payload leaves no key behind.
  EXPECT_EQ(encodeMessage({MessageType::longTypingDetected}), R"({"type":"long_typing_detected"})");
  // A record with all its fields absent is still written as {}, because the decoder refuses this
  // type without a payload object.
  EXPECT_EQ(encodeMessage({MessageType::pttCancel, std::nullopt, KeysPayload{}}), R"({"type":"push_to_talk_cancel","payload":{}})");
  EXPECT_EQ(encodeMessage({MessageType::error, std::nullopt, std::string("bad \"x\"")}), R"({"type":"error","payload":"bad \"x\""})");
  EXPECT_EQ(encodeMessage({MessageType::getDownloadedModels, "9"}), R"({"type":"get_downloaded_models","id":"9"})");

  // canPaste is not set here, yet its key is expected below: a plain boolean is written with its
  // default value, and only optional fields are left out.
  const Context bare{.activeApplication = "Notes", .textFieldContent = "abc", .selectionStart = 1, .selectionEnd = 2};
  const auto json = nlohmann::json::parse(encodeMessage({MessageType::contextUpdate, std::nullopt, bare}));
  std::set<std::string> keys;
  for (const auto& [key, value] : json["payload"].items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"activeApplication", "textFieldContent", "selectionStart", "selectionEnd", "canPaste"}));
  // Offsets are written as integers, without a fraction such as 1.0.
  EXPECT_TRUE(json["payload"]["selectionStart"].is_number_integer());
}

TEST(MessageCodingTest, NonFiniteNumbersNeverReachTheWire) {
  // JSON has no form for these values, and nlohmann::json would write null in their place, so the
  // encoder has to stop before that.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    const Message chunk{MessageType::audioChunk, std::nullopt, AudioChunkPayload{"", 16000, 1, bad}};
    try {
      const std::string text = encodeMessage(chunk);
      ADD_FAILURE() << "encoded as " << text;
    } catch (const MessageCodingError& error) {
      EXPECT_EQ(error.kind(), MessageCodingErrorCase::nonFiniteNumber);
      // The message names the path of the field, so the bad number can be traced to its source.
      EXPECT_THAT(error.what(), HasSubstr("payload.chunkDurationMs"));
    }
  }
  const Message nested{MessageType::pttStart, std::nullopt, PTTStartPayload{.timestamp = std::nan("")}};
  EXPECT_THROW(encodeMessage(nested), MessageCodingError);
}

TEST(MessageCodingTest, RefusesPayloadsThatDoNotFitTheType) {
  // The type alone decides what payload is allowed. The last row shows the encoder being stricter
  // than the decoder, which ignores a string sent with long_typing_detected.
  const Message cases[] = {
      {MessageType::paste},                                                    // payload missing
      {MessageType::paste, std::nullopt, KeysPayload{}},                       // wrong record
      {MessageType::pttCancel, std::nullopt, std::string("x")},
      {MessageType::longTypingDetected, std::nullopt, std::string("x")},       // type without payload
  };
  for (const Message& message : cases) {
    try {
      encodeMessage(message);
      ADD_FAILURE() << rawValue(message.type) << " encoded";
    } catch (const MessageCodingError& error) {
      EXPECT_EQ(error.kind(), MessageCodingErrorCase::payloadMismatch);
    }
  }
}

TEST(MessageCodingTest, RepairsMalformedUtf8InEveryOutgoingString) {
  // \xc3 opens a two-byte sequence, but \x28, a "(", cannot continue it. Only the first byte
  // becomes U+FFFD, written EF BF BD, and the bracket stays as text.
  EXPECT_EQ(encodeMessage({MessageType::error, std::nullopt, std::string("bad \xc3\x28 byte")}),
            "{\"type\":\"error\",\"payload\":\"bad \xEF\xBF\xBD( byte\"}");
  // The same repair as context texts get, whatever the fault: stray continuation, overlong
  // form, surrogate, above U+10FFFF, cut short at the end.
  for (const std::string bad : {"\x80x", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ab\xe2\x82", "\xff\xfe"}) {
    SCOPED_TRACE(bad);
    // The id is damaged as well, since it too is an outgoing string and needs the repair.
    const Message sent{MessageType::submitCorrection, "id\xff", SubmitCorrectionPayload{bad}};
    const Message expected{MessageType::submitCorrection, platform::text::toValidUtf8("id\xff"),
                           SubmitCorrectionPayload{platform::text::toValidUtf8(bad)}};
    // The expected value comes from toValidUtf8, so this shows that the encoder agrees with that
    // function; the literal bytes in the first check show what the repair looks like.
    EXPECT_EQ(decodes(encodeMessage(sent)), expected);
  }
  // The damaged name sits in a record inside a list, so the repair has to reach below the top
  // level of the payload.
  const Message devices{MessageType::nativeAudioDevices, std::nullopt,
                        NativeAudioDevicesPayload{{AudioDeviceInfo{"uid", "Mic \xfe", true, "usb"}}}};
  EXPECT_EQ(decodes(encodeMessage(devices)).payloadAs<NativeAudioDevicesPayload>()->devices.at(0).name, "Mic \xEF\xBF\xBD");
  // Keys of a map are strings from outside too: "model\xc3" must arrive under its repaired name.
  const Message models{MessageType::downloadedModels, std::nullopt, DownloadedModelsPayload{{{"model\xc3", true}}}};
  EXPECT_EQ(decodes(encodeMessage(models)).payloadAs<DownloadedModelsPayload>()->models.count("model\xEF\xBF\xBD"), 1u);
}

TEST(MessageCodingTest, RefusesNestingBeyondTheLimitBeforeParsing) {
  // The outer object is level 1 and the arrays add depth - 1 more, so nested(3) ends in
  // "extra":[[]]}. The key is unknown and its value ignored, but its depth still counts.
  const auto nested = [](std::size_t depth) {
    return R"({"type":"copy","payload":"x","extra":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // Exactly at the limit, with 63 arrays inside the object, the text must still decode; one more
  // level is refused below.
  decodes(nested(maxMessageNesting));
  try {
    decodeMessage(nested(maxMessageNesting + 1));
    ADD_FAILURE() << "decoded";
  } catch (const MessageCodingError& error) {
    EXPECT_EQ(error.kind(), MessageCodingErrorCase::notDecodable);
    EXPECT_THAT(error.what(), HasSubstr("nest deeper than 64 levels"));
  }
  // Brackets inside strings, escaped quotes included, are text.
  const std::string brackets(200, '[');
  // The payload starts with an escaped quote. A scan that took it for the end of the string would
  // count the 200 brackets after it as nesting and refuse the frame.
  EXPECT_EQ(*decodes(R"({"type":"paste","payload":"\")" + brackets + R"("})").payloadAs<std::string>(), "\"" + brackets);
  // Ten million unclosed brackets are refused after a few bytes' worth of work.
  failsToDecode(std::string(10'000'000, '['));
}

TEST(Base64Test, EncodesTheStandardVectors) {
  // The lengths cover the three ways input can end: "foo" fills a group of three bytes and needs
  // no padding, "fo" leaves two bytes and one "=", "f" leaves one byte and two.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain.data(), plain.size()), encoded);
    const auto decoded = base64Decode(encoded);
    // Stops before the dereference below when nothing was decoded. The empty text must give a
    // value too, an empty one, and not count as a failure.
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  std::vector<std::uint8_t> all(256);
  // Holds each byte value once, from 255 down to 0. 256 bytes are 85 groups of three and one byte
  // over, so this also ends in padding.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
  // Samples as they travel in audio_chunk: little-endian float32 (0.0, 1.0).
  const float samples[] = {0.0f, 1.0f};
  // 1.0f is 0x3F800000, stored on a little-endian machine as 00 00 80 3F. The samples are encoded
  // straight from memory, and the 8 bytes become 12 characters with one "=".
  EXPECT_EQ(base64Encode(samples, sizeof samples), "AAAAAAAAgD8=");
}

TEST(Base64Test, RejectsAnythingButCanonicalBase64) {
  // "Zh==" and "Zm9=" have the right shape but leave bits set that no byte uses: "g" is 100000 and
  // leaves four zeros after the byte, "h" is 100001 and does not. Accepting them would give one
  // byte string several spellings. "-" and "_" belong to the URL alphabet, and \x80 is negative
  // where char is signed, so it has to be refused like any other character outside the alphabet.
  for (std::string_view bad : {"Zg", "Zg=", "Zm9vY", "Zm9v\n", "Zm9v YmFy", " Zm9v", "Zg==Zg==", "Zh==", "Zm9=", "Zm-v",
                               "Zm_v", "====", "Z===", "Zm9v=", "=Zm9", "Zm\x80v"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

}  // namespace wire_message_tests
