#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "Platform/Runtime/SafePath.hpp"
#include "Tessaro/ASR/AsrModels.hpp"
#include "TovinMacOSBridge/Audio/OfflineASRError.hpp"
#include "TovinMacOSBridge/Audio/OfflineASRManager.hpp"
#include "tests/Tessaro/HubFixture.hpp"
#include "tests/support/OfflineModelFixtures.hpp"
#include "tests/support/SocketClient.hpp"

namespace offline_asr_manager_tests {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessaro::AsrModels;
using tessaro::AsrModelVersion;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::eventually;
using testing_support::OfflineModelFixtures;
using tovin::OfflineASRError;
using tovin::OfflineASRErrorCase;
using tovin::OfflineASRManager;

// Progress values a callback received, from any thread.
class ProgressLog {
 public:
  tovin::IOfflineASRManager::Progress callback() {
    return [this](double value) {
      std::lock_guard lock(mutex_);
      values_.push_back(value);
    };
  }
  std::vector<double> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> values_;
};

// The manager over a fresh home, with the package's hub pointed at a local hub and the
// simulated download progress on a manual clock.
class OfflineASRManagerTest : public hub_fixture::HubTest {
 protected:
  fs::path parakeetFolder() const { return OfflineASRManager::modelFolder("parakeet"); }
  fs::path liteFolder() const { return OfflineASRManager::modelFolder("ostrel-lite"); }

  void append(const std::vector<float>& samples) { manager.appendAudioChunk(OfflineModelFixtures::chunkBytes(samples)); }
  // A dictation as the bridge runs one: its audio arrives as a chunk and the stop takes the
  // buffered samples for the transcription.
  std::vector<float> dictate(const std::vector<float>& samples) {
    append(samples);
    return manager.takeBufferedSamples();
  }

  // The parakeet engine, loaded from the hub.
  void loadParakeet() {
    OfflineModelFixtures::publishParakeet(hub, staging.path());
    manager.initialize({});
    ASSERT_TRUE(manager.isReady());
  }

