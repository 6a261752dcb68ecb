/*
 * Drives the bridge through a test harness whose offline model manager, recorder and clock are
 * controlled by the tests, and checks what it sends back and logs. A test first sets the manager's
 * state (on disk, ready, held, failing), then hands in a message, because tasks are chosen while
 * that message is handled. Model work then reports through the channel, where helpers poll for
 * statuses. The dictation tests add recorded chunks, a stop and the recorder's confirmation, after
 * which one transcript or one audio error is expected. Holds on downloads and loads fix the order
 * of events that would otherwise race.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/BridgeHarness.hpp"
#include "tests/support/SystemLogCapture.hpp"

namespace offline_model_tests {

namespace {

using namespace tovin;
using testing_support::BridgeHarness;
using ::testing::_;

using Status = OfflineModelStatusPayload;

// The bridge is started but not bootstrapped here, so the channel holds no status until a test
// asks for one or causes one.
class OfflineModelTest : public ::testing::Test {
 protected:
  void SetUp() override { h.start(); }

  // Takes a snapshot of the statuses sent so far, in order. Replies to status queries are in it
  // too, since the request id is dropped.
  std::vector<Status> statuses() {
    std::vector<Status> found;
    for (auto& message : h.channel->sentOfType(MessageType::offlineModelStatus)) {
      found.push_back(*message.payloadAs<Status>());
    }
    return found;
  }
  // Polls until at least `count` statuses have the given name, whatever their progress or error.
  // The 20000 sleeps of 1 ms bound the wait to 20 seconds or somewhat more; after that the list is
  // returned as it stands, so the caller's own expectations show what was missing.
  std::vector<Status> waitForStatuses(const std::string& status, std::size_t count) {
    for (int i = 0; i < 20000; ++i) {
      std::size_t seen = 0;
      for (auto& s : statuses()) seen += s.status == status;
      if (seen >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // This is a fresh snapshot, so it can hold more than the loop saw.
    return statuses();
  }
  // Compares whole statuses, so the progress and the error text must match as well as the name:
  // "downloading" at 0.3 is not counted as "downloading" at 0.6.
  static std::size_t count(const std::vector<Status>& list, const Status& wanted) {
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), wanted));
  }
  // Without an argument the model stays unset; the tests then rely on "parakeet" being the one
  // used, as when they put it on disk before configuring.
  static BridgeConfig offlineConfig(std::optional<std::string> model = std::nullopt) {
    BridgeConfig config;
    config.offlineModeEnabled = true;
    config.transcriptionModel = std::move(model);
    return config;
  }
  void configure(const BridgeConfig& config) { h.receive({MessageType::configurationChange, std::nullopt, config}); }
  // Tasks are submitted while the message is handled: once the model work is idle, a wrongly
  // started one has run and shown itself.
  void expectNoTask() {
    h.delegate->waitUntilModelWorkIdle();
    // Demands that no status at all was sent, so this helper suits tests that configure without a
    // bootstrap: a bootstrap sends an initial "idle" of its own.
    EXPECT_TRUE(statuses().empty());
    EXPECT_EQ(h.offline->downloadModelCalls(), 0);
  }

  BridgeHarness h;
  testing_support::SystemLogCapture log;
};

TEST_F(OfflineModelTest, StatusQueryReportsWhatIsOnDiskOrLoadedWithTheRequestId) {
  const Message query{MessageType::getOfflineModelStatus, std::string("3"), std::nullopt};
  h.receive(query);
  h.offline->setOnDisk("parakeet", true);
  h.receive(query);
  // Taking the model off the disk again leaves the loaded engine as the only reason for the third
  // answer to be "ready".
  h.offline->setOnDisk("parakeet", false);
  h.offline->setReady(true);
  h.receive(query);
  const Message idle{MessageType::offlineModelStatus, "3", Status{"idle", 0, std::nullopt}};
  const Message ready{MessageType::offlineModelStatus, "3", Status{"ready", 1, std::nullopt}};
  // The whole channel is compared, so the queries must cause no message beyond their three
  // answers.
  EXPECT_EQ(h.channel->sent(), (std::vector<Message>{idle, ready, ready}));
}

TEST_F(OfflineModelTest, BootstrapSwitchingOfflineOnFiresThreeTasksThatShareOneDownload) {
  h.offline->setDownloadProgress({0.3, 0.6});
  // The hold keeps the first download from finishing before the other two tasks ask for it; only
  // then is sharing certain to be what gets tested.
  h.offline->holdDownloads();
  h.bootstrap(offlineConfig());
  ASSERT_TRUE(h.offline->waitForDownloadCallers(3));
  // While the download runs, the query still answers from the disk.
  h.receive({MessageType::getOfflineModelStatus, std::string("q"), std::nullopt});
  std::vector<Message> answers;
  for (auto& message : h.channel->sentOfType(MessageType::offlineModelStatus)) {
    // Only the reply to the query carries an id, which separates it from the initial status and
    // the tasks' reports.
    if (message.id) answers.push_back(message);
  }
  EXPECT_EQ(answers, (std::vector<Message>{{MessageType::offlineModelStatus, "q", Status{"idle", 0, std::nullopt}}}));
  h.offline->releaseDownloads();

  auto reports = waitForStatuses("ready", 3);
  EXPECT_EQ(h.offline->downloadsRun(), 1);
  EXPECT_EQ(h.offline->downloadModelCalls(), 3);
  EXPECT_EQ(count(reports, {"ready", 1, std::nullopt}), 3u);
  EXPECT_EQ(count(reports, {"downloading", 1, std::nullopt}), 3u);
  // Each task's own 0 and each caller's 0; only the creator reports the intermediate values.
  EXPECT_EQ(count(reports, {"downloading", 0, std::nullopt}), 6u);
  EXPECT_EQ(count(reports, {"downloading", 0.3, std::nullopt}), 1u);
  EXPECT_EQ(count(reports, {"downloading", 0.6, std::nullopt}), 1u);
  EXPECT_EQ(count(reports, {"idle", 0, std::nullopt}), 2u);  // the initial status and the answer
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Offline mode enabled - downloading ASR model..."));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Offline model changed - downloading new model..."));
  EXPECT_TRUE(log.waitFor(platform::LogLevel::info, "Offline ASR model ready after model change"));
  // The searched text is also the beginning of "Offline ASR model ready after model change". The
  // two matches are therefore that line and one more, although three tasks report "ready".
  EXPECT_TRUE(log.waitForCount("Offline ASR model ready", 2));
  EXPECT_EQ(log.messagesContaining("Offline ASR model ready").size(), 2u);
}

// A configuration change starts two tasks here, against three after a bootstrap, so two errors are
// awaited. Each task has its own log line, but both send the same status with progress 0 and the
// manager's text.
TEST_F(OfflineModelTest, AFailedDownloadReportsErrorWithTheFailureText) {
  h.offline->setDownloadFailure("network down");
  configure(offlineConfig());
  auto reports = waitForStatuses("error", 2);
  EXPECT_EQ(count(reports, {"error", 0, std::string("network down")}), 2u);
  EXPECT_TRUE(log.waitFor(platform::LogLevel::error, "Failed to initialize offline ASR: network down"));
  EXPECT_TRUE(log.waitFor(platform::LogLevel::error, "Failed to download offline ASR model: network down"));
  EXPECT_EQ(count(reports, {"ready", 1, std::nullopt}), 0u);
}

// The exact list shows a single "downloading" at 0, the one from the manager's caller. A task that
// downloads sends another 0 before it, which is why three of them gave six in the shared download
// test.
TEST_F(OfflineModelTest, AModelOnDiskIsLoadedWithoutATaskReportOfItsOwn) {
  h.offline->setOnDisk("parakeet", true);
  configure(offlineConfig());
  auto reports = waitForStatuses("ready", 1);
  EXPECT_EQ(reports, (std::vector<Status>{{"downloading", 0, std::nullopt},
                                          {"downloading", 1, std::nullopt},
                                          {"ready", 1, std::nullopt}}));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Offline mode enabled - loading ASR model from disk..."));
}

// Offline mode and the model both change in this one message, yet neither change may start a task
// for this model.
TEST_F(OfflineModelTest, OstrelLiteIsNeverDownloadedAutomatically) {
  configure(offlineConfig("ostrel-lite"));
  expectNoTask();
}

TEST_F(OfflineModelTest, ALoadedModelStartsNoTask) {
  h.offline->setReady(true);
  configure(offlineConfig());
  expectNoTask();
}

TEST_F(OfflineModelTest, OfflineModeObserverFiresOnlyOnTheSwitchFromOffToOn) {
  h.offline->setOnDisk("parakeet", true);  // so only the observer's task can start
  configure(offlineConfig());
  waitForStatuses("ready", 1);
  // The first task left the model loaded, and a loaded model starts no task by itself. Clearing
  // that makes the unchanged offline mode the only thing that can prevent a second call.
  h.offline->setReady(false);
  configure(offlineConfig());  // still on: no new observer task
  h.delegate->waitUntilModelWorkIdle();
  EXPECT_EQ(h.offline->downloadModelCalls(), 1);
}

// The main application switches the model while the hub download of the former one runs: the
// download loads nothing, and the tasks report what the status query says, not "ready".
TEST_F(OfflineModelTest, ADownloadOvertakenByAModelSwitchReportsWhatIsLoaded) {
  h.offline->holdDownloads();
  h.bootstrap(offlineConfig());
  ASSERT_TRUE(h.offline->waitForDownloadCallers(3));
  // The switch has to arrive while the three callers are still held, so that the download ends for
  // a model that is no longer chosen. It starts no task of its own, which keeps the count of
  // "idle" reports at 1 + 3 = 4.
  configure(offlineConfig("ostrel-lite"));
  h.offline->releaseDownloads();
  // No "ready" is expected, so there is no status to poll for; the test waits for the work itself
  // to end.
  h.delegate->waitUntilModelWorkIdle();
  const auto reports = statuses();
  EXPECT_EQ(count(reports, {"ready", 1, std::nullopt}), 0u);
  EXPECT_EQ(count(reports, {"idle", 0, std::nullopt}), 4u);  // the bootstrap's and each task's
  EXPECT_FALSE(h.offline->isReady());
  EXPECT_EQ(log.messagesContaining("Offline ASR model not loaded").size(), 3u);
}

// One request to be refused: `files` maps the name within the model folder to the download
// address, and `errorStart` is the beginning of the expected error text.
struct RefusedRequest {
  const char* name;
  std::map<std::string, std::string> files;
  const char* errorStart;
};

// Test names and failure messages show the case's name.
void PrintTo(const RefusedRequest& c, std::ostream* os) { *os << c.name; }

class RefusedDownloads : public OfflineModelTest, public ::testing::WithParamInterface<RefusedRequest> {};

// The refusal comes after the first "downloading" report but before the manager is given any
// address, hence exactly two reports and an empty list of URL downloads.
TEST_P(RefusedDownloads, NothingLeavesTheModelFolderAndOnlyHttpIsFetched) {
  h.receive({MessageType::downloadOfflineModel, std::nullopt, DownloadOfflineModelPayload{"parakeet", "1", GetParam().files}});
  auto reports = waitForStatuses("error", 1);
  // Stops the test on another size, since the lines below index both reports.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (Status{"downloading", 0, std::nullopt}));
  EXPECT_EQ(reports[1].status, "error");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // "starts with".
  EXPECT_EQ(reports[1].error->rfind(GetParam().errorStart, 0), 0u) << *reports[1].error;
  EXPECT_TRUE(h.offline->urlDownloads().empty());
  EXPECT_TRUE(log.waitFor(platform::LogLevel::error, "Failed to download offline ASR model from URLs: Refused"));
}

// Each case has a single defect: bad names come with an acceptable address and bad addresses with
// the plain name a.bin, so the error shows which check refused it. In "ok/../../x" the first ".."
// only undoes "ok"; the second one climbs out of the folder.
INSTANTIATE_TEST_SUITE_P(
    Mend, RefusedDownloads,
    ::testing::Values(RefusedRequest{"ParentFolder", {{"../escape.bin", "https://cdn.example/a"}}, "Refused model file name"},
                      RefusedRequest{"NestedParent", {{"ok/../../x", "https://cdn.example/a"}}, "Refused model file name"},
                      RefusedRequest{"Absolute", {{"/etc/passwd", "https://cdn.example/a"}}, "Refused model file name"},
                      RefusedRequest{"DotComponent", {{"./a.bin", "https://cdn.example/a"}}, "Refused model file name"},
                      RefusedRequest{"EmptyComponent", {{"a//b.bin", "https://cdn.example/a"}}, "Refused model file name"},
                      RefusedRequest{"EmptyName", {{"", "https://cdn.example/a"}}, "Refused model file name"},
                      RefusedRequest{"FileScheme", {{"a.bin", "file:///etc/passwd"}}, "Refused download address"},
                      RefusedRequest{"FtpScheme", {{"a.bin", "ftp://cdn.example/a"}}, "Refused download address"},
                      RefusedRequest{"NoHost", {{"a.bin", "https:///a"}}, "Refused download address"}),
    [](const auto& info) { return std::string(info.param.name); });

// The scheme in capitals has to pass the address check for the request to reach the manager, whose
// failure text then arrives unchanged, file name included.
TEST_F(OfflineModelTest, AFailedUrlDownloadReportsTheManagersText) {
  h.offline->setDownloadFailure("404");
  h.receive({MessageType::downloadOfflineModel, std::nullopt,
             DownloadOfflineModelPayload{"parakeet", "1", {{"a.bin", "HTTPS://cdn.example/a"}}}});
  auto reports = waitForStatuses("error", 1);
  EXPECT_EQ(reports, (std::vector<Status>{{"downloading", 0, std::nullopt},
                                          {"error", 0, std::string("Download failed for a.bin: 404")}}));
}

TEST_F(OfflineModelTest, InvalidBase64ChunkIsLoggedAndIgnored) {
  h.receiveJson(R"({"type":"send_offline_audio_chunk","payload":{"audioDataBase64":"!"}})");
  // Only the space at the end spoils this text, so whitespace is not skipped when decoding.
  h.receiveJson(R"({"type":"send_offline_audio_chunk","payload":{"audioDataBase64":"AACAPw== "}})");
  EXPECT_EQ(log.messagesContaining("OfflineASR: Failed to decode base64 audio chunk").size(), 2u);
  EXPECT_EQ(h.offline->bufferedSamples(), 0u);
  EXPECT_TRUE(h.channel->sent().empty());
}

// Adds dictation to the base fixture: offline mode is on, the model counts as loaded, and the
// recorder confirms a stop only when the test says so.
class OfflineTranscriptionTest : public OfflineModelTest {
 protected:
  void SetUp() override {
    OfflineModelTest::SetUp();
    // Must precede the configuration: with the model ready no download task starts, so none
    // disturbs the dictation.
    h.offline->setReady(true);
    configure(offlineConfig());
    h.channel->clear();
    // Keeps the callback instead of running it, which opens the gap between the stop and the last
    // chunk that these tests need. `this->` is required because the parameter hides the member.
    ON_CALL(*h.recorder, stopRecording(_)).WillByDefault([this](std::function<void()> delivered) {
      std::lock_guard lock(mutex);
      this->delivered = std::move(delivered);
    });
  }
  // Feeds silence at four bytes a sample and 16 samples a millisecond: 1600 samples become 6400
  // zero bytes and a duration of 100.
  void chunk(int samples) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(samples) * 4, 0);
    h.delegate->audioRecorderDidReceiveAudioChunk(*h.recorder, bytes, samples / 16.0);
  }
  void recorderDelivers() {
    std::function<void()> callback;
    {
      // The callback is copied under the lock and run outside it, so it may lead back to
      // stopRecording without a deadlock.
      std::lock_guard lock(mutex);
      callback = delivered;
    }
    ASSERT_TRUE(callback);
    // The recorder's delegate queue: another thread.
    std::thread([&] { callback(); }).join();
  }

  std::mutex mutex;
  std::function<void()> delivered;
};

TEST_F(OfflineTranscriptionTest, TheTranscriptIncludesTheLastPartialChunk) {
  chunk(1600);
  h.receiveJson(R"({"type":"stop_audio_recording"})");
  // The stop alone must not transcribe, or the chunk still to come would be lost: 1600 samples now
  // and 400 later must give "2000 samples".
  EXPECT_TRUE(h.channel->sentOfType(MessageType::offlineTranscript).empty());
  chunk(400);  // the partial chunk the stop flushes
  recorderDelivers();
  auto transcripts = h.channel->waitFor(MessageType::offlineTranscript);
  ASSERT_EQ(transcripts.size(), 1u);
  EXPECT_EQ(*transcripts[0].payloadAs<OfflineTranscriptPayload>(), (OfflineTranscriptPayload{"2000 samples", 0}));
}

struct NextDictationCase {
  const char* name;
  bool loadHeld;             // the transcription waits for its model meanwhile
  bool startBeforeDelivery;  // the start comes before the recorder's last chunk is out
};

// Test names and failure messages show the case's name.
void PrintTo(const NextDictationCase& c, std::ostream* os) { *os << c.name; }

class NextDictationConcurrently : public OfflineTranscriptionTest,
                                  public ::testing::WithParamInterface<NextDictationCase> {};

// The next dictation starts (and empties the buffer) before the stopped one's transcription
// has run: the stopped one is transcribed whole, and the next one's audio stays buffered.
TEST_P(NextDictationConcurrently, StartingTakesNothingFromTheStoppedDictation) {
  // An unloaded model makes the transcription load it first, and the hold stops it there.
  if (GetParam().loadHeld) {
    h.offline->setReady(false);
    h.offline->holdLoads();
  }
  chunk(1600);
  h.receiveJson(R"({"type":"stop_audio_recording"})");
  if (GetParam().startBeforeDelivery) h.receiveJson(R"({"type":"start_audio_recording","payload":{}})");
  chunk(400);  // the stopped recording's last partial chunk
  recorderDelivers();
  if (GetParam().loadHeld) {
    // Without this wait the next start could come before the transcription reached its load, and
    // the case would not test what it names.
    ASSERT_TRUE(h.offline->waitForHeldLoad());
  }
  if (!GetParam().startBeforeDelivery) h.receiveJson(R"({"type":"start_audio_recording","payload":{}})");
  chunk(800);  // the next dictation's
  h.offline->releaseLoads();
  auto transcripts = h.channel->waitFor(MessageType::offlineTranscript);
  ASSERT_EQ(transcripts.size(), 1u);
  EXPECT_EQ(transcripts[0].payloadAs<OfflineTranscriptPayload>()->text, "2000 samples");
  // The 400 late samples belong to the stopped dictation even if the start came before them, so
  // 1600 + 400 are transcribed and just the 800 that follow stay.
  EXPECT_EQ(h.offline->bufferedSamples(), 800u);
}

INSTANTIATE_TEST_SUITE_P(OfflineTranscription, NextDictationConcurrently,
                         ::testing::Values(NextDictationCase{"WhileTheModelLoads", true, false},
                                           NextDictationCase{"BeforeTheLastChunk", false, true},
                                           NextDictationCase{"BeforeTheLastChunkWhileTheModelLoads", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OfflineTranscriptionTest, ARecorderThatNeverConfirmsIsWaitedForOnlyBoundedly) {
  chunk(800);
  h.receiveJson(R"({"type":"stop_audio_recording"})");
  // Moves the harness clock past the limit on waiting for the recorder; the 800 samples already
  // buffered are then transcribed without its confirmation.
  h.clock.advance(std::chrono::seconds(2));
  auto transcripts = h.channel->waitFor(MessageType::offlineTranscript);
  ASSERT_EQ(transcripts.size(), 1u);
  EXPECT_EQ(transcripts[0].payloadAs<OfflineTranscriptPayload>()->text, "800 samples");
  EXPECT_TRUE(log.contains(platform::LogLevel::error, "did not confirm its last chunk"));
  recorderDelivers();  // a late confirmation starts nothing more
  // Lets work queued by the late callback finish before the transcripts are counted again.
  h.drain();
  EXPECT_EQ(h.channel->sentOfType(MessageType::offlineTranscript).size(), 1u);
}

// The empty buffer is reported only after the recorder has confirmed, as a last chunk could still
// have filled it.
TEST_F(OfflineTranscriptionTest, NothingRecordedIsANonFatalAudioError) {
  h.receiveJson(R"({"type":"stop_audio_recording"})");
  recorderDelivers();
  auto errors = h.channel->waitFor(MessageType::audioError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(*errors[0].payloadAs<AudioErrorPayload>(),
            (AudioErrorPayload{"No audio data buffered for transcription", false}));
  EXPECT_TRUE(log.waitFor(platform::LogLevel::error,
                          "OfflineASR transcription error: No audio data buffered for transcription"));
}

TEST_F(OfflineTranscriptionTest, AModelThatCannotLoadIsANonFatalAudioError) {
  // Undoes the fixture's loaded state, so that the transcription has to load the model and meets
  // the failure; its text reaches the application unchanged.
  h.offline->setReady(false);
  h.offline->setInitializeFailure("model files are damaged");
  chunk(1600);
  h.receiveJson(R"({"type":"stop_audio_recording"})");
  recorderDelivers();
  auto errors = h.channel->waitFor(MessageType::audioError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(*errors[0].payloadAs<AudioErrorPayload>(), (AudioErrorPayload{"model files are damaged", false}));
}

}  // namespace

}  // namespace offline_model_tests
