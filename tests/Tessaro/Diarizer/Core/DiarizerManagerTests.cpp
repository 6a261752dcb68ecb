/*
 * Runs the diarizer from audio samples to timed speaker segments, using scripted models whose
 * output is encoded in the amplitude of the audio. The fixture publishes the models to a local
 * hub, downloads them once per test and hands them to new managers, which must be initialised
 * before they can process audio. Audio is cut into chunks, frames become activity per speaker
 * slot, and embeddings are matched to ids in the manager's speaker store, which outlives a single
 * call. Further tests call chunk geometry, segment building and validation directly, without
 * models.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "Tessaro/Diarizer/Core/DiarizerError.hpp"
#include "Tessaro/Diarizer/Core/DiarizerManager.hpp"
#include "Tessaro/Diarizer/Core/DiarizerModels.hpp"
#include "tests/Tessaro/HubFixture.hpp"
#include "tests/Tessaro/Diarizer/OnlineDiarizerTestSupport.hpp"
#include "tests/support/DiarizerModelBuilder.hpp"

namespace diarizer_manager_tests {

using tessaro::DiarizationResult;
using tessaro::DiarizerConfig;
using tessaro::DiarizerError;
using tessaro::DiarizerErrorCase;
using tessaro::DiarizerManager;
using tessaro::DiarizerModels;
using tessaro::SlidingWindow;
using tessaro::TimedSpeakerSegment;
using testing_support::DiarizerModelBuilder;
using online_diarizer_test::errorCase;
using online_diarizer_test::oneHot;
using Frames = std::vector<std::vector<float>>;

namespace {

// The scripted segmentation model reads these amplitudes as classes, so a test chooses who speaks
// by writing sample values.
constexpr float slot0 = 0.125f;  // class 1
constexpr float slot1 = 0.25f;   // class 2
constexpr float both = 0.5f;     // class 4: slots 0 and 1

// Times are in seconds, and the end is the start of the frame after the last active one.
struct Expected {
  std::string speakerId;
  float start;
  float end;
};

// The size assertion returns from this helper alone, not from the calling test. It has to come
// first, because the loop indexes segments by the expected count.
void expectSegments(const std::vector<TimedSpeakerSegment>& segments, const std::vector<Expected>& expected) {
  ASSERT_EQ(segments.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    EXPECT_EQ(segments[i].speakerId(), expected[i].speakerId);
    EXPECT_FLOAT_EQ(segments[i].startTimeSeconds(), expected[i].start);
    EXPECT_FLOAT_EQ(segments[i].endTimeSeconds(), expected[i].end);
  }
}

// Frame time in seconds of frame f (a chunk at 0).
float at(std::int64_t frame) { return static_cast<float>(static_cast<double>(frame) * 0.016875); }

// Diarizers over the scripted models, obtained through the model store from the local hub.
class DiarizerManagerTest : public hub_fixture::HubTest {
 protected:
  // Publishing must come before the download in manager(), which finds the models in this hub.
  DiarizerManagerTest() { DiarizerModelBuilder::publish(hub, staging.path()); }

  // The first call in a test downloads the models and later calls reuse them, so several managers
  // can run on one set. The set stays readable afterwards for checks such as its compilation
  // duration.
  std::unique_ptr<DiarizerManager> manager(DiarizerConfig config = {}) {
    auto diarizer = std::make_unique<DiarizerManager>(config);
    if (!set) set = DiarizerModels::download(models() / "speaker-diarization-coreml");
    diarizer->initialize(*set);
    return diarizer;
  }

  std::optional<DiarizerModels> set;  // obtained once per test
};

// 0.125 (0-4 s), 0.5 (4-5 s), 0.25 (5-9 s), silence to 12 s.
std::vector<float> twoVoices() {
  // At 16 kHz this is 192000 samples, so with 10 s chunks the last two seconds fall into a second,
  // silent chunk that adds no segments.
  std::vector<float> audio(12 * 16000, 0.0f);
  DiarizerModelBuilder::speak(audio, 0, 4, slot0);
  DiarizerModelBuilder::speak(audio, 4, 5, both);
  DiarizerModelBuilder::speak(audio, 5, 9, slot1);
  return audio;
}

}  // namespace

TEST_F(DiarizerManagerTest, TwoVoicesKeepTheirIdsAcrossCalls) {
  // Debug mode is what makes the result carry the speaker database and the timings checked below.
  DiarizerConfig config;
  config.debugMode = true;
  auto diarizer = manager(config);
  EXPECT_EQ(log.countExactly("Initializing diarization system"), 1u);
  EXPECT_EQ(log.countExactly("EmbeddingExtractor initialized with embedding model"), 1u);
  const auto audio = twoVoices();

  // Slot 0 is active in frames 0...296 (0.125 and 0.5), slot 1 in 238...533 (0.5 and 0.25).
  const auto first = diarizer->performCompleteDiarization(audio);
  // A run ends where the next frame begins: (296 + 1) x 0.016875 = 5.011875 s, and slot 1 starts
  // at 238 x 0.016875 = 4.01625 s. The overlap belongs to both segments.
  expectSegments(first.segments(), {{"1", 0.0f, 5.011875f}, {"2", 4.01625f, 9.01125f}});
  // Quality is the slot's activity divided by the run's frames, times 0.1. With a single run the
  // two counts match, so slot 0 gives 297 / 297 x 0.1.
  for (const auto& segment : first.segments()) EXPECT_FLOAT_EQ(segment.qualityScore(), 0.1f);
  EXPECT_EQ(first.segments()[0].embedding(), oneHot(1));
  EXPECT_EQ(first.segments()[1].embedding(), oneHot(2));
  ASSERT_TRUE(first.speakerDatabase());
  EXPECT_EQ(*first.speakerDatabase(), (std::map<std::string, std::vector<float>>{{"1", oneHot(1)}, {"2", oneHot(2)}}));
  ASSERT_TRUE(first.timings());
  EXPECT_EQ(first.timings()->modelCompilationSeconds(), set->compilationDuration);
  // The samples are passed in directly, so no loading time is recorded.
  EXPECT_EQ(first.timings()->audioLoadingSeconds(), 0.0);

  // The start time of 100 s shifts the segments and nothing else. The voices match the stored
  // speakers, so ids 1 and 2 are reused instead of 3 and 4 being created.
  const auto second = diarizer->performCompleteDiarization(audio, 16000, 100.0);
  expectSegments(second.segments(), {{"1", 100.0f, 105.011875f}, {"2", 104.01625f, 109.01125f}});
  EXPECT_EQ(diarizer->speakerManager().speakerCount(), 2);
  // Creating a speaker counts as the first update and the second call adds one more.
  for (const char* id : {"1", "2"}) EXPECT_EQ(diarizer->speakerManager().getSpeaker(id)->updateCount(), 2) << id;

  // Cleanup makes the manager unavailable but keeps the learned speakers and the extractor object.
  // Another run is refused until it is initialised again.
  diarizer->cleanup();
  EXPECT_FALSE(diarizer->isAvailable());
  EXPECT_EQ(log.countExactly("Diarization resources cleaned up"), 1u);
  EXPECT_EQ(diarizer->speakerManager().speakerCount(), 2);
  EXPECT_TRUE(diarizer->embeddingExtractor);
  EXPECT_EQ(errorCase([&] { diarizer->performCompleteDiarization(audio); }), DiarizerErrorCase::notInitialized);
}

TEST_F(DiarizerManagerTest, WithoutDebugModeTheResultCarriesOnlySegments) {
  const auto result = manager()->performCompleteDiarization(twoVoices());
  EXPECT_EQ(result.segments().size(), 2u);
  EXPECT_FALSE(result.speakerDatabase());
  EXPECT_FALSE(result.timings());
}

TEST_F(DiarizerManagerTest, EmptyInputGivesNoSegmentsAndTheStoresSpeakers) {
  DiarizerConfig config;
  config.debugMode = true;
  auto diarizer = manager(config);
  // Seeding the store with a speaker who does not occur in the audio shows that the database is
  // read from the store, not built from the segments.
  diarizer->initializeKnownSpeakers({std::make_shared<tessaro::Speaker>("7", "Ada", oneHot(9), 3.0f)});
  const auto result = diarizer->performCompleteDiarization({});
  EXPECT_TRUE(result.segments().empty());
  EXPECT_EQ(*result.speakerDatabase(), (std::map<std::string, std::vector<float>>{{"7", oneHot(9)}}));
  // No stage runs on empty audio, so the stage times are exactly zero, while the compilation time
  // comes from the model set and is still reported.
  EXPECT_EQ(result.timings()->segmentationSeconds(), 0.0);
  EXPECT_EQ(result.timings()->embeddingExtractionSeconds(), 0.0);
  EXPECT_EQ(result.timings()->speakerClusteringSeconds(), 0.0);
  EXPECT_EQ(result.timings()->modelCompilationSeconds(), set->compilationDuration);
}

TEST_F(DiarizerManagerTest, ChunksOfTenSecondsWithThePaddedLastOne) {
  // 35 s: the first two seconds of every chunk speak; the last chunk holds 5 s of audio.
  std::vector<float> audio(35 * 16000, 0.0f);
  // 35 s make three full chunks and one of 5 s that must be padded to the model's length. The same
  // voice speaks in all four, so they share one id.
  for (const double chunk : {0.0, 10.0, 20.0, 30.0}) DiarizerModelBuilder::speak(audio, chunk, chunk + 2, slot0);
  const auto result = manager()->performCompleteDiarization(audio, 16000, 5.0);
  // 2 s are samples 0...31999: frames 0...118 (118 x 270 = 31860).
  expectSegments(result.segments(), {{"1", 5.0f, 5.0f + at(119)},
                                     {"1", 15.0f, 15.0f + at(119)},
                                     {"1", 25.0f, 25.0f + at(119)},
                                     {"1", 35.0f, 35.0f + at(119)}});
}

TEST(DiarizerGeometryTest, ChunkLengthsOverlapsAndSteps) {
  struct Case {
    float chunk, overlap;
    std::int64_t sampleRate;
    DiarizerManager::ChunkGeometry expected;
  };
  // Seconds are rounded to whole seconds before the sample rate is applied: 2.5 s becomes 3 s and
  // 48000 samples, and 10.4 s becomes 10 s. The step is chunk minus overlap, so an overlap of 0.5
  // s becomes 1 s and leaves 160000 - 16000 = 144000. An overlap of -0.4 s rounds to zero and is
  // accepted.
  const std::vector<Case> cases = {
      {10.0f, 0.0f, 16000, {160000, 0, 160000}},
      {10.0f, 0.5f, 16000, {160000, 16000, 144000}},  // halves round away from zero
      {10.0f, 0.4f, 16000, {160000, 0, 160000}},
      {10.4f, 0.0f, 16000, {160000, 0, 160000}},
      {2.5f, 0.0f, 16000, {48000, 0, 48000}},
      {10.0f, -0.4f, 16000, {160000, 0, 160000}},
      {3.0f, 0.0f, 44100, {132300, 0, 132300}},
  };
  for (const auto& c : cases) {
    DiarizerConfig config;
    config.chunkDuration = c.chunk;
    config.chunkOverlap = c.overlap;
    EXPECT_EQ(DiarizerManager::chunkGeometry(config, c.sampleRate), c.expected) << c.chunk << " s, " << c.overlap << " s";
  }
}

TEST_F(DiarizerManagerTest, RefusesChunkGeometriesBeforeAnyModelRuns) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  struct Case {
    float chunk, overlap;
    std::int64_t sampleRate;
    std::string named;
  };
  // The overlap must not be negative and must be shorter than the chunk, or the step would not
  // move forward. The chunk must hold at least one sample and fit the model's input: 0.4 s rounds
  // to 0, and 11 s is too long. The rate is checked on its own, because -10 s at -16000 Hz
  // multiplies to a plausible 160000. NaN, infinity and 1e30 s have to be caught before
  // conversion, since casting them to an integer is undefined.
  const std::vector<Case> cases = {
      {10.0f, 10.0f, 16000, "chunkOverlap 10.0 s at 16000 Hz gives 160000 samples"},
      {10.0f, 11.0f, 16000, "chunkOverlap 11.0 s"},
      {10.0f, -1.0f, 16000, "chunkOverlap -1.0 s"},
      {11.0f, 0.0f, 16000, "chunkDuration 11.0 s at 16000 Hz gives 176000 samples"},
      {10.0f, 0.0f, 44100, "chunkDuration 10.0 s at 44100 Hz gives 441000 samples"},
      {0.4f, 0.0f, 16000, "gives 0 samples"},
      {nan, 0.0f, 16000, "chunkDuration nan"},
      {10.0f, infinity, 16000, "chunkOverlap inf"},
      {1e30f, 0.0f, 16000, "has no 64-bit sample count"},
      {10.0f, 0.0f, 0, "sampleRate 0 Hz is not a positive rate"},
      {-10.0f, 0.0f, -16000, "sampleRate -16000 Hz"},
  };
  const auto audio = twoVoices();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    DiarizerConfig config;
    config.chunkDuration = c.chunk;
    config.chunkOverlap = c.overlap;
    auto diarizer = manager(config);
    std::string text;
    // errorCase returns the kind of the error thrown and stores its text, which must name the
    // offending setting.
    EXPECT_EQ(errorCase([&] { diarizer->performCompleteDiarization(audio, c.sampleRate); }, &text),
              DiarizerErrorCase::processingFailed);
    EXPECT_THAT(text, testing::HasSubstr(c.named));
    EXPECT_EQ(diarizer->speakerManager().speakerCount(), 0);  // no chunk ran
  }
}

TEST_F(DiarizerManagerTest, PipelineEdgeCases) {
  using Coding = std::vector<std::tuple<std::int64_t, std::int64_t, float>>;  // first frame, count, amplitude
  struct Case {
    const char* what;
    float minSpeechDuration;  // also the store's least speech for a new speaker
    Coding coding;
    std::vector<Expected> segments;
    std::int64_t speakers;
  };
  // The minimum speech length applies to single runs: 59 frames are dropped and 60 are kept. A
  // slot needs more than 10 active frames to get a speaker. The overlap row leaves no frame in
  // which one voice speaks alone, so there is nothing to embed. In the last row, frame 588 ends
  // the chunk with a run still open, which must be closed at 589; its 0.016875 s passes the 0.01 s
  // minimum.
  const std::vector<Case> cases = {
      // 0.995625 s against 1.0125 s; the speaker (119 frames) exists either way.
      {"runs of 59 and 60 frames", 1.0f, {{0, 59, slot1}, {100, 60, slot1}}, {{"1", at(100), at(160)}}, 1},
      {"activity of exactly 10 frames gets no speaker", 0.1f, {{100, 10, slot0}}, {}, 0},
      {"activity of 11 frames does", 0.1f, {{100, 11, slot0}}, {{"1", at(100), at(111)}}, 1},
      {"an overlap-only slot has a zero embedding", 0.1f, {{100, 80, both}}, {}, 0},
      {"a run in the last frame", 0.01f, {{0, 70, slot0}, {588, 1, slot0}}, {{"1", 0.0f, at(70)}, {"1", at(588), at(589)}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiarizerConfig config;
    config.minSpeechDuration = c.minSpeechDuration;
    // A new manager per case starts with an empty speaker store, so the speaker count belongs to
    // this case alone.
    auto diarizer = manager(config);
    std::vector<float> audio(160000, 0.0f);
    for (const auto& [first, count, amplitude] : c.coding) DiarizerModelBuilder::codeFrames(audio, 0, first, count, amplitude);
    expectSegments(diarizer->performCompleteDiarization(audio).segments(), c.segments);
    EXPECT_EQ(diarizer->speakerManager().speakerCount(), c.speakers);
  }
}

TEST_F(DiarizerManagerTest, FailuresOfTheChunkStepsReachTheCaller) {
  auto diarizer = manager();
  // With the extractor gone, a run must report the missing initialisation, although the models
  // were loaded.
  diarizer->embeddingExtractor.reset();
  EXPECT_EQ(errorCase([&] { diarizer->performCompleteDiarization(twoVoices()); }), DiarizerErrorCase::notInitialized);

  DiarizerManager fresh;
  EXPECT_EQ(errorCase([&] { fresh.performCompleteDiarization(twoVoices()); }), DiarizerErrorCase::notInitialized);
  EXPECT_FALSE(fresh.isAvailable());
  EXPECT_FALSE(fresh.segmentationModel());

  // A segmentation model with an eighth class: refused, naming the shape.
  auto eight = *set;
  eight.segmentationModel =
      DiarizerModelBuilder::loadSegmentation(staging.path() / "eight", DiarizerModelBuilder::Segmentation::eightClasses);
  // The refused call above does not spoil the manager: it can still be initialised, and it then
  // fails on the model's output shape instead.
  fresh.initialize(eight);
  std::string text;
  EXPECT_EQ(errorCase([&] { fresh.performCompleteDiarization(twoVoices()); }, &text), DiarizerErrorCase::processingFailed);
  EXPECT_THAT(text, testing::HasSubstr("[1, 589, 8]"));
}

TEST(DiarizerSegmentBuilderTest, ThresholdsRunsAndOrder) {
  DiarizerConfig config;
  // A minimum of zero keeps one-frame runs, and one active frame is enough for a slot, so the
  // frames below decide the outcome.
  config.minSpeechDuration = 0.0f;
  config.minActiveFramesCount = 1.0f;
  const DiarizerManager diarizer(config);
  const SlidingWindow window{2.0, 0.0619375, 0.016875};
  const std::vector<std::vector<float>> embeddings = {oneHot(1), oneHot(2), oneHot(3)};
  const float nan = std::nanf("");
  // Frame 0: slot 0 at 0.2 beside slot 1 at 0.9 (threshold 0.15: active).
  // Frame 1: slot 0 at 0.2 with the others at 0.3 or below (threshold 0.3: inactive).
  // Frame 2: slot 0 NaN changes nothing (no run is open); slot 2 starts.
  // Frame 3: slot 0 at 1 starts a run; slot 2 goes on.
  const Frames frames = {{0.2f, 0.9f, 0.0f}, {0.2f, 0.3f, 0.3f}, {nan, 0.0f, 1.0f}, {1.0f, 0.0f, 1.0f}};
  // Output is ordered by start time and not by slot, so the second run of slot 0 comes last. Slot
  // 1 ends at t(1), as 0.3 in frame 1 does not count as active. Slot 2 is still active in the last
  // frame and is closed at t(4).
  const auto segments = diarizer.createTimedSegments({frames}, window, embeddings, {2, 1, 2}, {"a", "b", "c"});
  const auto t = [&](std::int64_t f) { return static_cast<float>(window.time(f)); };
  expectSegments(segments, {{"a", t(0), t(1)}, {"b", t(0), t(1)}, {"c", t(2), t(4)}, {"a", t(3), t(4)}});
  // Slot 0 has two one-frame runs and an activity of 2: quality 2 / 1 x 0.1.
  EXPECT_FLOAT_EQ(segments[0].qualityScore(), 0.2f);
  // Slot 2 has one run of two frames and an activity of 2, so 2 / 2 x 0.1.
  EXPECT_FLOAT_EQ(segments[2].qualityScore(), 0.1f);

  // A slot below minActiveFramesCount, one without an id and one without an embedding: none.
  const auto none = diarizer.createTimedSegments({frames}, window, {oneHot(1)}, {0.5f, 1, 2}, {"a", "", "c"});
  EXPECT_TRUE(none.empty());
}

TEST(DiarizerValidationTest, AudioChecks) {
  const DiarizerManager diarizer;
  struct Case {
    std::vector<float> samples;
    float duration;
    std::vector<std::string> issues;
    bool valid;
  };
  // At 16 kHz, 8000 samples are 0.5 s, and exactly 16000 meet the one-second minimum. Issues are
  // collected rather than stopping at the first, so empty audio reports three in a fixed order,
  // and audio is valid when the list is empty.
  const std::vector<Case> cases = {
      {std::vector<float>(8000, 0.5f), 0.5f, {"Audio too short (minimum 1 second)"}, false},
      {std::vector<float>(16000, 0.001f), 1.0f, {"Audio too quiet or silent"}, false},
      {{}, 0.0f, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}, false},
      {std::vector<float>(16000, 0.5f), 1.0f, {}, true},
  };
  for (const auto& c : cases) {
    const auto result = diarizer.validateAudio(c.samples);
    EXPECT_EQ(result.durationSeconds, c.duration);
    EXPECT_EQ(result.issues, c.issues);
    EXPECT_EQ(result.isValid, c.valid) << c.samples.size() << " samples";
  }
}

TEST(DiarizerValidationTest, EmbeddingChecks) {
  const DiarizerManager diarizer;
  struct Case {
    std::vector<float> embedding;
    bool valid;
  };
  // Empty and non-finite vectors are refused whatever their size. For 256 equal values the norm is
  // 16 times the value, so the last two rows lie on either side of the magnitude limit.
  const std::vector<Case> cases = {
      {{}, false},
      {{1.0f, std::nanf("")}, false},
      {{1.0f, std::numeric_limits<float>::infinity()}, false},
      {std::vector<float>(256, 0.006f), false},  // norm 0.096
      {std::vector<float>(256, 0.01f), true},    // norm 0.16
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The message gives the row index, since a failed comparison of two booleans would not tell
    // which vector was wrong.
    EXPECT_EQ(diarizer.validateEmbedding(cases[i].embedding), cases[i].valid) << "case " << i;
  }
}

}  // namespace diarizer_manager_tests