  template <typename Action>
  static std::string failureText(Action action) {
    try {
      action();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }
  template <typename Action>
  static std::optional<OfflineASRErrorCase> failureCase(Action action) {
    try {
      action();
    } catch (const OfflineASRError& error) {
      return error.kind();
    }
    return std::nullopt;
  }

  // Files directly in `folder`, by name.
  static std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  platform::ManualClock clock;
  OfflineASRManager manager{OfflineASRManager::Options{&clock, {}}};
};

TEST_F(OfflineASRManagerTest, ChunksAppendWholeLittleEndianSamples) {
  struct Case {
    std::size_t bytes;
    std::size_t samples;
  };
  std::size_t expected = 0;
  for (const Case& c : {Case{3, 0}, Case{6, 1}, Case{6400, 1600}, Case{0, 0}}) {
    manager.appendAudioChunk(std::vector<std::uint8_t>(c.bytes, 0));
    expected += c.samples;
    EXPECT_EQ(manager.bufferedSampleCount(), expected) << c.bytes << " bytes";
  }
  manager.clearBuffer();
  EXPECT_EQ(manager.bufferedSampleCount(), 0u);
}

// Chunks come from the socket in any mode and of any size: the buffer keeps one dictation of a
// bounded length, and gives a long dictation's storage back once it is over.
TEST_F(OfflineASRManagerTest, TheBufferIsBoundedAndALongDictationsStorageIsGivenBack) {
  OfflineASRManager bounded{OfflineASRManager::Options{&clock, {4000, 2000}}};
  const std::vector<std::uint8_t> chunk(6400, 0);
  for (int i = 0; i < 5; ++i) bounded.appendAudioChunk(chunk);
  EXPECT_EQ(bounded.bufferedSampleCount(), 4000u);
  EXPECT_EQ(log.messagesContaining("OfflineASR: The dictation reached the longest one kept").size(), 1u);
  EXPECT_EQ(bounded.takeBufferedSamples().size(), 4000u);
  EXPECT_EQ(bounded.bufferedSampleCapacity(), 0u);
  for (int i = 0; i < 5; ++i) bounded.appendAudioChunk(chunk);
  bounded.clearBuffer();
  EXPECT_EQ(bounded.bufferedSampleCapacity(), 0u);
}

TEST_F(OfflineASRManagerTest, ShortDictationsArePaddedToOneSecondAndLongOnesAreNot) {
  loadParakeet();
  struct Case {
    std::size_t samples;
    const char* logged;
  };
  for (const Case& c : {Case{8000, "Transcribing 16000 samples (1.0s) using model 'parakeet'"},
                        Case{48000, "Transcribing 48000 samples (3.0s) using model 'parakeet'"}}) {
    auto samples = dictate(OfflineModelFixtures::bothWords(c.samples));
    EXPECT_EQ(manager.bufferedSampleCount(), 0u);
    EXPECT_EQ(manager.transcribe(std::move(samples), {}), "hello world") << c.samples;
    EXPECT_EQ(log.messagesContaining(c.logged).size(), 1u) << c.logged;
  }
  EXPECT_EQ(log.messagesContaining("s — hello world...").size(), 2u);
  // A stop with nothing buffered, twice.
  EXPECT_EQ(failureCase([&] { manager.transcribe(manager.takeBufferedSamples(), {}); }),
            OfflineASRErrorCase::noAudioBuffered);
  EXPECT_EQ(failureText([&] { manager.transcribe(manager.takeBufferedSamples(), {}); }),
            "No audio data buffered for transcription");
}

// A transcription works on the samples it is given and leaves the buffer, where the next
// dictation is being recorded, alone, also when it fails for want of a model.
TEST_F(OfflineASRManagerTest, BeforeALoadTranscriptionFailsAndTheNextDictationsBufferStays) {
  const auto samples = dictate(OfflineModelFixtures::bothWords(16000));
  append(OfflineModelFixtures::bothWords(8000));  // the next dictation has begun
  EXPECT_EQ(failureText([&] { manager.transcribe(samples, {}); }), "Offline ASR manager has not been initialized");
  EXPECT_EQ(manager.bufferedSampleCount(), 8000u);
  EXPECT_EQ(log.messagesContaining("OfflineASR: ❌ Not initialized! isInitialized=false, asrManager=nil").size(), 1u);
  loadParakeet();
  EXPECT_EQ(manager.transcribe(samples, {}), "hello world");
  EXPECT_EQ(manager.bufferedSampleCount(), 8000u);
}

TEST_F(OfflineASRManagerTest, AnyChangeOfTheModelNameDropsTheEngine) {
  loadParakeet();
  manager.setTranscriptionModel(std::nullopt);
  EXPECT_TRUE(manager.isReady());
  EXPECT_EQ(log.messagesContaining("Model unchanged, staying at 'parakeet'").size(), 1u);
  manager.setTranscriptionModel("parakeet-custom");  // still the v2 transducer
  EXPECT_FALSE(manager.isReady());
  EXPECT_EQ(manager.currentModel(), "parakeet-custom");
  EXPECT_EQ(log.messagesContaining("OfflineASR: AsrModelVersion changed from v2 to v2").size(), 1u);
  manager.setTranscriptionModel("ostrel-lite");
  EXPECT_EQ(log.messagesContaining("OfflineASR: AsrModelVersion changed from v2 to ostrelLite").size(), 1u);
  EXPECT_EQ(log.messagesContaining("OfflineASR: No model was loaded, nothing to clear").size(), 1u);
}

TEST_F(OfflineASRManagerTest, AFailedLoadDeletesTheFolderOnceAndRetriesWithAFreshDownload) {
  OfflineModelFixtures::publishParakeet(hub, staging.path());
  // Complete models with a vocabulary that does not parse: the first attempt fails after the
  // store found every file.
  OfflineModelFixtures::parakeet().writeModelSet(parakeetFolder());
  std::ofstream(parakeetFolder() / "parakeet_vocab.json") << "not json";
  std::ofstream(parakeetFolder() / "stale.txt") << "left over";
  manager.initialize({});
  EXPECT_TRUE(manager.isReady());
  EXPECT_FALSE(fs::exists(parakeetFolder() / "stale.txt"));
  EXPECT_EQ(log.messagesContaining("OfflineASR: Model load failed (").size(), 1u);
  // The retry fetched the set once.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(staging.path() / "parakeet")) files += entry.is_regular_file();
  EXPECT_EQ(hub.downloadCount(), files);
}

TEST_F(OfflineASRManagerTest, ALoadFailingTwiceReportsTheSecondErrorAndTheNextInitializeStartsAfresh) {
  // "ostrel-lite" is never fetched from the hub: with no files both attempts fail.
  manager.setTranscriptionModel("ostrel-lite");
  const std::string first = failureText([&] { manager.initialize({}); });
  EXPECT_THAT(first, HasSubstr("ostrel-lite"));
  EXPECT_FALSE(manager.isReady());
  EXPECT_EQ(log.messagesContaining("OfflineASR: Model load failed (").size(), 1u);
  EXPECT_EQ(failureText([&] { manager.initialize({}); }), first);
  EXPECT_EQ(log.messagesContaining("OfflineASR: Model load failed (").size(), 2u);
  EXPECT_EQ(hub.requestCount(), 0u);
}

// The load of the former choice must not leave its engine behind: after the switch to a model
// that is not on disk the manager is not ready, although the parakeet load went through.
TEST_F(OfflineASRManagerTest, AModelChangeDuringASlowLoadInstallsNoStaleEngineConcurrently) {
  OfflineModelFixtures::publishParakeet(hub, staging.path());
  hub.holdUntilReleased("parakeet_vocab.json");
  auto load = std::async(std::launch::async, [&] { return failureText([&] { manager.initialize({}); }); });
  ASSERT_TRUE(eventually([&] {
    for (const auto& request : hub.requests()) {
      if (request.path.ends_with("parakeet_vocab.json")) return true;
    }
    return false;
  }));
  manager.setTranscriptionModel("ostrel-lite");
  hub.releaseHolds();
  EXPECT_THAT(load.get(), HasSubstr("ostrel-lite"));
  EXPECT_FALSE(manager.isReady());
  EXPECT_EQ(manager.currentModel(), "ostrel-lite");
  EXPECT_EQ(log.messagesContaining("OfflineASR: The model changed while it loaded; its engine is not kept").size(), 1u);
  EXPECT_TRUE(manager.isModelDownloaded("parakeet"));
}

// A dictation that arrives while the model loads waits for that load and is transcribed by it.
TEST_F(OfflineASRManagerTest, InitializeDuringALoadWaitsForThatLoadConcurrently) {
  OfflineModelFixtures::publishParakeet(hub, staging.path());
  hub.holdUntilReleased("parakeet_vocab.json");
  auto load = std::async(std::launch::async, [&] { manager.initialize({}); });
  ASSERT_TRUE(eventually([&] { return hub.downloadCount() > 0; }));
  auto samples = dictate(OfflineModelFixtures::bothWords(16000));
  auto dictation = std::async(std::launch::async, [&] {
    manager.initialize({});
    return manager.transcribe(std::move(samples), {});
  });
  ASSERT_TRUE(eventually([&] { return !log.messagesContaining("A model load is running; waiting for it").empty(); }));
  hub.releaseHolds();
  load.get();
  EXPECT_EQ(dictation.get(), "hello world");
  // One load: the files came once.
  EXPECT_EQ(log.messagesContaining("OfflineASR: Models loaded and ready").size(), 1u);
}

TEST_F(OfflineASRManagerTest, AWaitingInitializeEndsWhenItsJobIsCancelledConcurrently) {
  OfflineModelFixtures::publishParakeet(hub, staging.path());
  hub.holdUntilReleased("parakeet_vocab.json");
  auto load = std::async(std::launch::async, [&] { manager.initialize({}); });
  ASSERT_TRUE(eventually([&] { return hub.downloadCount() > 0; }));
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return failureText([&] { manager.initialize(stop.get_token()); });
  });
  ASSERT_TRUE(eventually([&] { return !log.messagesContaining("waiting for it").empty(); }));
  stop.request_stop();
  EXPECT_EQ(waiting.get(), "The operation was cancelled.");
  hub.releaseHolds();
  load.get();
  EXPECT_TRUE(manager.isReady());
}

