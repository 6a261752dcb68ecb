/*
 * Runs the segmentation processor against small generated models whose winning class is written
 * into the audio itself, so expected speaker weights can be worked out by hand. A test codes class
 * numbers into silent samples by frame, passes them through the fixture's run helper, and compares
 * frames of the output with the values a softmax over scores of +10 and -10 must give. Class
 * numbers stand for sets of the three speaker slots, 0 being silence. The fixture's processor, log
 * capture and model folder are shared by the runs inside one test, so pooled buffers and log lines
 * add up from run to run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/ML/NSError.hpp"
#include "Platform/Runtime/CancellationError.hpp"
#include "Tessaro/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Tessaro/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Tessaro/Shared/ArrayAudioSampleSource.hpp"
#include "tests/support/OfflineDiarizerModelBuilder.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace offline_segmentation_processor_tests {

using tessaro::ArrayAudioSampleSource;
using tessaro::OfflineDiarizationError;
using tessaro::OfflineDiarizerConfig;
using tessaro::OfflineSegmentationProcessor;
using tessaro::SegmentationChunk;
using tessaro::SegmentationChunkContinuation;
using tessaro::SegmentationOutput;
using Builder = testing_support::OfflineDiarizerModelBuilder;
using Variant = Builder::Segmentation;

namespace {

constexpr std::int64_t secondFrames = 100;  // 160-sample frames per second at 16 kHz
const float tiny = std::exp(-20.0f);         // the probability of a class scored -10 against +10

// ((x + x) + x) ... n times, as a weight of n tiny class probabilities adds up.
float repeatedSum(float x, int n) {
  // Added term by term because the tests compare floats exactly, and n * x may round differently
  // from n additions.
  float sum = 0;
  for (int i = 0; i < n; ++i) sum += x;
  return sum;
}

std::vector<float> weightsOf(std::initializer_list<int> activeSlots) {
  // Each slot belongs to four of the eight classes (slot 0 to 1, 4, 5 and 7), so a silent slot
  // still collects four tiny probabilities. A speaking slot has the winner among its four, and 1
  // plus three terms of about 2e-9 rounds to exactly 1.0f.
  std::vector<float> weights(3, repeatedSum(tiny, 4));
  for (const int slot : activeSlots) weights[static_cast<std::size_t>(slot)] = 1.0f;
  return weights;
}

// std::span has no operator==, so a frame is copied into a vector before it is compared.
std::vector<float> row(std::span<const float> frame) { return {frame.begin(), frame.end()}; }

std::vector<float> logProbsOf(int winner, int classes = 8) {
  // With one score at +10 and the rest at -10, the log-softmax is 0 for the winner and -10 - 10 =
  // -20 for the others; the tiny remainder of the normalisation is lost in float rounding.
  std::vector<float> row(static_cast<std::size_t>(classes), -20.0f);
  row[static_cast<std::size_t>(winner)] = 0.0f;
  return row;
}

class OfflineSegmentationTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::ml::MLModel> model(Variant variant = Variant::standard,
                                               std::int64_t windowSamples = Builder::defaultWindowSamples) {
    // Variant and window length are both part of the name, so one test can load several models
    // into the same folder without a clash.
    return Builder::load(Builder::segmentation(windowSamples, variant), folder_.path(),
                         "Segmentation" + std::to_string(static_cast<int>(variant)) + "_" + std::to_string(windowSamples));
  }

  SegmentationOutput run(const std::vector<float>& samples, const platform::ml::MLModel& model,
                         const OfflineDiarizerConfig& config = {}, const OfflineSegmentationProcessor::ChunkHandler& handler = {},
                         std::stop_token stop = {}) {
    // The temporary sample source lives until process returns, which is long enough because the
    // call hands back a finished output.
    return processor_.process(ArrayAudioSampleSource(samples), model, config, handler, stop);
  }

  // The processingFailed text of a run, or "(no error)".
  std::string failure(const std::vector<float>& samples, const platform::ml::MLModel& model) {
    // Catches just the diarizer's own error type; another exception leaves the helper and fails
    // the test.
    try {
      run(samples, model);
    } catch (const OfflineDiarizationError& error) {
      return error.what();
    }
    return "(no error)";
  }

  static std::vector<float> seconds(double duration) {
    // Zero samples read as class 0, so uncoded stretches are silence. The cast drops a fractional
    // sample.
    return std::vector<float>(static_cast<std::size_t>(duration * 16000), 0.0f);
  }

  // GoogleTest builds a new fixture for each test, so nothing here carries over between tests.
  // Members are destroyed in reverse order: the processor goes first, the model folder last.
  testing_support::TemporaryFolder folder_;
  testing_support::SystemLogCapture log_;
  OfflineSegmentationProcessor processor_;
};

}  // namespace

TEST_F(OfflineSegmentationTest, TenSecondsGiveFiveOverlappingWindowsInOneBatch) {
  auto samples = seconds(10);
  // The three runs cover the whole recording: frames 0 to 299, 300 to 599 and 600 to 999, at 100
  // frames a second.
  Builder::code(samples, 0, 300, 1, 1);    // slot 0
  Builder::code(samples, 300, 300, 4, 1);  // slots 0 and 1
  Builder::code(samples, 600, 400, 3, 3);  // slot 2
  std::vector<SegmentationChunk> delivered;
  const auto output = run(samples, *model(), {}, [&](const SegmentationChunk& chunk) {
    delivered.push_back(chunk);
    return SegmentationChunkContinuation::continue_;
  });

  // Windows start every 32000 samples as long as the start lies inside the recording: 160000 /
  // 32000 = 5. A sixth would start at 10.0 s, where no audio is left.
  EXPECT_EQ(output.numChunks, 5);
  EXPECT_EQ(output.numFrames, 1000);
  EXPECT_EQ(output.numSpeakers, 3);
  EXPECT_EQ(output.frameDuration, 0.01);
  EXPECT_EQ(output.chunkOffsets, (std::vector<double>{0.0, 2.0, 4.0, 6.0, 8.0}));
  ASSERT_EQ(output.speakerWeights.size(), 5u);
  // Window 1 starts at recording frame 200: frame f shows recording frame 200 + f, and the
  // frames past the recording's end are the zero padding (class 0).
  const auto& weights = output.speakerWeights[1];
  // Frame 0 is recording frame 200 (class 1), 150 is 350 (class 4), 450 is 650 (class 3), and 850
  // is 1050, past the 1000 recorded frames.
  EXPECT_EQ(row(weights[0]), weightsOf({0}));
  EXPECT_EQ(row(weights[150]), weightsOf({0, 1}));
  EXPECT_EQ(row(weights[450]), weightsOf({2}));
  EXPECT_EQ(row(weights[850]), weightsOf({}));
  EXPECT_EQ(row(output.logProbs[1][0]), logProbsOf(1));
  EXPECT_EQ(row(output.logProbs[1][150]), logProbsOf(4));
  // Window 4 starts at recording frame 800, so its frame 199 is the last recorded one (999) and
  // frame 200 is the first of the padding.
  EXPECT_EQ(row(output.logProbs[4][199]), logProbsOf(3));
  EXPECT_EQ(row(output.logProbs[4][200]), logProbsOf(0));

  ASSERT_EQ(delivered.size(), 5u);
  // The handler must see the same data as the returned output, in window order.
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    EXPECT_EQ(delivered[i].chunkIndex, static_cast<std::int64_t>(i));
    EXPECT_EQ(delivered[i].chunkOffsetSeconds, output.chunkOffsets[i]);
    EXPECT_EQ(delivered[i].frameDuration, 0.01);
    EXPECT_EQ(delivered[i].speakerWeights, output.speakerWeights[i]);
    EXPECT_EQ(delivered[i].logProbs, output.logProbs[i]);
  }
  EXPECT_TRUE(log_.contains(platform::LogLevel::debug,
                            "Offline segmentation: chunkSize=160000, stepSize=32000, totalSamples=160000"));
  // Window 0 spans the whole recording. Slot 0 speaks in classes 1 and 4, which makes 300 + 300 =
  // 600 frames; slot 1 has the 300 of class 4 and slot 2 the 400 of class 3.
  EXPECT_TRUE(log_.contains(platform::LogLevel::debug, "Chunk 0 speaker frame counts: [600, 300, 400]"));
}

TEST_F(OfflineSegmentationTest, SeventySecondsRunAsBatchesOf32And3FromTwoPooledInputs) {
  auto samples = seconds(70);
  Builder::code(samples, 6400, 100, 2, 2);  // 64 s: the first window of the second batch
  const auto output = run(samples, *model());
  // 70 s at a step of 2 s gives 35 windows, and 35 = 32 + 3. The last one starts at 34 * 2 = 68 s.
  EXPECT_EQ(output.numChunks, 35);
  EXPECT_EQ(output.chunkOffsets.back(), 68.0);
  // Class 2 is slot 1 alone. The coded second shows up on both sides of the batch border: as frame
  // 0 of window 32 and as frame 200 of window 31. Window 33 starts at 66 s, after it has ended.
  EXPECT_EQ(row(output.speakerWeights[32][0]), weightsOf({1}));
  EXPECT_EQ(row(output.speakerWeights[31][200]), weightsOf({1}));
  EXPECT_EQ(row(output.speakerWeights[33][0]), weightsOf({}));

  // Each batch size has its own pooled input, which keeps what its batch wrote.
  auto& pool = *processor_.memoryOptimizer();
  const auto f32 = platform::ml::MLMultiArrayDataType::float32;
  // Key, shape and type must match what the processor asked for, or the pool would not hand back
  // the array it filled. The key carries the batch size and the window length in samples.
  const auto full = pool.getPooledBuffer("offline_segmentation_audio_32_160000", {32, 1, 160000}, f32);
  const auto rest = pool.getPooledBuffer("offline_segmentation_audio_3_160000", {3, 1, 160000}, f32);
  EXPECT_EQ(full->value({31, 0, 200 * 160}), 2.0);     // window 31 starts at 62 s: 64 s is its frame 200
  EXPECT_EQ(rest->value({0, 0, 0}), 2.0);              // window 32 starts at 64 s
  EXPECT_EQ(rest->value({2, 0, 159999}), 0.0);         // window 34 runs past the end
}

TEST_F(OfflineSegmentationTest, OneSampleAndWindowsThatDoNotOverlap) {
  // A recording shorter than a window still gives one window. The lone sample 5 selects class 5,
  // slots 0 and 2, for frame 0; the padding after it is silence.
  const auto single = run({5.0f}, *model());
  ASSERT_EQ(single.numChunks, 1);
  EXPECT_EQ(row(single.speakerWeights[0][0]), weightsOf({0, 2}));
  EXPECT_EQ(row(single.speakerWeights[0][1]), weightsOf({}));

  auto config = OfflineDiarizerConfig::default_();
  // A ratio of 1 makes the step as long as the window, so 20 s give two windows that only touch.
  config.segmentationStepRatio() = 1.0;
  auto samples = seconds(20);
  // Frames 999 and 1000 straddle the border at 10 s: one is the last frame of window 0, the other
  // the first of window 1. Class 6 is slots 1 and 2.
  Builder::code(samples, 999, 2, 6, 2);
  const auto output = run(samples, *model(), config);
  EXPECT_EQ(output.chunkOffsets, (std::vector<double>{0.0, 10.0}));
  EXPECT_EQ(row(output.speakerWeights[0][999]), weightsOf({1, 2}));
  EXPECT_EQ(row(output.speakerWeights[1][0]), weightsOf({1, 2}));
  EXPECT_EQ(row(output.speakerWeights[1][1]), weightsOf({}));
}

TEST_F(OfflineSegmentationTest, EqualScoresSplitEvenlyAndTheFullClassFillsEverySlot) {
  auto samples = seconds(1);
  Builder::code(samples, 0, 1, 8, 0);  // no class matches: -10 everywhere
  Builder::code(samples, 1, 1, 7, 0);
  const auto output = run(samples, *model());
  const auto& even = output.speakerWeights[0][0];
  // Eight equal scores give each class 1/8, and each slot sums four classes: 4 / 8 = 0.5.
  for (const float weight : even) EXPECT_FLOAT_EQ(weight, 0.5f);
  for (const float logProb : output.logProbs[0][0]) EXPECT_FLOAT_EQ(logProb, -std::log(8.0f));
  EXPECT_EQ(row(output.speakerWeights[0][1]), (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(row(output.speakerWeights[0][2]), weightsOf({}));
}

TEST_F(OfflineSegmentationTest, OtherClassCountsAndOutputNames) {
  auto samples = seconds(1);
  Builder::code(samples, 0, 1, 7, 0);
  Builder::code(samples, 1, 1, 8, 0);
  Builder::code(samples, 2, 1, 6, 0);

  // Seven classes: class 7 does not exist, so its code scores -10 everywhere; the missing
  // eighth probability counts as 0 for the weights.
  const auto seven = run(samples, *model(Variant::sevenClasses));
  EXPECT_EQ(row(seven.logProbs[0][2]), logProbsOf(6, 7));
  // Just the speaking slot is compared: without class 7 a silent slot adds up three tiny terms,
  // not the four that weightsOf expects.
  EXPECT_EQ(seven.speakerWeights[0][2][1], 1.0f);
  for (const float logProb : seven.logProbs[0][0]) EXPECT_FLOAT_EQ(logProb, -std::log(7.0f));
  EXPECT_FLOAT_EQ(seven.speakerWeights[0][0][0], 3.0f / 7.0f);  // classes 1, 4 and 5 of the seven

  // Nine classes: the ninth takes part in the normalisation and the log-probabilities only.
  const auto nine = run(samples, *model(Variant::nineClasses));
  // Class index 8 wins this frame, yet it maps to no slots, so the weights keep nothing but the
  // four tiny terms of the first eight classes.
  EXPECT_EQ(row(nine.logProbs[0][1]), logProbsOf(8, 9));
  EXPECT_EQ(row(nine.speakerWeights[0][1]), (std::vector<float>(3, repeatedSum(tiny, 4))));
  EXPECT_TRUE(log_.contains(platform::LogLevel::error, "Segmentation model returned 9 classes but only 8 powerset entries available"));

  for (const auto variant : {Variant::logProbsName, Variant::otherName}) {
    // Frame 0 is coded as class 7, so three full slots show that the scores were found under
    // either output name.
    EXPECT_EQ(row(run(samples, *model(variant)).speakerWeights[0][0]), (std::vector<float>{1, 1, 1}));
  }
}

TEST_F(OfflineSegmentationTest, OutputShapesThatWouldLoseWindowsAreRefused) {
  const auto tenSeconds = seconds(10);  // five windows in one batch
  // The message quotes the shape the model returned, so each case below checks that the refusal
  // came from its own shape.
  const std::string prefix = "Processing failed: Unexpected segmentation output shape ";
  EXPECT_EQ(failure(tenSeconds, *model(Variant::firstRowOnly)), prefix + "[1, 1000, 8]");
  EXPECT_EQ(failure(tenSeconds, *model(Variant::rank2)), prefix + "[1000, 8]");
  EXPECT_EQ(failure(tenSeconds, *model(Variant::rank4)), prefix + "[1, 5, 1000, 8]");
  EXPECT_EQ(failure(tenSeconds, *model(Variant::noFrames)), prefix + "[5, 0, 8]");
  EXPECT_EQ(failure(tenSeconds, *model(Variant::noClasses)), prefix + "[5, 1000, 0]");

  // [F, C] stays valid for a single window.
  auto oneWindow = seconds(1);
  // One second is shorter than the 2 s step, so there is a single window. Class 2 in frame 3 must
  // light slot 1.
  Builder::code(oneWindow, 3, 1, 2, 0);
  const auto single = run(oneWindow, *model(Variant::rank2));
  EXPECT_EQ(single.numChunks, 1);
  EXPECT_EQ(row(single.speakerWeights[0][3]), weightsOf({1}));
}

TEST_F(OfflineSegmentationTest, AModelWithoutOutputsNamesWhatItHas) {
  EXPECT_EQ(failure(seconds(1), *model(Variant::noOutput)),
            "Processing failed: Segmentation model missing expected multiarray output. Available: []");
}

TEST_F(OfflineSegmentationTest, AReceiverThatStopsIsCalledOnceAndTheOutputIsWhole) {
  int calls = 0;
  const auto output = run(seconds(10), *model(), {}, [&](const SegmentationChunk&) {
    ++calls;
    return SegmentationChunkContinuation::stop;
  });
  // Returning stop ends the deliveries, not the run: the remaining four windows are still computed
  // and returned.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(output.numChunks, 5);
}

TEST_F(OfflineSegmentationTest, StatisticsAndTheProfilingLine) {
  auto config = OfflineDiarizerConfig::default_();
  // The window length in the config has to agree with the model: 1.0 s at 16 kHz is the 16000
  // samples it is built for.
  config.windowDuration() = 1.0;
  config.segmentationStepRatio() = 1.0;
  auto samples = seconds(1);
  Builder::code(samples, 0, 50, 1, 1);
  // Capture starts before the run and ends right after it, because the profiling line is also
  // expected on stderr and not just in the log.
  testing::internal::CaptureStderr();
  const auto output = run(samples, *model(Variant::standard, 16000), config);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(output.numChunks, 1);
  EXPECT_EQ(output.numFrames, secondFrames);

  // Half of the 100 frames are class 1 with probability 1, the rest are class 0. That makes a
  // speech ratio of 0.5, a mean non-speech probability of 0.5 and 50 * 0.01 = 0.5 s of speech, and
  // puts the 50 winners into each threshold bucket.
  for (const std::string line : {
           "Segmentation histogram: speechFrames=50 totalFrames=100 speechRatio=0.500 avgNonSpeechProb=0.500",
           "Segmentation mask speech frames = 50 / 100 (ratio=0.500, speechSeconds\u22480.5s)",
           "Winning speaker probability stats: count=50, avg=1.000, min=1.000, max=1.000",
           "Winning probability distribution \u22650.500:50, \u22650.700:50, \u22650.800:50, \u22650.900:50, "
           "\u22650.950:50, \u22650.980:50, \u22650.990:50, \u22650.995:50, \u22650.999:50",
           "Empty-class probability on speech frames: avg=0.000",
           "Chunk 0 speaker frame counts: [50, 0, 0]"}) {
    EXPECT_EQ(log_.messagesContaining(line).size(), 1u) << line;
  }
  const auto timings = log_.messagesContaining("Segmentation timings: ");
  ASSERT_EQ(timings.size(), 1u);
  // Timings differ from run to run, so just the format is fixed: two decimals for totals and four
  // per window. MatchesRegex has to match the whole line.
  EXPECT_THAT(timings[0], testing::MatchesRegex("Segmentation timings: windows=1 prepareTotal=[0-9]+\\.[0-9]{2}ms "
                                                "\\(perWindow=[0-9]+\\.[0-9]{4}ms\\) predictionTotal=[0-9]+\\.[0-9]{2}ms "
                                                "\\(perWindow=[0-9]+\\.[0-9]{4}ms\\)"));
  EXPECT_NE(errors.find("[Profiling] " + timings[0] + "\n"), std::string::npos) << errors;
}

TEST_F(OfflineSegmentationTest, EmptySourcesModelErrorsAndTheWarmUp) {
  try {
    run({}, *model());
    FAIL() << "an empty source was segmented";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.kind(), tessaro::OfflineDiarizationErrorCase::noSpeechDetected);
  }
  // The refusal comes before the line with the window sizes is logged. This check must precede the
  // other runs, which share the same log.
  EXPECT_TRUE(log_.messagesContaining("Offline segmentation:").empty());

  // A model for 0.1 s windows refuses the default 10 s ones: the warm-up is skipped, the first
  // batch fails with the model's own error.
  EXPECT_THROW(run(seconds(1), *model(Variant::standard, 1600)), platform::ml::NSError);
  EXPECT_EQ(log_.messagesContaining("Segmentation warmup skipped due to error: ").size(), 1u);

  auto config = OfflineDiarizerConfig::default_();
  // A zero rate has to end in the diarizer's own error, even though the model and samples are
  // valid.
  config.sampleRate() = 0;
  EXPECT_THROW(run(seconds(1), *model(), config), OfflineDiarizationError);
}

TEST_F(OfflineSegmentationTest, CancellationStopsBeforeTheNextBatch) {
  std::stop_source stop;
  stop.request_stop();
  // A token that is already stopped ends the run with an exception, unlike a handler's stop, which
  // still yields an output.
  EXPECT_THROW(run(seconds(1), *model(), {}, {}, stop.get_token()), platform::CancellationError);

  std::stop_source later;
  int calls = 0;
  EXPECT_THROW(run(seconds(70), *model(), {},
                   [&](const SegmentationChunk&) {
                     // The request arrives with the first chunk of the first batch, but the token
                     // does not interrupt deliveries, so the other 31 chunks still reach the
                     // handler.
                     if (++calls == 1) later.request_stop();
                     return SegmentationChunkContinuation::continue_;
                   },
                   later.get_token()),
               platform::CancellationError);
  EXPECT_EQ(calls, 32);  // the first batch ends; the second never starts
}

}  // namespace offline_segmentation_processor_tests
