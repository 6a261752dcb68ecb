/*
 * Checks how a recognition session loads its models, hands out one recogniser per audio source,
 * removes them and recovers from failures. The fixture publishes a model set built from coded
 * speech to a fake hub, and createStream() downloads and loads it on first use. The hub's request
 * count shows when a download happened, the captured log shows the order of steps, and the
 * transcribed text shows that a recogniser really works. Models belong to the session rather than
 * to a stream, so they outlive removeStream() and are dropped by cleanup().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tessaro/ASR/Streaming/StreamingAsrError.hpp"
#include "Tessaro/ASR/Streaming/StreamingAsrSession.hpp"
#include "tests/Tessaro/ASR/Streaming/StreamingFixture.hpp"
#include "tests/support/ErrorCapture.hpp"

namespace streaming_asr_session_tests {

using platform::LogLevel;
using tessaro::AudioSource;
using tessaro::StreamingAsrConfig;
using tessaro::StreamingAsrError;
using tessaro::StreamingAsrErrorCase;
using tessaro::StreamingAsrManager;
using tessaro::StreamingAsrSession;
using testing_support::CodedSpeech;

namespace {

class StreamingAsrSessionTest : public streaming_fixture::StreamingTest {
 protected:
  // The two spoken items come out as "w0 w1", the text each transcription here expects.
  StreamingAsrSessionTest() { speech.say(0, 10).say(1, 50); }

  // Streams 13 s of the speech and returns the final text.
  std::string transcribe(StreamingAsrManager& recognizer) {
    // 208000 samples at 16 kHz are 13 s. They go in with one push(), and finish() then returns the
    // text.
    const auto audio = speech.audio(208000);
    push(recognizer, audio, 0, audio.size());
    return recognizer.finish();
  }

  // Index of the first log entry containing `text`; the entry count when there is none.
  std::size_t logIndex(const std::string& text) const {
    // A missing entry yields the entry count, which is above every valid index, so an EXPECT_LT
    // with a missing left-hand message fails.
    const auto entries = log.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].message.find(text) != std::string::npos) return i;
    }
    return entries.size();
  }

  CodedSpeech speech;
};

}  // namespace

TEST_F(StreamingAsrSessionTest, OneDownloadedModelSetServesBothSources) {
  publishModels(speech);
  StreamingAsrSession session;
  auto microphone = session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
  // Taken after the first stream exists, so the later comparison counts only requests made for
  // further streams.
  const auto requests = hub.requestCount();
  EXPECT_GT(hub.downloadCount(), 0u);
  EXPECT_LT(logIndex("Created new StreamingAsrSession"), logIndex("Loading ASR models for session..."));
  EXPECT_LT(logIndex("Loading ASR models for session..."), logIndex("ASR models loaded successfully"));
  EXPECT_LT(logIndex("ASR models loaded successfully"), logIndex("Creating new stream for source: microphone"));

  // The same source again: the same recogniser, its configuration unchanged.
  auto again = session.createStream(AudioSource::microphone, StreamingAsrConfig::default_());
  EXPECT_EQ(again, microphone);
  EXPECT_EQ(again->config(), StreamingAsrConfig::streaming());
  EXPECT_TRUE(log.contains(LogLevel::error,
                           "Stream already exists for source: microphone. Returning existing stream."));

  auto system = session.createStream(AudioSource::system, StreamingAsrConfig::streaming());
  EXPECT_NE(system, microphone);
  EXPECT_EQ(hub.requestCount(), requests);  // no second download
  EXPECT_EQ(session.activeStreams().size(), 2u);
  EXPECT_EQ(session.getStream(AudioSource::system), system);
  EXPECT_EQ(microphone->source(), AudioSource::microphone);
  EXPECT_EQ(system->source(), AudioSource::system);
  EXPECT_EQ(transcribe(*microphone), "w0 w1");
  EXPECT_EQ(transcribe(*system), "w0 w1");

  // An explicit initialize() after createStream() has already loaded the models must only log that
  // it skips, so the loading line still occurs once.
  session.initialize();
  EXPECT_EQ(log.messagesContaining("Models already loaded, skipping initialization").size(), 1u);
  EXPECT_EQ(log.messagesContaining("Loading ASR models for session...").size(), 1u);
}

TEST_F(StreamingAsrSessionTest, RemovedStreamsRunOnAndCleanupStartsOver) {
  publishModels(speech);
  StreamingAsrSession session;
  auto removed = session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
  const auto requests = hub.requestCount();
  session.removeStream(AudioSource::microphone);
  // No stream was created for the system source, so this call must pass quietly: the count below
  // stays at 1.
  session.removeStream(AudioSource::system);
  EXPECT_EQ(log.messagesContaining("Removed stream for source: ").size(), 1u);
  EXPECT_TRUE(log.contains(LogLevel::info, "Removed stream for source: microphone"));
  EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);

  auto fresh = session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
  // The test still holds `removed`, so its address cannot be reused and different pointers mean
  // different recognisers.
  EXPECT_NE(fresh, removed);
  EXPECT_EQ(hub.requestCount(), requests);
  EXPECT_EQ(transcribe(*removed), "w0 w1");  // still running

  // Fetched before cleanup(), because the check below needs an update stream that was open when
  // the recogniser was cancelled.
  auto updates = fresh->transcriptionUpdates();
  session.cleanup();
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_FALSE(updates->next());  // cancelled: the update stream has ended
  for (const char* line : {"Cleaning up StreamingAsrSession...", "StreamingAsrManager cancelled",
                           "Cancelled stream for source: microphone", "StreamingAsrSession cleanup complete"}) {
    EXPECT_TRUE(log.contains(LogLevel::info, line)) << line;
  }
  // The models are released: the next stream loads them again (from the cache this time).
  session.createStream(AudioSource::system, StreamingAsrConfig::streaming());
  EXPECT_EQ(log.messagesContaining("Loading ASR models for session...").size(), 2u);
  EXPECT_EQ(hub.requestCount(), requests);
  session.cleanup();
}

TEST_F(StreamingAsrSessionTest, FailedCreationsStoreNothingAndAreRetried) {
  StreamingAsrSession session;
  // Nothing published yet: the download fails and is passed on.
  EXPECT_THROW(session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming()), platform::Error);
  EXPECT_TRUE(session.activeStreams().empty());
  const auto failedRequests = hub.requestCount();
  EXPECT_GT(failedRequests, 0u);

  publishModels(speech);
  auto unusable = StreamingAsrConfig::streaming();
  unusable.chunkSeconds = -1;
  // This one call both raises the request count and throws, so the models are loaded before the
  // configuration is refused. The failed stream must not be stored either.
  const auto error = testing_support::errorThrownBy<StreamingAsrError>(
      [&] { session.createStream(AudioSource::microphone, unusable); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), StreamingAsrErrorCase::invalidConfiguration);
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_GT(hub.requestCount(), failedRequests);  // the retry downloaded the models

  // The same session must still work after both kinds of failure, with no cleanup() in between.
  auto recognizer = session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
  EXPECT_EQ(transcribe(*recognizer), "w0 w1");
  session.cleanup();
}

}  // namespace streaming_asr_session_tests