TEST_F(OfflineASRManagerTest, OverlappingHubDownloadsShareOneTaskWhoseCreatorSeesTheSimulatedProgressConcurrently) {
  OfflineModelFixtures::publishParakeet(hub, staging.path());
  hub.holdUntilReleased("parakeet_vocab.json");
  ProgressLog creator;
  ProgressLog joiner;
  auto first = std::async(std::launch::async, [&] { manager.downloadModel(creator.callback(), {}); });
  ASSERT_TRUE(eventually([&] { return hub.downloadCount() > 0; }));
  auto second = std::async(std::launch::async, [&] { manager.downloadModel(joiner.callback(), {}); });
  ASSERT_TRUE(eventually([&] { return manager.sharedDownloadCallers() == 2; }));
  std::vector<double> simulated{0.0};
  for (int i = 0; i < 3; ++i) {
    clock.advance(300ms);
    simulated.push_back(simulated.back() + 0.02);
  }
  hub.releaseHolds();
  first.get();
  second.get();
  simulated.erase(simulated.begin());
  std::vector<double> expected{0.0};
  expected.insert(expected.end(), simulated.begin(), simulated.end());
  expected.push_back(1.0);
  EXPECT_EQ(creator.values(), expected);
  EXPECT_EQ(joiner.values(), (std::vector<double>{0.0, 1.0}));
  EXPECT_TRUE(manager.isReady());
  EXPECT_EQ(manager.sharedDownloadCallers(), 0u);
  EXPECT_EQ(clock.pendingTimers(), 0u);  // the progress timer ended with its download
  // Loaded already: nothing but the two ends.
  ProgressLog later;
  manager.downloadModel(later.callback(), {});
  EXPECT_EQ(later.values(), (std::vector<double>{0.0, 1.0}));
}

