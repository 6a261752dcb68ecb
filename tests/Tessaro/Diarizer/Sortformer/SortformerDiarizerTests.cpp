/*
 * Drives the diarizer with a scripted model whose answers follow the tones in the audio, so the
 * expected rows can be computed without the diarizer. Audio goes in by addAudio and process, by
 * processSamples, or whole by processComplete; it comes out as chunk results and on the diarizer's
 * timeline. A model must be installed with initialize before any of these calls. Later tests
 * compare a stream run alone with one that shares its diarizer with a reading or resetting thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "Platform/ML/NSError.hpp"
#include "Tessaro/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Tessaro/Diarizer/Sortformer/SortformerError.hpp"
#include "tests/support/SortformerModelBuilder.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace sortformer_diarizer_tests {

using tessaro::SortformerChunkResult;
using tessaro::SortformerConfig;
using tessaro::SortformerDiarizer;
using tessaro::SortformerError;
using tessaro::SortformerErrorCase;
using tessaro::SortformerModels;
using tessaro::SortformerPostProcessingConfig;
using testing_support::SortformerModelBuilder;
using Variant = SortformerModelBuilder::Variant;

namespace {

// The first chunk has no left context before it, so it needs (6 + 7) x 8 = 104 mel frames instead
// of the full 112.
constexpr std::size_t firstChunkSamples = 16880;  // 400 + 103 x 160: 104 mel frames
constexpr std::size_t chunkSamples = 7680;        // 48 mel frames
constexpr std::int64_t speakers = SortformerConfig::numSpeakers;

// Speaker 0 speaks over [0, 3) s and speaker 1 over [2, 5) s, then silence up to `seconds`.
std::vector<float> twoSpeakers(double seconds) {
  std::vector<float> audio(static_cast<std::size_t>(seconds * 16000), 0.0f);
  SortformerModelBuilder::addTone(audio, 0, 0, 48000);
  SortformerModelBuilder::addTone(audio, 1, 32000, 80000);
  // The tones are requested up to sample 80000 even for short audio; this fixes the length, such
  // as 32000 samples for 2 s, whatever those calls did to it.
  audio.resize(static_cast<std::size_t>(seconds * 16000));
  return audio;
}

// Predictions are stored flat, one value per speaker for each frame. With four speakers,
// rows(values, 6, 7) copies values 24 to 51; the range must lie inside the vector.
std::vector<float> rows(const std::vector<float>& values, std::int64_t first, std::int64_t count) {
  return {values.begin() + first * speakers, values.begin() + (first + count) * speakers};
}

// Returns the kind of the SortformerError thrown; other exceptions pass through. The value
// returned at the end only satisfies the signature, since the test has failed by then.
template <typename Call>
SortformerErrorCase errorCase(Call call) {
  try {
    call();
  } catch (const SortformerError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no SortformerError";
  return SortformerErrorCase::preprocessorFailed;
}

class SortformerDiarizerTest : public testing::Test {
 protected:
  SortformerModels models(Variant variant = Variant::standard, const SortformerConfig& config = SortformerConfig::default_()) {
    // The running number gives each model its own subfolder, so a test can load several without
    // one overwriting another.
    return SortformerModels(config, SortformerModelBuilder(config, variant).load(folder.path() / std::to_string(built++)), 0.0);
  }

  // What the scripted model answers for each model frame of the whole-call mel of `audio`.
  std::vector<float> modelFrames(const std::vector<float>& audio) {
    // A new spectrogram converts the audio in one pass, with no streaming state, and the builder
    // answers from the mel alone. Exact comparison with the diarizer suits calls that also convert
    // their audio in one go.
    tessaro::NeMoMelSpectrogram mel;
    return SortformerModelBuilder(SortformerConfig::default_()).framePredictions(mel.computeFlatTransposed(audio, 0.0f).mel);
  }

  testing_support::TemporaryFolder folder;
  int built = 0;
};

}  // namespace

TEST_F(SortformerDiarizerTest, FirstResultNeedsOneHundredAndFourMelFrames) {
  SortformerDiarizer diarizer;
  diarizer.initialize(models());
  // With a model but no audio there is no result, and no error either.
  EXPECT_FALSE(diarizer.process());
  const auto audio = twoSpeakers(2.0);
  // One sample short of the first chunk, 103 mel frames are ready and nothing may be delivered;
  // the next call adds just the missing sample.
  diarizer.addAudio(std::span(audio).first(firstChunkSamples - 1));
  EXPECT_FALSE(diarizer.process());
  const auto result = diarizer.processSamples(std::span(audio).subspan(firstChunkSamples - 1, 1));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->startFrame, 0);
  EXPECT_EQ(result->frameCount, 6);
  EXPECT_EQ(result->tentativeFrameCount, 7);
  // The confirmed rows are the chunk's model frames 0-5, the tentative ones 6-12.
  const auto expected = modelFrames(std::vector<float>(audio.begin(), audio.begin() + firstChunkSamples));
  EXPECT_EQ(result->speakerPredictions, rows(expected, 0, 6));
  EXPECT_EQ(result->tentativePredictions, rows(expected, 6, 7));
  EXPECT_EQ(diarizer.numFramesProcessed(), 6);
  // The six confirmed frames have moved into the FIFO, which was empty before; the seven tentative
  // ones have not.
  EXPECT_EQ(diarizer.state().fifoLength, 6);
}

TEST_F(SortformerDiarizerTest, SmallPiecesDeliverAChunkPerFortyEightMelFrames) {
  SortformerDiarizer diarizer;
  diarizer.initialize(models());
  const auto audio = twoSpeakers(4.0);
  // 80 samples, then pieces of 160: the buffer passes through 16 880 samples exactly.
  std::vector<std::size_t> deliveredAt;
  std::vector<std::int64_t> startFrames;
  // The step adds the old piece before setting the new one, so the offset runs 0, 80, 240 and so
  // on; 80 + 105 x 160 = 16880.
  for (std::size_t at = 0, piece = 80; at + piece <= audio.size(); at += piece, piece = 160) {
    if (const auto result = diarizer.processSamples(std::span(audio).subspan(at, piece))) {
      deliveredAt.push_back(at + piece);
      startFrames.push_back(result->startFrame);
      EXPECT_EQ(result->frameCount, 6);
    }
  }
  // Protects the index below and makes sure the loops have several gaps to compare.
  ASSERT_GE(deliveredAt.size(), 5u);
  EXPECT_EQ(deliveredAt[0], firstChunkSamples);
  // The first conversion covered 105 mel frames, one beyond the first chunk; from then on each
  // chunk waits for 48 more.
  for (std::size_t k = 2; k < deliveredAt.size(); ++k) EXPECT_EQ(deliveredAt[k] - deliveredAt[k - 1], chunkSamples);
  // Start frames are even from the first pair on, although the first gap in samples is not,
  // because a chunk confirms six frames whenever it becomes ready.
  for (std::size_t k = 1; k < deliveredAt.size(); ++k) EXPECT_EQ(startFrames[k], startFrames[k - 1] + 6);
}

TEST_F(SortformerDiarizerTest, ChunksReadyTogetherGiveOneResult) {
  SortformerDiarizer diarizer;
  diarizer.initialize(models());
  const auto audio = twoSpeakers(2.0);
  const std::vector<float> twoChunks(audio.begin(), audio.begin() + firstChunkSamples + chunkSamples);
  // The audio gives 104 + 48 = 152 mel frames, enough for two chunks in one call. Their confirmed
  // rows are joined, 2 x 6 = 12, but only the second chunk's 7 look-ahead rows are still
  // tentative.
  diarizer.addAudio(twoChunks);
  const auto both = diarizer.process();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->startFrame, 0);
  EXPECT_EQ(both->frameCount, 12);
  EXPECT_EQ(both->tentativeFrameCount, 7);
  EXPECT_EQ(diarizer.timeline()->numFrames(), 12);
  // One conversion made every mel frame: the rows are the model frames 0-11 and 12-18 of it.
  const auto expected = modelFrames(twoChunks);
  EXPECT_EQ(both->speakerPredictions, rows(expected, 0, 12));
  EXPECT_EQ(both->tentativePredictions, rows(expected, 12, 7));
}

TEST_F(SortformerDiarizerTest, ResetStartsAFreshStreamAtFrameZero) {
  SortformerDiarizer diarizer;
  diarizer.initialize(models());
  const auto audio = twoSpeakers(3.0);
  // Leaves confirmed frames, a filled FIFO and a timeline behind, so that the reset has something
  // to clear.
  ASSERT_TRUE(diarizer.processSamples(std::span(audio).first(firstChunkSamples + chunkSamples)));
  diarizer.reset();
  EXPECT_EQ(diarizer.numFramesProcessed(), 0);
  EXPECT_EQ(diarizer.timeline()->numFrames(), 0);
  EXPECT_EQ(diarizer.state(), tessaro::SortformerStreamingState(SortformerConfig::default_()));
  // This also proves that buffered audio was dropped: with even one old sample left over, the
  // first chunk would already be complete here.
  EXPECT_FALSE(diarizer.processSamples(std::span(audio).first(firstChunkSamples - 1)));
  const auto result = diarizer.processSamples(std::span(audio).subspan(firstChunkSamples - 1, 1));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->startFrame, 0);
  EXPECT_EQ(result->speakerPredictions, rows(modelFrames({audio.begin(), audio.begin() + firstChunkSamples}), 0, 6));
}

TEST_F(SortformerDiarizerTest, WithoutAModelEveryProcessingCallFails) {
  SortformerDiarizer diarizer;
  const auto audio = twoSpeakers(1.5);
  EXPECT_FALSE(diarizer.isAvailable());
  // The missing model is reported before the audio is considered, since this call has no audio at
  // all.
  EXPECT_EQ(errorCase([&] { diarizer.process(); }), SortformerErrorCase::notInitialized);
  EXPECT_EQ(errorCase([&] { diarizer.processSamples(audio); }), SortformerErrorCase::notInitialized);
  EXPECT_EQ(errorCase([&] { diarizer.processComplete(audio); }), SortformerErrorCase::notInitialized);

  diarizer.initialize(models());
  EXPECT_TRUE(diarizer.isAvailable());
  EXPECT_FALSE(diarizer.process());  // installing the model started a fresh stream
  ASSERT_TRUE(diarizer.processSamples(audio));
  // Removes the model and clears the stream with it, so a later call is refused just as on a new
  // diarizer.
  diarizer.cleanup();
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_EQ(diarizer.numFramesProcessed(), 0);
  EXPECT_TRUE(diarizer.state().meanSilenceEmbedding.empty());
  EXPECT_EQ(errorCase([&] { diarizer.processSamples(audio); }), SortformerErrorCase::notInitialized);
}

TEST_F(SortformerDiarizerTest, InitializeCompilesALocalPackage) {
  SortformerDiarizer diarizer;
  const auto package = SortformerModelBuilder(SortformerConfig::default_()).writePackage(folder.path(), "Local");
  // A failed load leaves the diarizer without a model but still able to take one, as the next
  // initialize shows.
  EXPECT_THROW(diarizer.initialize(folder.path() / "Missing.mlpackage"), platform::ml::NSError);
  EXPECT_FALSE(diarizer.isAvailable());
  diarizer.initialize(package);
  EXPECT_TRUE(diarizer.isAvailable());
  // 1.1 s is 17600 samples, just over the 16880 a first result needs.
  EXPECT_TRUE(diarizer.processSamples(twoSpeakers(1.1)));
}

TEST_F(SortformerDiarizerTest, WholeRecordingCoversEveryFullChunkAndTheLastLookAhead) {
  SortformerDiarizer diarizer;
  diarizer.initialize(models());
  std::vector<std::int64_t> processed;
  std::int64_t lastChunks = 0;
  const auto timeline = diarizer.processComplete(twoSpeakers(10.0), [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
    processed.push_back(done);
    EXPECT_EQ(total, 160000);
    EXPECT_EQ(chunks, lastChunks + 1);
    lastChunks = chunks;
  });
  // 19 chunks confirm 19 x 6 = 114 frames, and the last chunk's 7 look-ahead frames are confirmed
  // too as no more audio follows. A 20th chunk would need 20 x 48 + 56 = 1016 mel frames, more
  // than 10 s provide.
  EXPECT_EQ(timeline->numFrames(), 121);
  EXPECT_EQ(diarizer.numFramesProcessed(), 121);
  EXPECT_EQ(diarizer.timeline(), timeline);
  ASSERT_EQ(processed.size(), 19u);
  // Progress counts the samples of the chunks done, so the last call reports 19 x 7680 = 145920
  // and not the total of 160000.
  for (std::size_t k = 0; k < processed.size(); ++k) EXPECT_EQ(processed[k], std::int64_t(7680 * (k + 1)));

  // Half a second is too little for a chunk: no frames, no progress.
  bool called = false;
  const auto empty = diarizer.processComplete(twoSpeakers(0.5), [&](auto, auto, auto) { called = true; });
  EXPECT_EQ(empty->numFrames(), 0);
  EXPECT_FALSE(called);
  EXPECT_EQ(timeline->numFrames(), 0);  // the replaced timeline is left emptied
}

TEST_F(SortformerDiarizerTest, DebugModeWritesOneSummaryLine) {
  const SortformerConfig debugging(6, 1, 7, 40, 188, 31, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, true);
  SortformerDiarizer diarizer(debugging);
  diarizer.initialize(models());
  // Capturing starts after initialize, so only the output of processing is compared. It has to be
  // read back before another capture can begin.
  testing::internal::CaptureStdout();
  diarizer.processComplete(twoSpeakers(10.0));
  // 121 frames of four speakers make the 484 probabilities.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[DEBUG] Phase 2 complete: diarizerChunks=19, totalProbs=484, totalFrames=121\n");
  testing::internal::CaptureStdout();
  SortformerDiarizer quiet;
  quiet.initialize(models());
  quiet.processComplete(twoSpeakers(10.0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SortformerDiarizerTest, StreamAfterAWholeRecordingConfirmsTheRowsAFreshStreamDoes) {
  const auto audio = twoSpeakers(3.0);
  const std::span firstChunk = std::span(audio).first(firstChunkSamples);
  SortformerDiarizer fresh;
  fresh.initialize(models());
  const auto expected = fresh.processSamples(firstChunk);

  SortformerDiarizer afterBatch;
  afterBatch.initialize(models());
  afterBatch.processComplete(twoSpeakers(10.0));
  const auto result = afterBatch.processSamples(firstChunk);
  // Both results must exist before either is dereferenced below.
  ASSERT_TRUE(expected && result);
  EXPECT_EQ(result->speakerPredictions, expected->speakerPredictions);
  EXPECT_EQ(result->tentativePredictions, expected->tentativePredictions);
  // Frame numbers continue after the 121 frames of the recording, while the rows equal those of a
  // fresh stream: the count is kept, but no earlier audio or context affects the predictions.
  EXPECT_EQ(result->startFrame, 121);
}

TEST_F(SortformerDiarizerTest, AFailingChunkKeepsWhatTheCallConfirmedBeforeIt) {
  SortformerDiarizer diarizer;
  diarizer.initialize(models(Variant::failsWithFifo));
  const auto audio = twoSpeakers(2.0);
  // Two chunks at once: the first runs with an empty FIFO, the second fails.
  diarizer.addAudio(std::span(audio).first(firstChunkSamples + chunkSamples));
  // The error reaches the caller instead of a result, so the first chunk's rows can be read only
  // from the timeline.
  EXPECT_THROW(diarizer.process(), platform::ml::NSError);
  EXPECT_EQ(diarizer.numFramesProcessed(), 6);
  const auto timeline = diarizer.timeline();
  EXPECT_EQ(timeline->numFrames(), 6);
  const auto expected = modelFrames({audio.begin(), audio.begin() + firstChunkSamples});
  // Speaker 0 in frame 5, the last one confirmed, is at flat index 5 x 4 + 0 = 20.
  EXPECT_FLOAT_EQ(timeline->probability(0, 5), expected[5 * speakers]);
  // The diarizer stays usable.
  EXPECT_EQ(diarizer.state().fifoLength, 6);
  // The reset empties the FIFO, which lets this model variant run a first chunk again.
  diarizer.reset();
  EXPECT_TRUE(diarizer.processSamples(std::span(audio).first(firstChunkSamples)));
}

TEST_F(SortformerDiarizerTest, ProgressCallbackCannotCallBackIn) {
  SortformerDiarizer diarizer;
  diarizer.initialize(models());
  std::vector<SortformerErrorCase> refused;
  diarizer.processComplete(twoSpeakers(1.5), [&](auto, auto, auto) {
    // A call from inside the callback is refused with invalidState instead of waiting for the lock
    // its own thread holds. The error is caught here, so it does not end the run.
    refused.push_back(errorCase([&] { diarizer.numFramesProcessed(); }));
    refused.push_back(errorCase([&] { diarizer.reset(); }));
  });
  EXPECT_THAT(refused, testing::Each(SortformerErrorCase::invalidState));
  // The check above also holds for an empty list; this one proves that the callback ran.
  EXPECT_THAT(refused, testing::SizeIs(testing::Gt(0)));
  // An exception out of the callback ends the run and releases the lock.
  EXPECT_THROW(diarizer.processComplete(twoSpeakers(1.5), [](auto, auto, auto) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_TRUE(diarizer.isAvailable());
  // If the lock were still held, this call would be refused or would never return.
  EXPECT_NO_THROW(diarizer.numFramesProcessed());
}

TEST_F(SortformerDiarizerTest, TwoSpeakersStreamedAndWholeGiveTheToneEdges) {
  // The tones end at 5 s, so two seconds of silence follow and speaker 1's segment has an end to
  // find.
  const auto audio = twoSpeakers(7.0);
  SortformerDiarizer whole;
  whole.initialize(models());
  const auto batch = whole.processComplete(audio)->segments();

  SortformerDiarizer streaming;
  streaming.initialize(models());
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    streaming.processSamples(std::span(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)));
  }
  const auto timeline = streaming.timeline();
  // A stream does not know that its audio is over, so it is closed by hand before its segments are
  // compared with the whole run.
  timeline->finalize();
  const auto streamed = timeline->segments();

  // Tone edges in model frames (0.08 s): speaker 0 over [0, 37.5), speaker 1 over [25, 62.5).
  const double edges[2][2] = {{0.0, 37.5}, {25.0, 62.5}};
  for (const auto* segments : {&batch, &streamed}) {
    ASSERT_EQ(segments->size(), std::size_t(speakers));
    for (int s = 0; s < 2; ++s) {
      SCOPED_TRACE(testing::Message() << "speaker " << s);
      ASSERT_EQ((*segments)[s].size(), 1u);
      // A model frame is 1280 samples, so the edge at sample 48000 falls at 37.5, inside a frame;
      // a distance of one frame allows for rounding either way.
      EXPECT_NEAR((*segments)[s][0].startFrame, edges[s][0], 1.0);
      EXPECT_NEAR((*segments)[s][0].endFrame, edges[s][1], 1.0);
    }
    EXPECT_TRUE((*segments)[2].empty());
    EXPECT_TRUE((*segments)[3].empty());
  }
  for (int s = 0; s < 2; ++s) {
    // Both runs may be a frame away from the tone's edge, but they must agree with each other
    // exactly.
    EXPECT_EQ(batch[s][0].startFrame, streamed[s][0].startFrame);
    EXPECT_EQ(batch[s][0].endFrame, streamed[s][0].endFrame);
  }
}

// What a stream leaves behind, for comparing a run with the same audio run alone. Segments
// are compared without their random ids.
struct StreamOutcome {
  using Span = std::tuple<std::int64_t, std::int64_t, std::int64_t, bool>;  // speaker, start, end, finalized
  std::int64_t framesProcessed = 0;
  std::int64_t timelineFrames = 0;
  std::vector<Span> segments;
  tessaro::SortformerStreamingState state;
};

// Collects the values through separate calls, so they belong together only when no other thread is
// using the diarizer. The callers below join their threads first.
StreamOutcome outcome(const SortformerDiarizer& diarizer) {
  const auto timeline = diarizer.timeline();
  StreamOutcome result{diarizer.numFramesProcessed(), timeline->numFrames(), {}, diarizer.state()};
  for (const auto& speaker : timeline->segments()) {
    for (const auto& segment : speaker) {
      result.segments.emplace_back(segment.speakerIndex, segment.startFrame, segment.endFrame, segment.isFinalized);
    }
  }
  return result;
}

void expectSameOutcome(const StreamOutcome& actual, const StreamOutcome& expected) {
  EXPECT_EQ(actual.framesProcessed, expected.framesProcessed);
  EXPECT_EQ(actual.timelineFrames, expected.timelineFrames);
  EXPECT_EQ(actual.segments, expected.segments);
  // Compared as a plain condition, so a mismatch prints this short text and not the state's
  // contents.
  EXPECT_TRUE(actual.state == expected.state) << "the streaming state differs";
}

// The audio in pieces of 1600 samples, `passes` times over.
void stream(SortformerDiarizer& diarizer, const std::vector<float>& audio, int passes) {
  for (int pass = 0; pass < passes; ++pass) {
    // A remainder under 1600 samples would be left out; 6 s is exactly 60 pieces. No reset comes
    // between passes, so the second one continues the same stream.
    for (std::size_t at = 0; at + 1600 <= audio.size(); at += 1600) diarizer.processSamples(std::span(audio).subspan(at, 1600));
  }
}

TEST_F(SortformerDiarizerTest, SortformerConcurrency) {
  const SortformerPostProcessingConfig postProcessing(0.5f, 0.5f, 0, 0, 0, 0, 50);
  const auto audio = twoSpeakers(6.0);
  SortformerDiarizer alone(SortformerConfig::default_(), postProcessing);
  alone.initialize(models());
  stream(alone, audio, 2);
  const StreamOutcome expected = outcome(alone);
  // Two empty outcomes would compare equal, so the reference run must have produced something.
  ASSERT_GT(expected.framesProcessed, 0);
  ASSERT_FALSE(expected.segments.empty());

  // Readers of the live diarizer change nothing it computes, and never see a count go back or
  // beyond the end.
  SortformerDiarizer diarizer(SortformerConfig::default_(), postProcessing);
  diarizer.initialize(models());
  std::atomic<bool> done = false;
  std::thread streamer([&] {
    stream(diarizer, audio, 2);
    done = true;
  });
  std::thread reader([&] {
    // Holds the last counts this thread saw. Nothing resets the diarizer in this test, so they may
    // only grow.
    std::int64_t lastProcessed = 0;
    std::int64_t lastFrames = 0;
    while (!done) {
      const auto timeline = diarizer.timeline();
      const std::int64_t frames = timeline->numFrames();
      EXPECT_EQ(timeline->segments().size(), std::size_t(speakers));
      // The default configuration's FIFO holds 40 frames, a limit that must hold at whatever
      // moment the state is read.
      EXPECT_LE(diarizer.state().fifoLength, 40);
      const std::int64_t processed = diarizer.numFramesProcessed();
      // The two counts come from separate calls while the stream moves on, so each is compared
      // with its own past and final value, not with the other.
      EXPECT_GE(frames, lastFrames);
      EXPECT_LE(frames, expected.timelineFrames);
      EXPECT_GE(processed, lastProcessed);
      EXPECT_LE(processed, expected.framesProcessed);
      lastFrames = frames;
      lastProcessed = processed;
    }
  });
  streamer.join();
  reader.join();
  expectSameOutcome(outcome(diarizer), expected);
}

TEST_F(SortformerDiarizerTest, SortformerResetConcurrency) {
  const auto audio = twoSpeakers(6.0);
  SortformerDiarizer alone;
  alone.initialize(models());
  stream(alone, audio, 1);
  const StreamOutcome expected = outcome(alone);

  // Resets racing a stream leave whatever the stream had reached; one more reset, and the
  // audio streamed again gives what it gives on a fresh diarizer.
  SortformerDiarizer diarizer;
  diarizer.initialize(models());
  std::atomic<bool> done = false;
  std::thread streamer([&] {
    // Two passes give the resets more time to land in the middle; what this stream produces is not
    // compared.
    stream(diarizer, audio, 2);
    done = true;
  });
  std::thread resetter([&] {
    // At most five resets, each waiting until some frames have been processed so that it
    // interrupts a running stream. Testing `done` in the wait keeps it from spinning forever if
    // the stream ends soon after a reset.
    for (int k = 0; k < 5 && !done; ++k) {
      while (!done && diarizer.numFramesProcessed() == 0) std::this_thread::yield();
      diarizer.reset();
    }
  });
  streamer.join();
  resetter.join();
  // With both threads joined, this reset gives a known starting point wherever the last racing one
  // fell.
  diarizer.reset();
  EXPECT_EQ(outcome(diarizer).framesProcessed, 0);
  stream(diarizer, audio, 1);
  expectSameOutcome(outcome(diarizer), expected);
}

}  // namespace sortformer_diarizer_tests
