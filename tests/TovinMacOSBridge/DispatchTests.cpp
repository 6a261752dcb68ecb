/*
 * Feeds inbound frames into a bridge held by a harness and checks two things: what its components
 * were asked to do, and which messages went out on the channel. A table holds one row for each
 * inbound type, and a single parameterized body runs the rows against a started and bootstrapped
 * harness; a separate test compares the table with the list of message types. The fixtures after
 * it cover what a row can't show well: failures, log lines and the recorder's callbacks. Order
 * matters throughout: expectations are set before the frame arrives, and the channel is cleared
 * first so that whole lists of sent messages can be compared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Desktop/SimulatedAudioCaptureDevices.hpp"
#include "TovinMacOSBridge/Audio/RecorderError.hpp"
#include "tests/support/BridgeHarness.hpp"
#include "tests/support/SystemLogCapture.hpp"

namespace dispatch_tests {

namespace {

using namespace tovin;
using testing_support::BridgeHarness;
using ::testing::_;
using ::testing::Eq;
using ::testing::Field;
using ::testing::Optional;
using ::testing::Return;

// Acknowledgements that carry a time are compared with this exact number, so the harness's clock
// has to stand still at it. The times inside the frames, such as "t", are never expected back.
constexpr double kNowSeconds = 1'700'000'000.0;

// One inbound type: the frame the main application sends, what the components must be asked
// (expectations set before the frame) and what the bridge answers.
struct DispatchCase {
  // Must be the type's raw wire name, because the coverage test looks it up by that name. It also
  // becomes the end of the test's name, where gtest accepts only letters, digits and underscores,
  // and no duplicates.
  const char* name;
  const char* json;
  // May be null when a row needs no setup. It runs after the harness's bootstrap but before the
  // channel is cleared, so messages caused by its own setup frames don't reach `check`.
  std::function<void(BridgeHarness&)> expect;
  // Called without a null test, so a row has to supply it; an empty std::function would throw
  // here.
  std::function<void(BridgeHarness&)> check;
};

// Test names and failure messages show the case's name.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

std::vector<Message> sentOf(BridgeHarness& h, MessageType type) { return h.channel->sentOfType(type); }

// Has the signature of `check`, so rows whose whole result is a call on a component name it
// directly.
void expectNothingSent(BridgeHarness& h) { EXPECT_TRUE(h.channel->sent().empty()); }

// A function-local static, built on the first call, so that the instantiation and the coverage
// test share the same rows without depending on the initialization order of globals.
const std::vector<DispatchCase>& dispatchCases() {
  static const std::vector<DispatchCase> cases = {
      {"heartbeat", R"({"type":"heartbeat","id":"9","payload":{"timestamp":"t","sessionId":"s"}})",
       [](BridgeHarness& h) { EXPECT_CALL(*h.keyboard, ensureTapEnabled()); },
       [](BridgeHarness& h) {
         // The session id "s" is echoed but the frame's id "9" is not: a heartbeat is no query, so
         // its answer goes out without an id.
         EXPECT_EQ(h.channel->sent(), (std::vector<Message>{{MessageType::heartbeatAck, std::nullopt,
                                                             HeartbeatAckPayload{kNowSeconds, "s"}}}));
       }},
      {"bootstrap",
       R"({"type":"bootstrap","id":"1","payload":{"timestamp":"t","sessionId":"boot","version":"9.9","config":{"deepContext":false,"shortcuts":["AltRight"],"lockShortcuts":[],"pasteLastShortcut":"","cancelShortcut":"","correctionsEnabled":false,"avoidClipboardHistory":false,"muteBackgroundAudio":false,"fileTaggingEnabled":false,"offlineModeEnabled":false}}})",
       [](BridgeHarness& h) {
         // The test body has already bootstrapped the harness once. This expectation is set after
         // that, so it is the frame's own shortcut list, AltRight, that must arrive at the
         // keyboard.
         EXPECT_CALL(*h.keyboard, setupMonitoring(Field(&BridgeConfig::shortcuts, Eq(std::vector<std::string>{"AltRight"}))));
       },
       [](BridgeHarness& h) {
         // Comparing the whole list also fixes the order: the acknowledgement comes first, then a
         // model status nobody asked for, hence without an id. The frame's version 9.9 does not
         // come back; the acknowledgement says "unset".
         EXPECT_EQ(h.channel->sent(),
                   (std::vector<Message>{
                       {MessageType::bootstrapAck, std::nullopt, BootstrapAckPayload{kNowSeconds, "boot", "unset"}},
                       {MessageType::offlineModelStatus, std::nullopt, OfflineModelStatusPayload{"idle", 0, std::nullopt}}}));
         EXPECT_TRUE(h.onLoop([](AppDelegate& d) { return d.isBootstrapped(); }));
         EXPECT_FALSE(h.clipboard->avoidHistory());
       }},
      {"paste", R"({"type":"paste","payload":"hello"})", nullptr,
       [](BridgeHarness& h) {
         EXPECT_EQ(h.applier->texts(), std::vector<std::string>{"hello"});
         // Success is reported because the applier succeeds unless told otherwise; DispatchTest
         // covers the failing and the throwing applier.
         EXPECT_EQ(h.channel->sent(),
                   (std::vector<Message>{{MessageType::pasteAck, std::nullopt, PasteAckPayload{true, kNowSeconds}}}));
       }},
      {"copy", R"({"type":"copy","payload":"to copy"})", nullptr,
       [](BridgeHarness& h) {
         EXPECT_EQ(h.clipboard->copied(), std::vector<std::string>{"to copy"});
         expectNothingSent(h);
       }},
      {"push_to_talk_start_request", R"({"type":"push_to_talk_start_request"})", nullptr,
       [](BridgeHarness& h) { EXPECT_EQ(sentOf(h, MessageType::pttStart).size(), 1u); }},
      {"push_to_talk_stop_request", R"({"type":"push_to_talk_stop_request"})",
       [](BridgeHarness& h) { EXPECT_CALL(*h.keyboard, cancelScheduledStop()); },
       [](BridgeHarness& h) { EXPECT_EQ(sentOf(h, MessageType::pttStop).size(), 1u); }},
      {"push_to_talk_cancel_request", R"({"type":"push_to_talk_cancel_request"})",
       [](BridgeHarness& h) { EXPECT_CALL(*h.recorder, cancelRecording()); },
       [](BridgeHarness& h) {
         EXPECT_EQ(h.channel->sent(), (std::vector<Message>{{MessageType::pttCancel, std::nullopt, KeysPayload{}}}));
       }},
      {"push_to_talk_lock_request", R"({"type":"push_to_talk_lock_request"})", nullptr,
       [](BridgeHarness& h) { EXPECT_EQ(sentOf(h, MessageType::pttLock).size(), 1u); }},
      {"bridge_config_change",
       R"({"type":"bridge_config_change","payload":{"deepContext":true,"shortcuts":[],"lockShortcuts":[],"pasteLastShortcut":"","cancelShortcut":"Escape","correctionsEnabled":true,"avoidClipboardHistory":false,"muteBackgroundAudio":true,"fileTaggingEnabled":false,"offlineModeEnabled":false,"transcriptionModel":"ostrel-lite"}})",
       [](BridgeHarness& h) { EXPECT_CALL(*h.keyboard, setupMonitoring(Field(&BridgeConfig::cancelShortcut, Eq("Escape")))); },
       [](BridgeHarness& h) {
         // Unlike a bootstrap, a later change of configuration is neither acknowledged nor
         // followed by a model status.
         expectNothingSent(h);
         EXPECT_FALSE(h.clipboard->avoidHistory());
         // The model is taken over even though the same frame has offlineModeEnabled set to false.
         EXPECT_EQ(h.offline->currentModel(), "ostrel-lite");
       }},
      {"state_sync", R"({"type":"state_sync","payload":{"pttState":"locked"}})", nullptr,
       [](BridgeHarness& h) {
         expectNothingSent(h);
         EXPECT_EQ(h.onLoop([](AppDelegate& d) { return d.pttState(); }), PTTState::locked);
       }},
      {"is_recording_shortcut", R"({"type":"is_recording_shortcut","payload":{"isRecording":true}})",
       [](BridgeHarness& h) { EXPECT_CALL(*h.keyboard, setIsRecordingShortcut(true)); }, expectNothingSent},
      {"mute_background_audio", R"({"type":"mute_background_audio"})",
       [](BridgeHarness& h) {
         // Muting is requested here with the setting on and push-to-talk active. Both frames go in
         // ahead of the expectation, so that it is about the request that follows.
         BridgeConfig config;
         config.muteBackgroundAudio = true;
         h.receive({MessageType::configurationChange, std::nullopt, config});
         h.receive({MessageType::stateSync, std::nullopt, StateSyncPayload{PTTState::active}});
         EXPECT_CALL(*h.audio, mute());
       },
       expectNothingSent},
      {"unmute_background_audio", R"({"type":"unmute_background_audio"})",
       [](BridgeHarness& h) {
         // In contrast to the mute row, no push-to-talk state is set: the unmute must reach the
         // audio component with just the setting on.
         BridgeConfig config;
         config.muteBackgroundAudio = true;
         h.receive({MessageType::configurationChange, std::nullopt, config});
         EXPECT_CALL(*h.audio, unmute());
       },
       expectNothingSent},
      {"start_audio_recording", R"({"type":"start_audio_recording","payload":{}})",
       [](BridgeHarness& h) {
         // One float, four bytes, puts one sample in the buffer. Without it the buffer would be
         // empty anyway, and the zero checked below would prove nothing about clearing.
         const float sample = 1.0f;
         h.offline->appendAudioChunk({reinterpret_cast<const std::uint8_t*>(&sample), 4});
         // The checks sit inside the mock's action because they concern the moment of the call;
         // afterwards the order of clearing and starting could no longer be seen. The empty
         // payload means no device was requested, hence nullopt.
         EXPECT_CALL(*h.recorder, startRecording(Eq(std::nullopt), _)).WillOnce([&h](auto, auto delegate) {
           // The offline buffer is cleared before the recorder starts.
           EXPECT_EQ(h.offline->bufferedSamples(), 0u);
           // The recorder gets a weak pointer to the delegate, so it has to be locked before the
           // two can be compared.
           EXPECT_EQ(delegate.lock().get(), h.delegate.get());
         });
       },
       expectNothingSent},
      {"stop_audio_recording", R"({"type":"stop_audio_recording"})",
       [](BridgeHarness& h) { EXPECT_CALL(*h.recorder, stopRecording(_)); },
       [](BridgeHarness& h) {
         // Drains again after the test body's own drain: that nothing was sent means something
         // only once follow-up work has had its chance to send.
         h.drain();
         EXPECT_TRUE(sentOf(h, MessageType::offlineTranscript).empty());
         EXPECT_TRUE(sentOf(h, MessageType::audioError).empty());
       }},
      {"switch_audio_device", R"({"type":"switch_audio_device","payload":{"deviceId":"usb-1"}})",
       [](BridgeHarness& h) { EXPECT_CALL(*h.recorder, switchDevice("usb-1")); }, expectNothingSent},
      {"get_native_audio_devices", R"({"type":"get_native_audio_devices","id":"7"})", nullptr,
       [](BridgeHarness& h) {
         auto answers = sentOf(h, MessageType::nativeAudioDevices);
         ASSERT_EQ(answers.size(), 1u);
         EXPECT_EQ(answers[0].id, "7");
         const auto& devices = answers[0].payloadAs<NativeAudioDevicesPayload>()->devices;
         // One microphone gives two entries: first an alias whose id has the TN_DEFAULT_ prefix,
         // then the device under its own id. The assertion on the size guards the indexing below.
         ASSERT_EQ(devices.size(), 2u);
         EXPECT_EQ(devices[0], (AudioDeviceInfo{"TN_DEFAULT_BuiltInMicrophoneDevice", "Built-in Microphone", true, "unknown"}));
         EXPECT_EQ(devices[1], (AudioDeviceInfo{"BuiltInMicrophoneDevice", "Built-in Microphone", true, "unknown"}));
       }},
      {"delete_offline_model", R"({"type":"delete_offline_model","id":"d1","payload":{"model":"ostrel-lite"}})",
       [](BridgeHarness& h) { h.offline->setOnDisk("ostrel-lite", true); },
       [](BridgeHarness& h) {
         EXPECT_EQ(h.offline->removedModels(), std::vector<std::string>{"ostrel-lite"});
         // The model was put on disk in the setup, so its false in this list shows that the answer
         // is made after the removal, not before.
         EXPECT_EQ(h.channel->sent(),
                   (std::vector<Message>{{MessageType::downloadedModels, "d1",
                                          DownloadedModelsPayload{{{"parakeet", false}, {"ostrel-lite", false}}}}}));
       }},
      {"get_offline_model_status", R"({"type":"get_offline_model_status","id":"3"})", nullptr,
       [](BridgeHarness& h) {
         // The same payload as the status sent after a bootstrap, but this one answers a query and
         // so carries its id.
         EXPECT_EQ(h.channel->sent(), (std::vector<Message>{{MessageType::offlineModelStatus, "3",
                                                             OfflineModelStatusPayload{"idle", 0, std::nullopt}}}));
       }},
      {"get_downloaded_models", R"({"type":"get_downloaded_models","id":"g"})", nullptr,
       [](BridgeHarness& h) {
         EXPECT_EQ(h.channel->sent(),
                   (std::vector<Message>{{MessageType::downloadedModels, "g",
                                          DownloadedModelsPayload{{{"parakeet", false}, {"ostrel-lite", false}}}}}));
       }},
      {"send_offline_audio_chunk", R"({"type":"send_offline_audio_chunk","payload":{"audioDataBase64":"AACAPwAAAEA="}})",
       nullptr,
       [](BridgeHarness& h) {
         // Twelve base64 characters with one padding sign decode to 8 bytes, which are two floats
         // of 4 bytes.
         EXPECT_EQ(h.offline->bufferedSamples(), 2u);
         expectNothingSent(h);
       }},
      {"download_offline_model",
       R"({"type":"download_offline_model","payload":{"model":"ostrel-lite","version":"2","files":{"a.bin":"https://cdn.example/a","b/c.json":"http://cdn.example/c"}}})",
       nullptr,
       [](BridgeHarness& h) {
         // Reports can still be arriving after the drain, so this waits for the fourth one. Only
         // the sequence of statuses is compared; progress values are left open.
         auto reports = h.channel->waitFor(MessageType::offlineModelStatus, 4);
         std::vector<std::string> statuses;
         for (auto& report : reports) statuses.push_back(report.payloadAs<OfflineModelStatusPayload>()->status);
         EXPECT_EQ(statuses, (std::vector<std::string>{"downloading", "downloading", "downloading", "ready"}));
         EXPECT_EQ(h.offline->currentModel(), "ostrel-lite");
         ASSERT_EQ(h.offline->urlDownloads().size(), 1u);
         EXPECT_EQ(h.offline->urlDownloads()[0].version, "2");
       }},
  };
  return cases;
}

class DispatchTable : public ::testing::TestWithParam<DispatchCase> {};

// A new harness for each row keeps state such as the configuration or buffered samples from
// leaking into the next one.
TEST_P(DispatchTable, EachInboundTypeReachesItsComponentAndIsAnswered) {
  const DispatchCase& c = GetParam();
  BridgeHarness h;
  h.start();
  h.bootstrap();
  if (c.expect) c.expect(h);
  // Drops what start, bootstrap and the row's setup have sent, so that `check` sees just the
  // answers to the row's frame.
  h.channel->clear();
  h.receiveJson(c.json);
  h.drain();
  c.check(h);
  // Only the four queries echo an id; nothing else carries one.
  for (const auto& message : h.channel->sent()) {
    // A model status goes out both as an answer and unasked, so its type alone doesn't tell which
    // it is. It counts as a query's answer when it has an id; the get_offline_model_status row
    // compares that id itself.
    const bool query = message.type == MessageType::nativeAudioDevices || message.type == MessageType::downloadedModels ||
                       (message.type == MessageType::offlineModelStatus && message.id);
    if (!query) {
      EXPECT_FALSE(message.id.has_value()) << rawValue(message.type);
    }
  }
}

// The row's name ends the test's name, as in
// InboundTypes/DispatchTable.EachInboundTypeReachesItsComponentAndIsAnswered/heartbeat.
INSTANTIATE_TEST_SUITE_P(InboundTypes, DispatchTable, ::testing::ValuesIn(dispatchCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Fails when an inbound type is added without a row. This relies on allMessageTypes() listing the
// inbound types before pttStart, since the loop stops there.
TEST(DispatchTableCoverage, EveryInboundTypeHasARow) {
  std::set<std::string> covered;
  for (const auto& c : dispatchCases()) covered.insert(c.name);
  for (MessageType type : allMessageTypes()) {
    if (type == MessageType::pttStart) break;  // the outbound cases follow
    EXPECT_TRUE(covered.contains(std::string(rawValue(type)))) << rawValue(type);
  }
  // Catches the opposite case: a row whose name is no inbound type passes the loop unnoticed but
  // raises the count to 23. The number has to grow with each new inbound type.
  EXPECT_EQ(covered.size(), 22u);
}

// Starts the bridge but, unlike the table's body, sends no bootstrap. The log capture is a member,
// so it exists before SetUp and also sees the lines written during start.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.start();
    h.channel->clear();
  }
  BridgeHarness h;
  testing_support::SystemLogCapture log;
};

// The counterpart to the table's query rows: an answer echoes an id if there was one and doesn't
// invent one otherwise.
TEST_F(DispatchTest, QueriesWithoutIdAreAnsweredWithoutId) {
  h.receiveJson(R"({"type":"get_native_audio_devices"})");
  h.receiveJson(R"({"type":"get_offline_model_status"})");
  h.receiveJson(R"({"type":"get_downloaded_models"})");
  ASSERT_EQ(h.channel->sent().size(), 3u);
  for (const auto& message : h.channel->sent()) EXPECT_FALSE(message.id.has_value());
}

TEST_F(DispatchTest, AnOutboundTypeIsLoggedAsUnhandledAndNotAnswered) {
  // A well-formed frame of a known type that the bridge itself normally sends, so it is the
  // dispatch that turns it away, with one log line.
  h.receiveJson(R"({"type":"paste_ack","payload":{"success":true,"timestamp":12.5}})");
  auto lines = log.messagesContaining("Unhandled message: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("paste_ack"), std::string::npos);
  EXPECT_TRUE(h.channel->sent().empty());
}

// Two edge cases in one: the empty text is still handed to the applier, with a logged length of 0,
// and the applier's false is passed on in the acknowledgement. No application was activated, so
// the front bundle is logged as unknown.
TEST_F(DispatchTest, AFailedInsertionIsAcknowledgedFalseAndAnEmptyPasteStillRuns) {
  h.applier->result = false;
  h.receive({MessageType::paste, std::nullopt, std::string("")});
  EXPECT_EQ(h.applier->texts(), std::vector<std::string>{""});
  EXPECT_EQ(h.channel->sent(),
            (std::vector<Message>{{MessageType::pasteAck, std::nullopt, PasteAckPayload{false, kNowSeconds}}}));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "handleInsert start. textLength=0, frontmostBundle=unknown"));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "handleInsert finished. success=false"));
}

// The exception must end inside the handler and become an ordinary negative acknowledgement, so
// the sender gets the same answer as for an applier that returns false.
TEST_F(DispatchTest, AnInsertionThatThrowsAnythingIsStillAcknowledgedFalse) {
  h.applier->throwsUnknown = true;
  h.receive({MessageType::paste, std::nullopt, std::string("text")});
  EXPECT_EQ(h.channel->sent(),
            (std::vector<Message>{{MessageType::pasteAck, std::nullopt, PasteAckPayload{false, kNowSeconds}}}));
  EXPECT_TRUE(log.contains(platform::LogLevel::error, "Text insertion failed with an unknown error"));
}

TEST_F(DispatchTest, PasteLogsLengthInCharactersAndTheFrontBundle) {
  auto app = h.desktop.launchApplication("Notes", "com.example.notes");
  h.desktop.simulatedWorkspace().activate(app.processIdentifier);
  // The length is in characters as a reader sees them: "héllo" and the space make 6, and the
  // waving hand with its skin tone counts as 1, which gives 7. Code points would give 8 and UTF-8
  // bytes 15.
  h.receive({MessageType::paste, std::nullopt, std::string("h\xC3\xA9llo \xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD")});
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Received paste request. textLength=7"));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "handleInsert start. textLength=7, frontmostBundle=com.example.notes"));
}

TEST_F(DispatchTest, ConfigurationChangeLogsTheOfflineSettings) {
  // A default configuration names no model, and the log line writes that absence as 'nil'.
  h.receive({MessageType::configurationChange, std::nullopt, BridgeConfig{}});
  EXPECT_TRUE(log.contains(platform::LogLevel::info,
                           "📦 handleConfigurationChange: offlineModeEnabled=false, transcriptionModel='nil'"));
}

TEST_F(DispatchTest, RecordingStartsWithTheRequestedDevice) {
  // The table's row covers a request without a device. The expectation is verified when the mock
  // is destroyed, so nothing follows the frame here.
  EXPECT_CALL(*h.recorder, startRecording(Optional(std::string("usb-1")), _));
  h.receiveJson(R"({"type":"start_audio_recording","payload":{"deviceId":"usb-1"}})");
}

// Calls the delegate directly, in the recorder's place, and checks what the bridge makes of each
// callback.
class RecorderCallbackTest : public DispatchTest {};

TEST_F(RecorderCallbackTest, ChunksAreSentAsBase64AndBufferedOnlyInOfflineMode) {
  const std::vector<std::uint8_t> chunk = {0, 0, 128, 63, 0, 0, 0, 64};  // 1.0f, 2.0f
  // Offline mode hasn't been switched on yet, so this chunk is sent but not buffered.
  h.delegate->audioRecorderDidReceiveAudioChunk(*h.recorder, chunk, 0.125);
  EXPECT_EQ(h.offline->bufferedSamples(), 0u);
  BridgeConfig config;
  config.offlineModeEnabled = true;
  h.offline->setReady(true);
  h.receive({MessageType::configurationChange, std::nullopt, config});
  h.delegate->audioRecorderDidReceiveAudioChunk(*h.recorder, chunk, 0.125);
  // Two samples, not four: the chunk from before the switch was not kept. Both chunks were sent,
  // though, since offline mode adds buffering and doesn't replace sending.
  EXPECT_EQ(h.offline->bufferedSamples(), 2u);
  auto chunks = h.channel->sentOfType(MessageType::audioChunk);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(*chunks[1].payloadAs<AudioChunkPayload>(), (AudioChunkPayload{"AACAPwAAAEA=", 16000, 1, 0.125}));
}

TEST_F(RecorderCallbackTest, ErrorsAreFatalExceptAMissingDeviceWithFallback) {
  // The fallback error is the one case marked as not fatal, because recording goes on with the
  // other device; its message names both, the requested one first. Any std::exception's own text
  // is used as the message, as the runtime_error shows.
  h.delegate->audioRecorderDidEncounterError(*h.recorder, RecorderError::deviceNotFoundWithFallback("usb", "mic"));
  h.delegate->audioRecorderDidEncounterError(*h.recorder, RecorderError::microphonePermissionDenied());
  h.delegate->audioRecorderDidEncounterError(*h.recorder, std::runtime_error("device vanished"));
  auto errors = h.channel->sentOfType(MessageType::audioError);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(*errors[0].payloadAs<AudioErrorPayload>(),
            (AudioErrorPayload{"Requested audio device (usb) not found. Recording continued using device (mic).", false}));
  EXPECT_TRUE(errors[1].payloadAs<AudioErrorPayload>()->isFatal);
  EXPECT_EQ(*errors[2].payloadAs<AudioErrorPayload>(), (AudioErrorPayload{"device vanished", true}));
  EXPECT_TRUE(log.contains(platform::LogLevel::error, "AudioRecorder error: device vanished"));
}

TEST_F(RecorderCallbackTest, StartAndDeviceChangeAreConfirmedWithTheDeviceName) {
  // The default device is "mic", deliberately not the "usb" used in the callbacks, so that a name
  // looked up by id can be told from the default's name.
  h.desktop.simulatedAudioCaptureDevices().setDevices({{"mic", "Built-in"}, {"usb", "USB Mic"}}, "mic");
  h.onLoop([&](AppDelegate& d) {
    d.audioRecorderDidStart(*h.recorder, std::string("usb"));
    d.audioRecorderDidStart(*h.recorder, std::string("TN_DEFAULT_usb"));
    d.audioRecorderDeviceDidChange(*h.recorder, std::string("usb"));
  });
  EXPECT_EQ(h.channel->sent(),
            (std::vector<Message>{
                {MessageType::audioDeviceConfirmed, std::nullopt, AudioDeviceConfirmedPayload{"usb", "USB Mic"}},
                {MessageType::audioDeviceConfirmed, std::nullopt, AudioDeviceConfirmedPayload{"TN_DEFAULT_usb", "Built-in"}},
                {MessageType::audioDeviceChanged, std::nullopt, AudioDeviceChangedPayload{std::string("usb")}}}));
}

}  // namespace

}  // namespace dispatch_tests
