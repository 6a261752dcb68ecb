/*
 * Pins how a stream of speech probabilities turns into speech-start and speech-end events. Most
 * tests call the decision step directly with a chosen probability and a hand-built state, so
 * sample positions can be checked exactly; one test sends audio through a scripted model to cover
 * the path around that step. The state goes in as an argument and comes back in the result, so a
 * caller has to pass each result's state to the next call. Expected numbers follow from the
 * defaults: 16000 samples per second, 1600 samples of padding and 12000 of minimum silence.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/Tessaro/VAD/VadTestSupport.hpp"

namespace vad_streaming_tests {

using tessaro::VadConfig;
using tessaro::VadErrorCase;
using tessaro::VadManager;
using tessaro::VadSegmentationConfig;
using tessaro::VadState;
using tessaro::VadStreamEvent;
using tessaro::VadStreamResult;
using tessaro::VadStreamState;
using testing_support::VadModelBuilder;
using Kind = VadStreamEvent::Kind;
using namespace vad_support;

namespace {

// The state as it stands before a chunk: processed counts the samples already consumed, and
// pendingEnd is set only while a possible end of speech is being timed.
VadStreamState stateAt(std::int64_t processed, bool triggered, std::optional<std::int64_t> pendingEnd = std::nullopt) {
  return VadStreamState{VadState::initial(), triggered, pendingEnd, processed};
}

// The decision step needs no model.
class VadStreamingTest : public ScriptedVadTest {
 protected:
  // The probability is handed in directly, so the initial model state will do here. Length,
  // seconds and decimals are parameters because the position, the optional time and its rounding
  // each depend on one of them.
  VadStreamResult step(float probability, const VadStreamState& state, const VadSegmentationConfig& config = {},
                       std::int64_t length = 4096, bool seconds = true, int decimals = 2) const {
    return bare.streamingStateMachine(probability, length, VadState::initial(), state, config, seconds, decimals);
  }

  // Has no model: the decision step still works on it, while processStreamingChunk throws
  // notInitialized.
  VadManager bare{true, VadConfig::default_()};
};

}  // namespace

TEST_F(VadStreamingTest, SpeechStartsAtTheChunkMovedBackByThePadding) {
  const auto result = step(0.9f, stateAt(40960, false));
  ASSERT_TRUE(result.event);
  EXPECT_EQ(result.event->kind, Kind::speechStart);
  EXPECT_TRUE(result.event->isStart());
  EXPECT_FALSE(result.event->isEnd());
  // The chunk begins at 40960 and the padding is 0.1 s, so 40960 - 1600 = 39360, and 39360 / 16000
  // = 2.46 s.
  EXPECT_EQ(result.event->sampleIndex, 39360);
  EXPECT_EQ(result.event->time, 2.46);
  EXPECT_TRUE(result.state.triggered);
  EXPECT_FALSE(result.state.tempEndSample);
  EXPECT_EQ(result.state.processedSamples, 45056);
  EXPECT_EQ(result.probability, 0.9f);

  // Rounding touches the time alone: 2.46 becomes 2.0 with no decimals. When seconds are not asked
  // for, the event carries just its sample index.
  EXPECT_EQ(step(0.9f, stateAt(40960, false), {}, 4096, true, 0).event->time, 2.0);
  EXPECT_FALSE(step(0.9f, stateAt(40960, false), {}, 4096, false).event->time);
  EXPECT_EQ(step(0.9f, stateAt(0, false)).event->sampleIndex, 0);  // never negative
  // 2000 samples = 0.125 s: halves round away from zero.
  const auto halfway = step(0.9f, stateAt(3600, false));
  EXPECT_EQ(halfway.event->sampleIndex, 2000);
  EXPECT_EQ(halfway.event->time, 0.13);
  EXPECT_FALSE(step(0.9f, stateAt(0, true)).event);  // already inside speech
}

TEST_F(VadStreamingTest, SpeechEndsAfterTheMinimumSilenceAtThePaddedSilenceStart) {
  // Begins inside speech, then feeds each result back in, as a caller must for the silence to add
  // up over several chunks.
  VadStreamState state = stateAt(40960, true);
  std::vector<std::optional<VadStreamEvent>> events;
  for (int i = 0; i < 4; ++i) {
    const auto result = step(0.1f, state);
    if (i == 0) {
      // The pending end is the count after the first low chunk, 40960 + 4096, and not the chunk's
      // first sample.
      EXPECT_EQ(result.state.tempEndSample, 45056);
    }
    events.push_back(result.event);
    state = result.state;
  }
  // Silence is measured from the pending end: after the third chunk it is 53248 - 45056 = 8192,
  // short of 12000. The fourth brings 57344 - 45056 = 12288 and ends speech.
  EXPECT_FALSE(events[0] || events[1] || events[2]);
  ASSERT_TRUE(events[3]);
  // One chunk back from the pending end, plus padding: 45056 - 4096 + 1600 = 42560, which is 2.66
  // s.
  EXPECT_EQ(*events[3], (VadStreamEvent{Kind::speechEnd, 42560, 2.66}));
  EXPECT_FALSE(state.triggered);
  EXPECT_FALSE(state.tempEndSample);
  EXPECT_EQ(state.processedSamples, 57344);

  // Minimum silence 0: the first low chunk ends speech at its first sample plus the padding.
  VadSegmentationConfig immediate;
  immediate.minSilenceDuration = 0;
  // Pending end 12288, so 12288 - 4096 + 1600 = 9792; 0.612 s rounds to 0.61.
  EXPECT_EQ(step(0.1f, stateAt(8192, true), immediate).event, (VadStreamEvent{Kind::speechEnd, 9792, 0.61}));
}

TEST_F(VadStreamingTest, ChunksBetweenTheThresholdsAndNaNChangeNothing) {
  struct Case {
    const char* what;
    float probability;
    VadStreamState before;
    bool triggered;
    std::optional<std::int64_t> pendingEnd;
  };
  // By default speech needs 0.85 and silence lies below about 0.70, so 0.75 falls in the band
  // where neither rule applies.
  const Case cases[] = {
      {"between, pending end kept", 0.75f, stateAt(8192, true, 4096), true, 4096},
      {"speech clears the pending end", 0.9f, stateAt(8192, true, 4096), true, std::nullopt},
      {"NaN inside speech", notANumber, stateAt(8192, true, 4096), true, 4096},
      {"NaN outside speech", notANumber, stateAt(8192, false), false, std::nullopt},
      {"low outside speech", 0.1f, stateAt(8192, false), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = step(c.probability, c.before);
    EXPECT_FALSE(result.event);
    EXPECT_EQ(result.state.triggered, c.triggered);
    EXPECT_EQ(result.state.tempEndSample, c.pendingEnd);
    // 8192 + 4096: the count advances even for NaN, which keeps later positions aligned with the
    // audio.
    EXPECT_EQ(result.state.processedSamples, 12288);
  }
  // A chunk counts its real length, whatever the model saw.
  EXPECT_EQ(step(0.5f, stateAt(40960, false), {}, 1000).state.processedSamples, 41960);
}

TEST_F(VadStreamingTest, ChunksRunThroughTheModelAndFailuresKeepTheState) {
  auto manager = managerWith();
  const VadSegmentationConfig config;
  VadStreamState state = manager->makeStreamState();
  EXPECT_EQ(state, VadStreamState::initial());
  const auto speech = VadModelBuilder::audioFor({0.9f}, 4096);
  auto result = manager->processStreamingChunk(speech, state, config, false, 2);
  EXPECT_EQ(result.event, (VadStreamEvent{Kind::speechStart, 0, std::nullopt}));
  EXPECT_EQ(result.probability, 0.9f);
  // The scripted model adds 1 to the hidden state per chunk, so 1.0 here and 2.0 after the next
  // chunk show that the model state travels through the result.
  EXPECT_EQ(result.state.modelState.hiddenState, std::vector<float>(128, 1.0f));
  result = manager->processStreamingChunk(speech, result.state, config, false, 2);
  EXPECT_FALSE(result.event);
  EXPECT_EQ(result.state.modelState.hiddenState, std::vector<float>(128, 2.0f));
  EXPECT_EQ(result.state.processedSamples, 8192);

  // A model that fails, or none, throws; the caller still holds its old state.
  auto broken = managerWith(Variant::missingProbability);
  EXPECT_EQ(vadErrorOf([&] { broken->processStreamingChunk(speech, state, config, false, 2); }).kind(),
            VadErrorCase::modelProcessingFailed);
  EXPECT_EQ(vadErrorOf([&] { bare.processStreamingChunk(speech, state, config, false, 2); }).kind(),
            VadErrorCase::notInitialized);

  // Padding and minimum silence without a sample count are refused before the model runs.
  VadSegmentationConfig badPadding;
  badPadding.speechPadding = std::numeric_limits<double>::infinity();
  // The manager has no model, yet the configuration error wins over notInitialized, which proves
  // the order of the checks.
  EXPECT_STREQ(vadErrorOf([&] { bare.processStreamingChunk(speech, state, badPadding, false, 2); }).what(),
               "Invalid VAD configuration: speechPadding = inf");
  VadSegmentationConfig badSilence;
  badSilence.minSilenceDuration = -1;
  EXPECT_STREQ(vadErrorOf([&] { step(0.1f, stateAt(0, true), badSilence); }).what(),
               "Invalid VAD configuration: minSilenceDuration = -1.0");
  // Fields the streaming step does not use are not checked.
  VadSegmentationConfig unusedField;
  unusedField.maxSpeechDuration = notANumber;
  EXPECT_NO_THROW(manager->processStreamingChunk(speech, state, unusedField, false, 2));
}

TEST_F(VadStreamingTest, PositionsNearThe64BitLimitSaturate) {
  const auto result = step(0.9f, stateAt(std::numeric_limits<std::int64_t>::max() - 10, false));
  EXPECT_EQ(result.state.processedSamples, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(result.event);
  // Adding 4096 to a count 10 below the limit would overflow, so the count stops at the maximum.
  // The start is worked out from that capped count, hence maximum - 4096 - 1600 and not the
  // chunk's true start minus 1600.
  EXPECT_EQ(result.event->sampleIndex, std::numeric_limits<std::int64_t>::max() - 1600 - 4096);
}

}  // namespace vad_streaming_tests
