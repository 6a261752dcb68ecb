/*
 * Runs the offline diarizer from samples or audio files to speaker segments, using small scripted
 * models whose output is determined by codes written into the audio. Models reach the manager in
 * one of two ways: published on a fake hub and loaded by prepareModels or by process itself, or
 * built locally and passed to initialize, which must come before process. Captured log messages
 * and hub counters show which stages ran and what was downloaded. The remaining tests cover
 * speaker bounds, reloads, the fallback download, embedding export, temporary files and errors
 * from the two concurrent stages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "tests/Tessaro/HubFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/OfflineDiarizerModelBuilder.hpp"

namespace offline_diarizer_manager_tests {

namespace {

namespace fs = std::filesystem;
using tessaro::DiarizationResult;
using tessaro::OfflineDiarizationError;
using tessaro::OfflineDiarizationErrorCase;
using tessaro::OfflineDiarizerConfig;
using tessaro::OfflineDiarizerManager;
using tessaro::OfflineDiarizerModels;
using Builder = testing_support::OfflineDiarizerModelBuilder;

constexpr std::int64_t windowSamples = 16000;  // 1 s windows of 100 frames

// One-second windows side by side. Fa = 20 makes VBx decisive on the scripted embeddings (whose
// PLDA features are unit vectors): each keeps its own speaker with responsibility 1 - 1e-8.
OfflineDiarizerConfig smallWindows() {
  // With a step ratio of 1 the windows do not overlap, so nine seconds of audio give nine windows
  // and the expected counts stay easy to derive.
  OfflineDiarizerConfig config;
  config.windowDuration() = 1.0;
  config.segmentationStepRatio() = 1.0;
  config.Fa() = 20.0;
  return config;
}

// Three speakers of three seconds each, one after the other, each in slot 0 of its windows.
std::vector<float> threeSpeakers() {
  std::vector<float> samples(static_cast<std::size_t>(9 * windowSamples), 0.0f);
  // Positions are in frames of 160 samples: speaker 1 starts at frame 300, which is 3 s, and lasts
  // 300 frames. The codes start at 1 because zero samples stand for silence.
  for (int speaker = 0; speaker < 3; ++speaker) Builder::code(samples, speaker * 300, 300, 1, static_cast<float>(speaker + 1));
  return samples;
}

// The embedding expected for a scripted speaker: 256 values with a single 1 at the speaker's
// index, which must be below 256.
std::vector<float> unitVector(std::size_t index) {
  std::vector<float> vector(256, 0.0f);
  vector[index] = 1.0f;
  return vector;
}

template <typename Body>
OfflineDiarizationErrorCase failureOf(Body&& body) {
  // Other exception types pass through and fail the test in GoogleTest itself. If nothing is
  // thrown, ADD_FAILURE has already marked the test as failed, so the value returned at the end
  // cannot make it pass, even where processingFailed is expected.
  try {
    body();
  } catch (const OfflineDiarizationError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no offline diarization error";
  return OfflineDiarizationErrorCase::processingFailed;
}

// The hub, the log capture, the staging folder and the models directory come from the base
// fixture. Tests either call publish and let the manager download, or pass scripted() to
// initialize and leave the hub out of it.
class OfflineDiarizerManagerTest : public hub_fixture::HubTest {
 protected:
  fs::path repository() const { return models() / "speaker-diarization-coreml"; }

  void publish(Builder::Segmentation segmentation = Builder::Segmentation::decisive) {
    Builder::publish(hub, staging.path(), std::vector<float>(128, 1.0f), windowSamples, segmentation);
  }

  // Scripted models loaded here, without the hub.
  OfflineDiarizerModels scripted(Builder::Segmentation segmentation = Builder::Segmentation::decisive,
                                 Builder::Embedding embedding = Builder::Embedding::standard) {
    // A folder of its own keeps these models apart from those that publish writes to the staging
    // path. The embedding model takes its length in frames, 16000 / 160 = 100.
    const fs::path folder = staging.path() / "direct";
    return OfflineDiarizerModels{Builder::load(Builder::segmentation(windowSamples, segmentation), folder, "Segmentation"),
                                 Builder::load(Builder::fbank(windowSamples), folder, "FBank"),
                                 Builder::load(Builder::embedding(windowSamples / 160, embedding), folder, "Embedding"),
                                 Builder::load(Builder::pldaRho(), folder, "PldaRho"),
                                 std::vector<double>(128, 1.0),
                                 0.25};
  }
};

void expectThreeSpeakers(const DiarizationResult& result) {
  const auto& segments = result.segments();
  // A failed ASSERT leaves this helper but not the test that called it. It protects the indexing
  // below; the caller carries on with its own checks.
  ASSERT_EQ(segments.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(segments[i].speakerId(), "S" + std::to_string(i + 1));
    // Speaker i occupies the seconds from 3i to 3(i + 1), so segment 1 runs from 3 to 6. The three
    // adjoining windows of a speaker must have been merged into one segment.
    EXPECT_NEAR(segments[i].startTimeSeconds(), 3.0f * i, 1e-5);
    EXPECT_NEAR(segments[i].endTimeSeconds(), 3.0f * (i + 1), 1e-5);
    EXPECT_NEAR(segments[i].qualityScore(), 1.0f, 1e-6);
    // Segment i carries unit vector i, which ties the order of the speaker names to the order in
    // which the speakers are heard.
    EXPECT_THAT(segments[i].embedding(), testing::Pointwise(testing::FloatNear(1e-6f), unitVector(i)));
  }
  ASSERT_TRUE(result.speakerDatabase());
  ASSERT_EQ(result.speakerDatabase()->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_THAT(result.speakerDatabase()->at("S" + std::to_string(i + 1)),
                testing::Pointwise(testing::FloatNear(1e-6f), unitVector(i)));
  }
  ASSERT_TRUE(result.timings());
  // Post-processing may be too short for the clock to register, so zero is accepted here, while
  // the two model stages must take measurable time.
  EXPECT_GE(result.timings()->postProcessingSeconds(), 0.0);
  EXPECT_GT(result.timings()->segmentationSeconds(), 0.0);
  EXPECT_GT(result.timings()->embeddingExtractionSeconds(), 0.0);
}

}  // namespace

TEST_F(OfflineDiarizerManagerTest, ThreeCodedSpeakersEndToEnd) {
  publish();
  OfflineDiarizerManager manager(smallWindows());
  // No prepareModels beforehand: process has to fetch the models itself, into the default
  // directory checked below.
  const DiarizationResult result = manager.process(threeSpeakers());
  expectThreeSpeakers(result);
  // The samples were handed over in memory, so no time is spent on loading audio.
  EXPECT_EQ(result.timings()->audioLoadingSeconds(), 0.0);
  EXPECT_EQ(result.timings()->modelCompilationSeconds(), manager.models()->compilationDuration);
  EXPECT_TRUE(fs::exists(OfflineDiarizerModels::defaultModelsDirectory() / "speaker-diarization-coreml" / "plda-parameters.json"));
  // Nine windows with one active speaker each give nine embeddings, and the histogram below splits
  // them three to a speaker.
  EXPECT_TRUE(log.contains(platform::LogLevel::debug, "Clustering will use 9/9 embeddings (NaN filtered)"));
  EXPECT_EQ(log.messagesContaining("Clustering completed in ").size(), 1u);
  EXPECT_THAT(log.messagesContaining("Clustering completed in ")[0],
              testing::EndsWith("s with 3 centroids (assignment histogram: [0: 3, 1: 3, 2: 3])"));

  // The models stay: a second call loads nothing.
  const std::size_t requests = hub.requestCount();
  expectThreeSpeakers(manager.process(threeSpeakers()));
  EXPECT_EQ(hub.requestCount(), requests);
}

TEST_F(OfflineDiarizerManagerTest, SpeakerBoundsReclusterTheSpeakers) {
  // Asking for exactly one speaker sets both bounds to 1, although the audio clearly holds three.
  OfflineDiarizerManager manager(smallWindows().withSpeakers(1));
  manager.initialize(scripted());
  const DiarizationResult result = manager.process(threeSpeakers());
  ASSERT_EQ(result.segments().size(), 1u);
  EXPECT_EQ(result.segments()[0].speakerId(), "S1");
  // Once the three clusters are one, the adjoining turns join into a single segment over all nine
  // seconds.
  EXPECT_NEAR(result.segments()[0].endTimeSeconds(), 9.0f, 1e-5);
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Speaker count 3 outside bounds [1, 1]; re-clustering to 1"));
}

TEST_F(OfflineDiarizerManagerTest, InvalidConfigurationFailsBeforeAnyRequest) {
  auto config = smallWindows();
  // The configuration must be checked before models are loaded; otherwise a bad setting would
  // first cost a whole download. The request counter and the absent models below confirm the
  // order.
  config.sampleRate() = 0;
  OfflineDiarizerManager manager(config);
  EXPECT_EQ(failureOf([&] { manager.process(threeSpeakers()); }), OfflineDiarizationErrorCase::invalidConfiguration);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_FALSE(manager.models());
}

TEST_F(OfflineDiarizerManagerTest, PreparedModelsAreKeptUntilAForcedReload) {
  publish();
  OfflineDiarizerManager manager(smallWindows());
  manager.prepareModels(models());
  // Taken after the first load, this count is the size of one full download and the yardstick for
  // the two checks that follow.
  const std::size_t downloads = hub.downloadCount();
  EXPECT_GT(downloads, 0u);
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Offline diarizer models initialized"));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Offline diarizer models loaded from " + models().string()));
  EXPECT_THAT(log.messagesContaining("Segmentation model prewarmed in "),
              testing::ElementsAre(testing::MatchesRegex("Segmentation model prewarmed in [0-9]+\\.[0-9]{3}s")));
  EXPECT_THAT(log.messagesContaining("Embedding stack prewarmed in "),
              testing::ElementsAre(testing::MatchesRegex("Embedding stack prewarmed in [0-9]+\\.[0-9]{3}s")));

  // Models already in memory make this call return without touching the hub.
  manager.prepareModels(models());
  EXPECT_EQ(hub.downloadCount(), downloads);
  EXPECT_TRUE(log.contains(platform::LogLevel::debug, "Offline diarizer models already prepared; skipping load"));

  // A stray file in the repository folder shows whether the forced reload clears the folder or
  // merely loads from it again. The stream is a temporary, so the file is closed before the next
  // statement.
  std::ofstream(repository() / "marker") << "stale";
  manager.prepareModels(models(), std::nullopt, true);
  EXPECT_FALSE(fs::exists(repository() / "marker"));
  // Twice the first count: everything was fetched again rather than reused from disk.
  EXPECT_EQ(hub.downloadCount(), 2 * downloads);
  expectThreeSpeakers(manager.process(threeSpeakers()));
}

TEST_F(OfflineDiarizerManagerTest, MissingParameterFileFallsBackToAFreshDownload) {
  publish();
  // The models are already on disk but the parameter file is not, while the hub has the full set.
  // The first load therefore fails late, at the PLDA parameters, and the fallback can succeed.
  Builder::writeModelSet(repository(), windowSamples, Builder::Segmentation::decisive);
  OfflineDiarizerManager manager(smallWindows());
  manager.prepareModels(models());
  ASSERT_TRUE(manager.models());
  // These are the values publish put on the hub, so they must have arrived with the second
  // download.
  EXPECT_EQ(manager.models()->pldaPsi, std::vector<double>(128, 1.0));
  EXPECT_TRUE(fs::exists(repository() / "plda-parameters.json"));
  EXPECT_TRUE(log.contains(platform::LogLevel::error, "Initial offline diarizer model load failed: Processing failed: "
                                                      "PLDA parameters file not found in " + models().string()));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Attempting fallback download and compilation"));
  EXPECT_THAT(log.messagesContaining("Fallback download + compile completed in "),
              testing::ElementsAre(testing::MatchesRegex("Fallback download \\+ compile completed in [0-9]+\\.[0-9]{2}s at " +
                                                         models().string())));
}

TEST_F(OfflineDiarizerManagerTest, FailedFallbackKeepsNoModels) {
  // Nothing on the hub: both loads fail, the second load's error is thrown.
  OfflineDiarizerManager manager(smallWindows());
  EXPECT_ANY_THROW(manager.prepareModels(models()));
  EXPECT_FALSE(manager.models());
  EXPECT_EQ(log.messagesContaining("Fallback offline diarizer model load failed: ").size(), 1u);
  // The manager holds no half-loaded state: process tries to load again and fails in the same
  // situation.
  EXPECT_ANY_THROW(manager.process(threeSpeakers()));
}

TEST_F(OfflineDiarizerManagerTest, SilenceIsNoSpeechAfterBothStages) {
  OfflineDiarizerManager manager(smallWindows());
  manager.initialize(scripted());
  // Three silent windows pass through segmentation and extraction without an error of their own.
  // The absence of speech is decided afterwards, from the empty list of embeddings, and clustering
  // never starts.
  EXPECT_EQ(failureOf([&] { manager.process(std::vector<float>(3 * windowSamples, 0.0f)); }),
            OfflineDiarizationErrorCase::noSpeechDetected);
  EXPECT_EQ(log.messagesContaining("Segmentation completed in ").size(), 1u);
  EXPECT_THAT(log.messagesContaining("Embedding extraction produced "),
              testing::ElementsAre(testing::MatchesRegex("Embedding extraction produced 0 vectors in .*s \\(async\\)")));
  EXPECT_TRUE(log.messagesContaining("Clustering will use").empty());
}

TEST_F(OfflineDiarizerManagerTest, OneEmbeddingSkipsAgglomerativeClusteringButNotVBx) {
  // Speaker 1 in the first of three windows only: one embedding, which is its own cluster.
  std::vector<float> samples(static_cast<std::size_t>(3 * windowSamples), 0.0f);
  // Frames 0 to 99 fill the first window exactly; the other two stay silent.
  Builder::code(samples, 0, 100, 1, 1.0f);
  OfflineDiarizerManager manager(smallWindows());
  manager.initialize(scripted());
  const DiarizationResult result = manager.process(samples);
  EXPECT_TRUE(log.contains(platform::LogLevel::debug, "Clustering will use 1/1 embeddings (NaN filtered)"));
  // The warm start VBx refines is the single cluster [0].
  EXPECT_TRUE(log.contains(platform::LogLevel::debug, "VBx warm start clusters: 1 histogram: [0: 1]"));
  EXPECT_EQ(log.messagesContaining("VBx mixture weights").size(), 1u);
  // No message from the agglomerative step, while the VBx message above appears once: a single
  // point has nothing to merge but still goes through the refinement.
  EXPECT_TRUE(log.messagesContaining("fastcluster").empty());
  EXPECT_THAT(log.messagesContaining("Clustering completed in "),
              testing::ElementsAre(testing::EndsWith("s with 1 centroids (assignment histogram: [0: 1])")));
  ASSERT_EQ(result.segments().size(), 1u);
  EXPECT_EQ(result.segments()[0].speakerId(), "S1");
  EXPECT_NEAR(result.segments()[0].startTimeSeconds(), 0.0f, 1e-5);
  EXPECT_NEAR(result.segments()[0].endTimeSeconds(), 1.0f, 1e-5);
  EXPECT_THAT(result.segments()[0].embedding(), testing::Pointwise(testing::FloatNear(1e-6f), unitVector(0)));
}

TEST_F(OfflineDiarizerManagerTest, NonFiniteEmbeddingsAllTrainAndExportAsNull) {
  auto config = smallWindows();
  const fs::path exported = staging.path() / "embeddings.json";
  // The export path is part of the configuration, and process writes the file on its own when it
  // is set.
  config.embeddingExportPath() = exported.string();
  OfflineDiarizerManager manager(config);
  manager.initialize(scripted(Builder::Segmentation::decisive, Builder::Embedding::notFinite));
  const DiarizationResult result = manager.process(threeSpeakers());
  EXPECT_FALSE(result.segments().empty());
  // All nine still count although the embeddings contain non-finite values: with no finite one to
  // prefer, the selection falls back to the full list.
  EXPECT_TRUE(log.contains(platform::LogLevel::debug, "Clustering will use 9/9 embeddings (NaN filtered)"));
  std::ifstream stream(exported);
  const auto json = nlohmann::json::parse(stream);
  ASSERT_EQ(json.size(), 9u);
  EXPECT_EQ(json[0]["embedding256"][0], 1.0);
  // Non-finite values are written as null one by one; the finite 1.0 at index 0 of the same vector
  // is kept.
  EXPECT_TRUE(json[0]["embedding256"][3].is_null());
  EXPECT_TRUE(json[0]["rho128"][127].is_null());
  // Entries keep the order of the windows, so the last of nine belongs to chunk 8.
  EXPECT_EQ(json[8]["chunkIndex"], 8);
}

TEST_F(OfflineDiarizerManagerTest, ExportIntoAMissingFolderFailsTheCall) {
  auto config = smallWindows();
  config.embeddingExportPath() = (staging.path() / "absent" / "embeddings.json").string();
  OfflineDiarizerManager manager(config);
  manager.initialize(scripted());
  // A failed export is not swallowed. The file system error reaches the caller with its own type,
  // and no result is returned even though the audio itself could be diarized.
  EXPECT_THROW(manager.process(threeSpeakers()), std::filesystem::filesystem_error);
  EXPECT_TRUE(log.messagesContaining("Exported").empty());
}

TEST_F(OfflineDiarizerManagerTest, FilesAreDiarizedFromATemporaryFileThatIsRemovedAfterwards) {
  testing_support::TemporaryFolder temporary;
  // Points temporary files at an empty folder, so anything the manager leaves there can be
  // counted.
  environment.set("TMPDIR", temporary.path().string());
  const auto leftovers = [&] { return std::distance(fs::directory_iterator(temporary.path()), fs::directory_iterator()); };
  const fs::path sine = staging.path() / "sine.wav";
  // Two channels at 44.1 kHz, so the file has to be converted before it fits the 16 kHz windows.
  testing_support::writeWav(sine, testing_support::sineWave(440, 44100, 3 * 44100, 0.5f, 2), 44100, 2,
                            testing_support::AudioEncoding::float32);
  const fs::path silence = staging.path() / "silence.wav";
  testing_support::writeWav(silence, std::vector<float>(2 * 3 * 44100, 0.0f), 44100, 2,
                            testing_support::AudioEncoding::float32);

  // The standard scripted segmentation gives every slot some weight: any audio has speakers.
  OfflineDiarizerManager manager(smallWindows());
  manager.initialize(scripted(Builder::Segmentation::standard));
  const DiarizationResult result = manager.process(sine);
  // Unlike a call with samples, a call with a file reports the time spent loading it.
  EXPECT_GT(result.timings()->audioLoadingSeconds(), 0.0);
  EXPECT_EQ(leftovers(), 0);

  // The decisive segmentation reacts to coded samples alone and finds no speech in silence. The
  // call ends in an error after the temporary file was made, so this covers removal on the failing
  // path.
  OfflineDiarizerManager strict(smallWindows());
  strict.initialize(scripted());
  EXPECT_EQ(failureOf([&] { strict.process(silence); }), OfflineDiarizationErrorCase::noSpeechDetected);
  EXPECT_EQ(leftovers(), 0);
  // Here the audio cannot even be opened, and nothing may be left behind either.
  EXPECT_ANY_THROW(strict.process(staging.path() / "absent.wav"));
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(OfflineDiarizerManagerTest, StageFailuresEndTheCallOnceBothStagesEndConcurrently) {
  OfflineDiarizerManager extraction(smallWindows());
  // Segmentation works and extraction fails, so the error has to travel from the later stage to
  // the caller.
  extraction.initialize(scripted(Builder::Segmentation::decisive, Builder::Embedding::missingEmbedding));
  EXPECT_EQ(failureOf([&] { extraction.process(threeSpeakers()); }), OfflineDiarizationErrorCase::processingFailed);

  // Both fail: segmentation's error wins.
  OfflineDiarizerManager both(smallWindows());
  // The stages run side by side, so either could fail first. The message tells the two errors
  // apart, which the error kind alone might not.
  both.initialize(scripted(Builder::Segmentation::noOutput, Builder::Embedding::missingEmbedding));
  try {
    both.process(threeSpeakers());
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr("Segmentation model missing expected multiarray output"));
  }
  // Segmentation alone fails: the extractor sees the stream end with that error.
  OfflineDiarizerManager segmentation(smallWindows());
  // The extractor itself is sound here, so the text must be the original segmentation error and
  // not a secondary one about a stream that ended early.
  segmentation.initialize(scripted(Builder::Segmentation::noOutput));
  try {
    segmentation.process(threeSpeakers());
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr("Segmentation model missing expected multiarray output"));
  }
}

}  // namespace offline_diarizer_manager_tests