// Every call that shared a failed download reports its failure, each with an error of its own
// (under ThreadSanitizer one exception object shared by the three threads showed as a race).
TEST_F(OfflineASRManagerTest, ConcurrentCallersOfAFailedSharedDownloadEachReportTheFailure) {
  // Nothing published: the listing fails once released, after every call has joined.
  hub.holdUntilReleased("/api/models/");
  std::vector<std::future<std::string>> calls;
  const auto call = [&] { return failureText([&] { manager.downloadModel({}, {}); }); };
  calls.push_back(std::async(std::launch::async, call));
  ASSERT_TRUE(eventually([&] { return hub.listingCount() > 0; }));
  for (int i = 0; i < 2; ++i) calls.push_back(std::async(std::launch::async, call));
  ASSERT_TRUE(eventually([&] { return manager.sharedDownloadCallers() == 3; }));
  hub.releaseHolds();
  const std::string first = calls[0].get();
  EXPECT_NE(first, "no failure");
  EXPECT_EQ(calls[1].get(), first);
  EXPECT_EQ(calls[2].get(), first);
  EXPECT_FALSE(manager.isReady());
  EXPECT_EQ(manager.sharedDownloadCallers(), 0u);
}

TEST_F(OfflineASRManagerTest, TheSimulatedProgressOfAConcurrentDownloadStopsRisingAt95Percent) {
  OfflineModelFixtures::publishParakeet(hub, staging.path());
  hub.holdUntilReleased("parakeet_vocab.json");
  ProgressLog progress;
  auto download = std::async(std::launch::async, [&] { manager.downloadModel(progress.callback(), {}); });
  ASSERT_TRUE(eventually([&] { return hub.downloadCount() > 0 && clock.pendingTimers() > 0; }));
  for (int i = 0; i < 50; ++i) clock.advance(300ms);
  hub.releaseHolds();
  download.get();
  const auto values = progress.values();
  ASSERT_EQ(values.size(), 52u);
  EXPECT_NEAR(values[47], 0.94, 1e-9);  // the 47th event
  EXPECT_EQ(values[48], 0.95);
  EXPECT_EQ(values[50], 0.95);
  EXPECT_EQ(values.back(), 1.0);
}

