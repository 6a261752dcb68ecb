/*
 * Runs the voice detection manager against a scripted model whose outputs show what it was fed:
 * the probability is the first chunk sample, each new hidden value is the old one plus 1, and the
 * new cell state is the context followed by the first 64 chunk samples. From these the tests tell
 * how audio is cut and padded into chunks of 4096 and how state passes from one chunk to the next.
 * Other variants of the model leave out or spoil an output to provoke errors. The last test shares
 * one manager between threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <thread>

#include "tests/Tessaro/VAD/VadTestSupport.hpp"

namespace vad_manager_tests {

using tessaro::VadConfig;
using tessaro::VadErrorCase;
using tessaro::VadManager;
using tessaro::VadResult;
using tessaro::VadState;
using testing::ElementsAreArray;
using testing_support::VadModelBuilder;
using namespace vad_support;

namespace {

// Sample i holds (i + 1) / 100000: every position is recognisable in the model's outputs.
std::vector<float> ramp(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i + 1) / 100000.0f;
  return samples;
}

std::vector<float> repeated(std::size_t count, float value) { return std::vector<float>(count, value); }

// context ++ first 64 chunk samples: what the scripted model returns as its new cell state.
std::vector<float> cellOf(const std::vector<float>& context, const std::vector<float>& chunk) {
  // 64 context values and 64 samples make up the 128 cell values, so the context must have its
  // full 64 and the chunk at least 64.
  std::vector<float> cell = context;
  cell.insert(cell.end(), chunk.begin(), chunk.begin() + 64);
  return cell;
}

std::vector<float> slice(const std::vector<float>& values, std::size_t from, std::size_t count) {
  return std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(from),
                            values.begin() + static_cast<std::ptrdiff_t>(from + count));
}

}  // namespace

TEST_F(ScriptedVadTest, ChunksAreFittedToTheModelAndCarryTheirLastSamplesAsContext) {
  auto manager = managerWith();
  const auto samples = ramp(5000);
  const auto zeros = repeated(64, 0.0f);
  struct Case {
    const char* what;
    std::vector<float> chunk;
    float probability;
    std::vector<float> cell;     // the model saw the initial context, then the chunk
    std::vector<float> context;  // last 64 of the fitted chunk
  };
  const std::vector<float> full = slice(samples, 0, 4096);
  std::vector<float> short100 = slice(samples, 0, 100);
  short100.back() = 0.25f;
  const std::vector<float> exact4032 = slice(samples, 0, 4032);
  const std::vector<float> over4032 = slice(samples, 0, 4034);
  // Samples 4032 and 4033 are real and the 62 after them repeat the last one, so the vector is
  // filled with sample 4033 and only its first value is replaced.
  std::vector<float> over4032Context = repeated(64, samples[4033]);
  over4032Context[0] = samples[4032];
  const Case cases[] = {
      {"4096 as they are", full, samples[0], cellOf(zeros, full), slice(samples, 4032, 64)},
      {"5000 cut to 4096", samples, samples[0], cellOf(zeros, samples), slice(samples, 4032, 64)},
      {"100 padded with the last", short100, samples[0], cellOf(zeros, short100), repeated(64, 0.25f)},
      {"none: silence", {}, 0.0f, repeated(128, 0.0f), zeros},
      {"4032: context all padding", exact4032, samples[0], cellOf(zeros, exact4032), repeated(64, samples[4031])},
      {"4034: two real samples", over4032, samples[0], cellOf(zeros, over4032), over4032Context},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No state is passed, so each call starts from zeros: the hidden state is 1 in all six cases
    // and would climb if the manager carried it over.
    const VadResult result = manager->processChunk(c.chunk);
    EXPECT_EQ(result.probability, c.probability);
    EXPECT_EQ(result.outputState.hiddenState, repeated(128, 1.0f));
    EXPECT_EQ(result.outputState.cellState, c.cell);
    EXPECT_EQ(result.outputState.context, c.context);
    EXPECT_GE(result.processingTime, 0.0);
  }
}

// Hidden values come back plus 1, so 5 gives 6, three given 7s give 8, and the zeros filled in
// behind them give 1. The context shows in the first half of the cell state, where ten values of
// 0.5 are followed by 54 zeros; a context of 200 is reduced to 64.
TEST_F(ScriptedVadTest, GivenStatesAreUsedAsFarAsTheyFit) {
  auto manager = managerWith();
  const auto chunk = ramp(4096);
  VadState state{repeated(128, 5.0f), repeated(128, 0.0f), repeated(64, 0.5f)};
  auto result = manager->processChunk(chunk, state);
  EXPECT_EQ(result.outputState.hiddenState, repeated(128, 6.0f));
  EXPECT_EQ(result.outputState.cellState, cellOf(repeated(64, 0.5f), chunk));

  // Short states are zero-filled, long ones cut.
  state = VadState{repeated(3, 7.0f), {}, repeated(200, 0.5f)};
  result = manager->processChunk(chunk, state);
  std::vector<float> hidden = repeated(128, 1.0f);
  std::fill(hidden.begin(), hidden.begin() + 3, 8.0f);
  EXPECT_EQ(result.outputState.hiddenState, hidden);
  EXPECT_EQ(result.outputState.cellState, cellOf(repeated(64, 0.5f), chunk));
  state = VadState{{}, {}, repeated(10, 0.5f)};
  std::vector<float> context = repeated(64, 0.0f);
  std::fill(context.begin(), context.begin() + 10, 0.5f);
  EXPECT_EQ(manager->processChunk(chunk, state).outputState.cellState, cellOf(context, chunk));
}

// 10000 samples make chunks at 0, 4096 and 8192. The hidden state counts them, 1, 2, 3, and each
// context after the first is the 64 samples before the chunk's start, which shows that the output
// state of one call is the input of the next.
TEST_F(ScriptedVadTest, WholeSignalsGoThroughInChunksEachFedThePreviousState) {
  auto manager = managerWith();
  const auto samples = ramp(10000);
  const auto results = manager->processAudioSamples(samples);
  ASSERT_EQ(results.size(), 3u);
  const std::size_t starts[] = {0, 4096, 8192};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].probability, samples[starts[i]]);
    EXPECT_EQ(results[i].outputState.hiddenState, repeated(128, static_cast<float>(i + 1)));
    const auto context = i == 0 ? repeated(64, 0.0f) : slice(samples, starts[i] - 64, 64);
    EXPECT_EQ(results[i].outputState.cellState, cellOf(context, slice(samples, starts[i], 64)));
  }
  // The third call had 1808 samples, padded with the last one.
  EXPECT_EQ(results[2].outputState.context, repeated(64, samples.back()));
  EXPECT_EQ(manager->process(std::span<const float>(samples)).size(), 3u);

  // No samples: no results, and the model is not needed.
  VadManager bare(true, VadConfig::default_());
  EXPECT_FALSE(bare.isAvailable());
  // An empty signal must return before the model is looked for; with samples the same manager
  // throws.
  EXPECT_TRUE(bare.processAudioSamples({}).empty());
  EXPECT_EQ(vadErrorOf([&] { bare.processAudioSamples(samples); }).kind(), VadErrorCase::notInitialized);
  const auto missing = vadErrorOf([&] { bare.processChunk(samples); });
  EXPECT_EQ(missing.kind(), VadErrorCase::notInitialized);
  EXPECT_STREQ(missing.what(), "VAD system not initialized");
}

TEST_F(ScriptedVadTest, VoiceIsActiveAtTheThreshold) {
  VadConfig config;
  config.defaultThreshold = 0.5f;
  auto manager = managerWith(Variant::standard, config);
  EXPECT_EQ(manager->currentConfig(), config);
  // nextafter gives the largest float below 0.5, so the limit is tested one step apart: equal is
  // active, the next lower value is not. NaN compares false and counts as no voice, but is still
  // passed on as the probability.
  const auto results = manager->processAudioSamples(
      VadModelBuilder::audioFor({0.5f, std::nextafter(0.5f, 0.0f), std::numeric_limits<float>::quiet_NaN(), 1.0f}, 16384));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].isVoiceActive);
  EXPECT_FALSE(results[1].isVoiceActive);
  EXPECT_TRUE(std::isnan(results[2].probability));
  EXPECT_FALSE(results[2].isVoiceActive);
  EXPECT_TRUE(results[3].isVoiceActive);
}

TEST_F(ScriptedVadTest, OutputsAreFoundByExactNameFirstThenByCaseInsensitiveSubstring) {
  const auto chunk = VadModelBuilder::audioFor({0.3f}, 4096);
  // No output of this variant has the exact name, so the search that ignores case has to find it.
  EXPECT_EQ(managerWith(Variant::capitalizedOutput)->processChunk(chunk).probability, 0.3f);
  // "a_vad_output" sorts first and would win a substring search; the exact name wins.
  EXPECT_EQ(managerWith(Variant::decoyOutput)->processChunk(chunk).probability, 0.3f);
  EXPECT_TRUE(log.messagesContaining("VAD initialized with provided model").size() >= 2u);
}

TEST_F(ScriptedVadTest, ModelFailuresAreLoggedAndReportedAsProcessingFailures) {
  struct Case {
    Variant variant;
    const char* detail;
    const char* specificLog;  // empty: none
  };
  const Case cases[] = {
      {Variant::missingProbability, "No VAD output", "No vad output found"},
      {Variant::missingHiddenState, "No new hidden state output", "No new hidden state output found"},
      {Variant::missingCellState, "No new cell state output", "No new cell state output found"},
      {Variant::shortCellState, "New cell state output 'new_cell_state' holds 64 values, at least 128 needed", ""},
      {Variant::emptyProbability, "VAD output 'vad_output' holds 0 values, at least 1 needed", ""},
      {Variant::halfPrecisionProbability, "VAD output 'vad_output' holds float16 values, float32 needed", ""},
  };
  const auto chunk = VadModelBuilder::audioFor({0.9f}, 4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    // Cleared for each case, so that the count of 1 further down holds for this model alone; it is
    // taken before the second call fails as well.
    log.clear();
    auto manager = managerWith(c.variant);
    const auto error = vadErrorOf([&] { manager->processChunk(chunk); });
    EXPECT_EQ(error.kind(), VadErrorCase::modelProcessingFailed);
    EXPECT_EQ(error.detail(), c.detail);
    EXPECT_EQ(std::string(error.what()), std::string("Model processing failed: ") + c.detail);
    // An empty string starts with its NUL, which reads as false, so cases without a log line of
    // their own skip this check.
    if (*c.specificLog) {
      EXPECT_TRUE(log.contains(platform::LogLevel::error, c.specificLog));
    }
    EXPECT_EQ(log.messagesContaining(std::string("Model processing failed: modelProcessingFailed(\"") + c.detail + "\")").size(), 1u);
    // The manager stays usable; the next call fails the same way and no partial list escapes.
    EXPECT_EQ(vadErrorOf([&] { manager->processAudioSamples(chunk); }).detail(), c.detail);
  }

  // Any other failure of the step (here the model refuses the input) carries its description.
  log.clear();
  auto refusing = managerWith(Variant::shortAudioInput);
  const auto error = vadErrorOf([&] { refusing->processChunk(chunk); });
  EXPECT_EQ(error.kind(), VadErrorCase::modelProcessingFailed);
  EXPECT_THAT(error.detail(), testing::HasSubstr("audio_input"));
  // Here the log carries the plain description, unlike the cases above, where the error's case
  // name stands around the detail.
  EXPECT_TRUE(log.contains(platform::LogLevel::error, "Model processing failed: " + error.detail()));
}

TEST_F(ScriptedVadTest, ConcurrentCallersOnSeveralThreadsTakeTurnsOnOneManager) {
  auto manager = managerWith();
  const std::vector<std::vector<float>> signals = {ramp(20000), VadModelBuilder::audioFor({0.9f, 0.1f, 0.7f, 0.2f}, 16000)};
  std::vector<std::vector<VadResult>> expected;
  for (const auto& signal : signals) expected.push_back(manager->processAudioSamples(signal));

  // Sized before the threads start, so each caller appends to its own element and the outer vector
  // does not move.
  std::vector<std::vector<std::vector<VadResult>>> seen(signals.size());
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    // i is copied because the loop changes it while the threads run.
    callers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) seen[i].push_back(manager->processAudioSamples(signals[i]));
    });
  }
  for (auto& caller : callers) caller.join();
  for (std::size_t i = 0; i < signals.size(); ++i) {
    SCOPED_TRACE(i);
    for (const auto& results : seen[i]) {
      ASSERT_EQ(results.size(), expected[i].size());
      for (std::size_t chunk = 0; chunk < results.size(); ++chunk) {
        // processingTime is left out since it differs from run to run. State leaking between
        // callers would show in the hidden values, which count the chunks of one signal: up to 5
        // for 20000 samples and 4 for 16000.
        EXPECT_EQ(results[chunk].probability, expected[i][chunk].probability);
        EXPECT_EQ(results[chunk].outputState, expected[i][chunk].outputState);
      }
    }
  }
}

}  // namespace vad_manager_tests