TEST_F(OfflineASRManagerTest, AModelOnDiskIsLoadedWithoutSimulatedProgress) {
  OfflineModelFixtures::parakeet().writeModelSet(parakeetFolder());
  ProgressLog progress;
  manager.downloadModel(progress.callback(), {});
  EXPECT_EQ(progress.values(), (std::vector<double>{0.0, 1.0}));
  EXPECT_TRUE(manager.isReady());
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(OfflineASRManagerTest, UrlDownloadFetchesWhatIsMissingWritesTheVersionAndLoads) {
  manager.setTranscriptionModel("ostrel-lite");
  EXPECT_EQ(manager.getDownloadedModels(), (std::map<std::string, bool>{{"ostrel-lite", false}, {"parakeet", false}}));
  auto files = OfflineModelFixtures::serveFiles(hub, OfflineModelFixtures::ostrelLite(), "lite", staging.path());
  // One file is there already (an interrupted download) and stays untouched.
  const std::string present = "parakeet_vocab.json";
  fs::create_directories(liteFolder());
  fs::copy_file(staging.path() / "lite" / present, liteFolder() / present);
  // An entry that names no address is skipped.
  files["notes.txt"] = "not an address";
  ProgressLog progress;
  manager.downloadFromURLs("2025.1", files, progress.callback(), {});

  const double n = static_cast<double>(files.size());
  std::vector<double> expected;
  for (std::size_t k = 1; k < files.size(); ++k) expected.push_back(static_cast<double>(k) / n);
  EXPECT_EQ(progress.values(), expected);  // every fetched or present file, the skipped one not
  EXPECT_EQ(hub.downloadCount(), files.size() - 2);
  EXPECT_EQ(testing_support::readFile(liteFolder() / ".version"), "2025.1");
  EXPECT_FALSE(fs::exists(liteFolder() / "notes.txt"));
  EXPECT_TRUE(manager.isReady());
  EXPECT_EQ(manager.getDownloadedModels(), (std::map<std::string, bool>{{"ostrel-lite", true}, {"parakeet", false}}));
  EXPECT_EQ(manager.transcribe(dictate(OfflineModelFixtures::bothWords(16000)), {}), "lite words");

  // A new version over the same files fetches nothing and rewrites the version.
  const auto downloads = hub.downloadCount();
  manager.downloadFromURLs("2025.2", files, {}, {});
  EXPECT_EQ(hub.downloadCount(), downloads);
  EXPECT_EQ(testing_support::readFile(liteFolder() / ".version"), "2025.2");
}

// Two downloads of the same model may write ".version" at once: each writes a temporary file
// of its own, so one never renames (or truncates) the other's.
TEST_F(OfflineASRManagerTest, AnotherWritersTemporaryVersionFileDoesNotFailTheDownload) {
  manager.setTranscriptionModel("ostrel-lite");
  const auto files = OfflineModelFixtures::serveFiles(hub, OfflineModelFixtures::ostrelLite(), "lite", staging.path());
  // What a write of this process that is under way leaves beside the file.
  const fs::path others = liteFolder() / (".version.tmp-" + std::to_string(::getpid()));
  fs::create_directories(others);
  std::ofstream(others / "in-progress") << "another download";
  manager.downloadFromURLs("2025.1", files, {}, {});
  EXPECT_EQ(testing_support::readFile(liteFolder() / ".version"), "2025.1");
  EXPECT_EQ(testing_support::readFile(others / "in-progress"), "another download");
  EXPECT_TRUE(manager.isReady());
}

TEST_F(OfflineASRManagerTest, AFailedUrlDownloadKeepsWhatItFetchedAndLeavesNoVersionFile) {
  manager.setTranscriptionModel("ostrel-lite");
  auto files = OfflineModelFixtures::serveFiles(hub, OfflineModelFixtures::ostrelLite(), "lite", staging.path());
  const std::string missing = "parakeet_vocab.json";  // last in the map's order
  files[missing] = hub.baseUrl() + "/cdn/lite/resolve/main/nothing-here";
  fs::create_directories(liteFolder());
  std::ofstream(liteFolder() / ".version") << "an earlier version";
  EXPECT_EQ(failureText([&] { manager.downloadFromURLs("2025.1", files, {}, {}); }),
            "Transcription failed: Download failed for " + missing);
  EXPECT_FALSE(fs::exists(liteFolder() / ".version"));
  EXPECT_FALSE(manager.isModelDownloaded("ostrel-lite"));
  EXPECT_FALSE(manager.isReady());
  // The files fetched before stay, and no temporary file is left behind.
  std::vector<std::string> expected;
  for (const auto& [path, url] : files) {
    const std::string top = path.substr(0, path.find('/'));
    if (path != missing && (expected.empty() || expected.back() != top)) expected.push_back(top);
  }
  EXPECT_EQ(entries(liteFolder()), expected);
}

struct RefusedRequest {
  const char* name;
  std::string path;
  std::string url;  // "" : the hub's address of a real file
  const char* reason;
};

class RefusedUrlDownloads : public OfflineASRManagerTest, public testing::WithParamInterface<RefusedRequest> {};

TEST_P(RefusedUrlDownloads, NothingIsFetchedOrWritten) {
  manager.setTranscriptionModel("ostrel-lite");
  auto files = OfflineModelFixtures::serveFiles(hub, OfflineModelFixtures::ostrelLite(), "lite", staging.path());
  const auto& request = GetParam();
  files[request.path] = request.url.empty() ? files.begin()->second : request.url;
  EXPECT_THAT(failureText([&] { manager.downloadFromURLs("1", files, {}, {}); }), HasSubstr(request.reason));
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_FALSE(fs::exists(liteFolder()));
  EXPECT_FALSE(fs::exists(home.path() / "escaped"));
}

INSTANTIATE_TEST_SUITE_P(
    OfflineASRManager, RefusedUrlDownloads,
    testing::Values(RefusedRequest{"ParentFolder", "../../../../../../escaped", "", "it has a \"..\" component"},
                    RefusedRequest{"AbsolutePath", "/tmp/escaped", "", "it is absolute"},
                    RefusedRequest{"FileAddress", "Encoder.mlmodelc/extra.bin", "file:///etc/passwd", "only http and https"},
                    RefusedRequest{"FtpAddress", "extra.bin", "ftp://127.0.0.1/extra.bin", "only http and https"}),
    [](const testing::TestParamInfo<RefusedRequest>& info) { return std::string(info.param.name); });

TEST_F(OfflineASRManagerTest, RemovingTheActiveModelUnloadsItAndEmptiesTheBuffer) {
  loadParakeet();
  fs::create_directories(liteFolder());
  append(OfflineModelFixtures::bothWords(16000));
  manager.removeModel("ostrel-lite");  // not the active one
  EXPECT_FALSE(fs::exists(liteFolder()));
  EXPECT_TRUE(manager.isReady());
  EXPECT_EQ(manager.bufferedSampleCount(), 16000u);
  manager.removeModel("parakeet");
  EXPECT_FALSE(fs::exists(parakeetFolder()));
  EXPECT_FALSE(manager.isReady());
  EXPECT_EQ(manager.bufferedSampleCount(), 0u);
  manager.removeModel("parakeet");  // nothing there: only the log line
  EXPECT_EQ(log.messagesContaining("OfflineASR: Model removed from disk (model: parakeet)").size(), 2u);
}

}  // namespace

}  // namespace offline_asr_manager_tests
