/*
 * Drives the streaming recogniser with synthetic tones and checks its chunking, texts,
 * end-of-utterance debounce, callbacks and locking. The fixture writes a small model set to a
 * temporary folder, loads it into a new manager and collects both callbacks in `heard`. Audio is
 * decoded as it arrives through process(), or is only buffered by appendAudio() and
 * injectSilence() until a later process() or finish(). Results are read from the callbacks, the
 * log, the buffered sample count and the dumped features, whose count reveals how many chunks were
 * decoded. Model variations must be set before the models are written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <latch>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Tessaro/ASR/Streaming/StreamingEouAsrManager.hpp"
#include "tests/Tessaro/HubFixture.hpp"
#include "tests/support/EouModelBuilder.hpp"
#include "tests/support/ErrorCapture.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/Watchdog.hpp"

namespace streaming_eou_asr_manager_tests {

namespace {

namespace fs = std::filesystem;
using platform::audio::AudioFormat;
using platform::audio::AudioPCMBuffer;
using platform::audio::SampleType;
using tessaro::ASRError;
using tessaro::ASRErrorCase;
using tessaro::StreamingChunkSize;
using tessaro::StreamingEouAsrManager;
using testing::ElementsAre;
using testing_support::EouModelBuilder;

constexpr std::int64_t eou = EouModelBuilder::eouId;
// Each tone code stands for one chunk's content. builderFor() gives every code but blankTone a
// token, so a blankTone chunk advances the stream without adding a word.
constexpr int hello = 80, world = 90, again = 100, lastWord = 120, blankTone = 110;
// One 160 ms chunk yields 17 x 128 = 2176 values, so dividing a dumped count by this gives the
// number of decoded chunks: 6528 values are three chunks.
constexpr std::int64_t melValuesPerChunk160 = 17 * 128;

// Planar float buffers of `rate` Hz holding each channel's samples.
AudioPCMBuffer pcm(const std::vector<std::vector<float>>& channels, double rate = 16000.0) {
  // The frame count comes from channel 0, so there must be at least one channel and no other
  // channel may be longer than the first, or the copy below would run past the buffer.
  const auto frames = static_cast<std::uint32_t>(channels[0].size());
  auto format = *AudioFormat::make(SampleType::float32, rate, static_cast<std::uint32_t>(channels.size()), false);
  // The capacity is at least one frame even for empty input. mono({}) therefore still gets a
  // buffer, whose frame length is then set to 0.
  auto buffer = *AudioPCMBuffer::make(format, std::max<std::uint32_t>(frames, 1));
  for (std::uint32_t c = 0; c < channels.size(); ++c) std::copy(channels[c].begin(), channels[c].end(), buffer.floatChannelData(c));
  buffer.setFrameLength(frames);
  return buffer;
}

AudioPCMBuffer mono(const std::vector<float>& samples) { return pcm({samples}); }

// Does no bounds check: from + count must not exceed the size. Callers that cut a stream into
// pieces clamp the last piece with std::min.
std::vector<float> slice(const std::vector<float>& samples, std::size_t from, std::size_t count) {
  return {samples.begin() + static_cast<std::ptrdiff_t>(from), samples.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

nlohmann::json readJson(const fs::path& file) {
  std::ifstream stream(file);
  return nlohmann::json::parse(stream);
}

// Collects what the callbacks receive.
struct Heard {
  std::vector<std::string> partials;
  std::vector<std::string> endings;
};

class StreamingEouTest : public testing::Test {
 protected:
  // A manager with models of `size` loaded, its callbacks writing into `heard`.
  std::unique_ptr<StreamingEouAsrManager> manager(StreamingChunkSize size = StreamingChunkSize::ms160,
                                                  std::int64_t debounceMs = 1280, bool debug = false) {
    const EouModelBuilder sized = builderFor(size);
    // A fresh number for each set keeps managers made in the same test from sharing or overwriting
    // a model folder.
    const fs::path folder = models.path() / std::to_string(++sets);
    sized.writeModelSet(folder);
    auto made = std::make_unique<StreamingEouAsrManager>(platform::ml::MLModelConfiguration{}, size, debounceMs, debug);
    made->loadModels(folder);
    listen(*made);
    return made;
  }

  // Silence (code 0) maps to the end-of-utterance token, which is why zero samples end an
  // utterance throughout these tests. lastWord is registered twice so that a single chunk can give
  // both its word and the end of utterance. The same builder also makes the audio, so tones and
  // models agree.
  EouModelBuilder builderFor(StreamingChunkSize size) const {
    EouModelBuilder sized(size);
    sized.on(hello, 10).on(world, 11).on(again, 12).on(lastWord, 13).on(lastWord, 13, eou).on(0, eou);
    sized.vocabulary({{10, "▁hello"}, {11, "▁world"}, {12, "▁again"}, {13, "▁done"}});
    sized.vary(variations);
    return sized;
  }

  // Replaces whatever callbacks were set before. They append to `heard` without a lock, so tests
  // with several feeding threads depend on the manager running callbacks one at a time.
  void listen(StreamingEouAsrManager& target) {
    target.setPartialCallback([this](const std::string& text) { heard.partials.push_back(text); });
    target.setEouCallback([this](const std::string& text) { heard.endings.push_back(text); });
  }

  // The confirmation lines the manager logged.
  std::vector<std::string> confirmations() const { return log.messagesContaining("EOU confirmed at chunk "); }

  testing_support::SystemLogCapture log;
  testing_support::TemporaryFolder models;
  // Read by builderFor(), so a test has to change it before calling manager(); later changes do
  // not reach a model set already written.
  EouModelBuilder::Variations variations;
  Heard heard;
  int sets = 0;
};

TEST_F(StreamingEouTest, ChunksStartEveryShiftAndLeaveTheOverlapBuffered) {
  auto eouManager = manager(StreamingChunkSize::ms160, 1280, true);
  const auto audio = EouModelBuilder::tone(hello, 5120);
  // A 160 ms chunk needs 2560 samples, so 2559 must stay in the buffer untouched. The next sample
  // completes the chunk, which consumes only its shift of 1280 and leaves 1280 as the overlap.
  EXPECT_EQ(eouManager->process(mono(slice(audio, 0, 2559))), "");
  EXPECT_EQ(eouManager->bufferedSamples(), 2559u);
  // One more sample completes a chunk; the text goes to the callback, process returns "".
  EXPECT_EQ(eouManager->process(mono(slice(audio, 2559, 1))), "");
  EXPECT_EQ(eouManager->bufferedSamples(), 1280u);
  EXPECT_THAT(heard.partials, ElementsAre("hello"));

  // A fresh stream of 5120 samples: chunks at 0, 1280 and 2560, 1280 left.
  eouManager->reset();
  eouManager->process(mono(audio));
  EXPECT_EQ(eouManager->bufferedSamples(), 1280u);
  const fs::path file = models.path() / "features.json";
  eouManager->saveDebugFeatures(file);
  const auto features = readJson(file)["mel_features"].get<std::vector<float>>();
  // Has to hold before the loop, since std::equal reads a full chunk of features at each offset
  // without checking the end.
  ASSERT_EQ(features.size(), static_cast<std::size_t>(3 * melValuesPerChunk160));
  tessaro::NeMoMelSpectrogram mel;
  for (std::size_t k = 0; k < 3; ++k) {
    // Each chunk's features must equal, value for value, those of its own 2560-sample window
    // computed separately. Features that depended on the chunk before, or windows at a wrong
    // offset, would differ here.
    const auto expected = mel.computeFlat(slice(audio, 1280 * k, 2560), 0.0f).mel;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), features.begin() + static_cast<std::ptrdiff_t>(k * melValuesPerChunk160)))
        << "chunk " << k;
  }
}

TEST_F(StreamingEouTest, PartialTextsCoverEverythingSinceFinishOrReset) {
  auto eouManager = manager();
  // Four codes make four chunks but three partials, because the blankTone chunk adds no token.
  // Each partial carries the whole text so far, not just the new word.
  const auto stream = builderFor(StreamingChunkSize::ms160).codedAudio({hello, blankTone, world, again});
  eouManager->process(mono(stream));
  EXPECT_THAT(heard.partials, ElementsAre("hello", "hello world", "hello world again"));
  EXPECT_EQ(eouManager->finish(), "hello world again");
  // The finishing chunk ends on zeros: an end of utterance, no token, no partial.
  EXPECT_EQ(heard.partials.size(), 3u);
  // The first finish() has taken the text and the buffer with it, so nothing is left to return.
  EXPECT_EQ(eouManager->finish(), "");

  eouManager->process(mono(EouModelBuilder::tone(world, 2560)));
  EXPECT_EQ(heard.partials.back(), "world");
  // Without finish(), reset() must discard both the text "world" and the 1280 overlap samples.
  // Otherwise the next partial would begin with "world".
  eouManager->reset();
  eouManager->process(mono(builderFor(StreamingChunkSize::ms160).codedAudio({again})));
  EXPECT_EQ(heard.partials.back(), "again");
  EXPECT_EQ(eouManager->finish(), "again");
}

TEST_F(StreamingEouTest, DebounceConfirmsAfterItsTimeWithoutNewTokens) {
  struct Case {
    StreamingChunkSize size;
    std::int64_t debounceMs;
    std::vector<int> codes;
    std::string candidate;
    std::string confirmation;
  };
  // The elapsed time counts in chunk shifts, not wall-clock time. A ms160 chunk advances 80 ms, so
  // 1280 ms take 16 chunks: candidate at 1, confirmed at 17. A ms1600 chunk advances 1600 ms, so
  // the first chunk after the candidate already passes 1280 and the line reports 1600ms.
  const std::vector<Case> cases = {
      // ms320 at 1280 ms: candidate at chunk 10, confirmed four chunks later.
      {StreamingChunkSize::ms320, 1280, {hello, hello, hello, hello, hello, hello, hello, hello, hello, hello, 0, 0, 0, 0, 0, 0},
       "EOU candidate at chunk 10, starting debounce timer", "EOU confirmed at chunk 14 after 1280ms silence"},
      // An ordinary chunk at 12 restarts the count.
      {StreamingChunkSize::ms320, 1280, {hello, hello, hello, hello, hello, hello, hello, hello, hello, hello, 0, 0, hello, 0, 0, 0, 0, 0},
       "EOU candidate at chunk 13, starting debounce timer", "EOU confirmed at chunk 17 after 1280ms silence"},
      // ms160 confirms on the 16th chunk after the candidate, ms1600 on the 1st, 0 ms at once.
      {StreamingChunkSize::ms160, 1280, std::vector<int>{hello, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "EOU candidate at chunk 1, starting debounce timer", "EOU confirmed at chunk 17 after 1280ms silence"},
      {StreamingChunkSize::ms1600, 1280, {hello, 0, 0, 0}, "EOU candidate at chunk 1, starting debounce timer",
       "EOU confirmed at chunk 2 after 1600ms silence"},
      {StreamingChunkSize::ms160, 0, {hello, 0, 0}, "EOU candidate at chunk 1, starting debounce timer",
       "EOU confirmed at chunk 1 after 0ms silence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.confirmation);
    // The fixture is shared by all cases, so the collected callbacks are cleared here and the log
    // is read only from the entry count taken below. Otherwise an earlier case could satisfy a
    // later one.
    heard = {};
    auto eouManager = manager(c.size, c.debounceMs);
    const auto before = log.entries().size();
    eouManager->process(mono(builderFor(c.size).codedAudio(c.codes)));
    std::vector<std::string> lines;
    const auto entries = log.entries();
    for (std::size_t i = before; i < entries.size(); ++i) {
      if (entries[i].message.starts_with("EOU ")) lines.push_back(entries[i].message);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines, testing::Contains(c.candidate));
    // Several candidate lines are allowed, since a candidate can be dropped and started again, but
    // there may be just one confirmation.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("EOU confirmed"); }), 1);
    EXPECT_THAT(lines, testing::Contains(c.confirmation));
    EXPECT_TRUE(eouManager->eouDetected());
    EXPECT_THAT(heard.endings, ElementsAre("hello"));
  }
}

TEST_F(StreamingEouTest, ATokenWithTheEndOfUtteranceCancelsTheCandidate) {
  // 80 ms is exactly one shift of a ms160 chunk. Had the word in chunk 1 not cancelled the
  // candidate of chunk 0, the confirmation would already come at chunk 1.
  auto eouManager = manager(StreamingChunkSize::ms160, 80);
  // Chunk 0 starts a candidate, chunk 1 says "done" and the end of utterance together, chunk 2
  // starts a new candidate that chunk 3 confirms 80 ms later.
  eouManager->process(mono(builderFor(StreamingChunkSize::ms160).codedAudio({0, lastWord, 0, 0})));
  EXPECT_THAT(heard.partials, ElementsAre("done"));
  EXPECT_THAT(confirmations(), ElementsAre("EOU confirmed at chunk 3 after 80ms silence"));
  EXPECT_THAT(heard.endings, ElementsAre("done"));
}

TEST_F(StreamingEouTest, TheEndOfUtteranceIsReportedOncePerStream) {
  auto eouManager = manager(StreamingChunkSize::ms160, 80);
  // The candidate at chunk 1 is confirmed at chunk 2. The four zero chunks after it, and the ten
  // decoded from the 12800 samples below, are ends of utterance too but must not be reported
  // again.
  const auto stream = builderFor(StreamingChunkSize::ms160).codedAudio({hello, 0, 0, 0, 0, 0, 0});
  eouManager->process(mono(stream));
  EXPECT_THAT(heard.endings, ElementsAre("hello"));
  eouManager->process(mono(std::vector<float>(12800, 0.0f)));
  EXPECT_EQ(heard.endings.size(), 1u);
  EXPECT_TRUE(eouManager->eouDetected());
  // Tokens and the decoder state outlive the end of utterance: later speech extends the text.
  eouManager->process(mono(EouModelBuilder::tone(world, 2560)));
  EXPECT_EQ(heard.partials.back(), "hello world");

  // Only now may a second ending be reported: reset() clears the detected flag along with the
  // text, so the same stream gives "hello" again rather than a longer text.
  eouManager->reset();
  EXPECT_FALSE(eouManager->eouDetected());
  eouManager->process(mono(stream));
  EXPECT_THAT(heard.endings, ElementsAre("hello", "hello"));
}

TEST_F(StreamingEouTest, EncoderCachesCarryFromChunkToChunkUntilReset) {
  // With this variation the code comes from the number of chunks seen so far, which reaches the
  // next chunk only through the encoder caches. Silent input therefore spells "one two three" if
  // the caches are carried on, and would repeat "one" if they were lost.
  variations.codeCountsChunks = true;
  EouModelBuilder counting(StreamingChunkSize::ms160);
  counting.on(1, 21).on(2, 22).on(3, 23).vocabulary({{21, "▁one"}, {22, "▁two"}, {23, "▁three"}}).vary(variations);
  const fs::path folder = models.path() / "counting";
  counting.writeModelSet(folder);
  StreamingEouAsrManager eouManager({}, StreamingChunkSize::ms160, 1280, false);
  eouManager.loadModels(folder);
  listen(eouManager);
  const std::vector<float> silence(5120, 0.0f);  // three chunks
  eouManager.process(mono(silence));
  EXPECT_THAT(heard.partials, ElementsAre("one", "one two", "one two three"));
  eouManager.reset();
  // Starting again at "one" shows that reset() cleared the caches; a count carried over would go
  // to 4, which has no word.
  eouManager.process(mono(silence));
  EXPECT_EQ(heard.partials.back(), "one two three");
  EXPECT_EQ(heard.partials.size(), 6u);
}

TEST_F(StreamingEouTest, ProcessingBeforeLoadingFailsAndKeepsTheAudio) {
  StreamingEouAsrManager eouManager({}, StreamingChunkSize::ms160, 640, false);
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Initialized with chunk size: 160ms, EOU debounce: 640ms"));
  const auto error = testing_support::errorThrownBy<ASRError>([&] { eouManager.process(mono(std::vector<float>(3000, 0.1f))); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ASRErrorCase::notInitialized);
  EXPECT_STREQ(error->what(), "AsrManager not initialized. Call initialize() first.");
  // 3000 samples are enough for a chunk, so process() fails only when it tries to decode, after
  // the audio has been buffered. Neither it nor finish() may drop samples on failure, so a caller
  // can load the models and go on.
  EXPECT_EQ(eouManager.bufferedSamples(), 3000u);
  EXPECT_THROW(eouManager.finish(), ASRError);
  EXPECT_EQ(eouManager.bufferedSamples(), 3000u);
  eouManager.reset();  // never fails, also without models
  EXPECT_EQ(eouManager.bufferedSamples(), 0u);
}

TEST_F(StreamingEouTest, FinishDecodesEverythingBufferedAsOneLastPaddedChunk) {
  auto eouManager = manager(StreamingChunkSize::ms160, 1280, true);
  eouManager->process(mono(builderFor(StreamingChunkSize::ms160).codedAudio({hello})));
  eouManager->appendAudio(mono(std::vector<float>(100, 0.0f)));
  const fs::path file = models.path() / "features.json";
  // Saving does not clear the collected features, so the counts keep growing and `before` serves
  // as the baseline for the finishing chunk.
  eouManager->saveDebugFeatures(file);
  const auto before = readJson(file)["count"].get<std::int64_t>();
  // 1280 overlap samples were left; with the 100 new ones they make one padded chunk.
  EXPECT_EQ(eouManager->finish(), "hello");
  eouManager->saveDebugFeatures(file);
  EXPECT_EQ(readJson(file)["count"].get<std::int64_t>(), before + melValuesPerChunk160);
  EXPECT_EQ(eouManager->bufferedSamples(), 0u);
  // With an empty buffer finish() decodes nothing, not even a padded chunk of zeros, so the
  // feature count below stays where it was.
  EXPECT_EQ(eouManager->finish(), "");
  eouManager->saveDebugFeatures(file);
  EXPECT_EQ(readJson(file)["count"].get<std::int64_t>(), before + melValuesPerChunk160);
}

TEST_F(StreamingEouTest, FinishDecodesSecondsOfAppendedAudio) {
  auto eouManager = manager(StreamingChunkSize::ms160, 1280, true);
  std::vector<int> codes(20, hello);
  codes.insert(codes.end(), 20, world);
  codes.insert(codes.end(), 21, again);
  const auto stream = builderFor(StreamingChunkSize::ms160).codedAudio(codes);  // 1280 + 61 x 1280: about 5 s
  ASSERT_EQ(stream.size(), 79360u);
  // Feeds pieces of 4000 samples, which do not line up with chunks: nineteen full ones and a last
  // one of 3360. appendAudio() only buffers, so no partial may be heard before finish(), which
  // then has to work through the whole backlog and not just one chunk.
  for (std::size_t at = 0; at < stream.size(); at += 4000) {
    eouManager->appendAudio(mono(slice(stream, at, std::min<std::size_t>(4000, stream.size() - at))));
  }
  EXPECT_TRUE(heard.partials.empty());
  EXPECT_EQ(eouManager->finish(), "hello world again");
  const fs::path file = models.path() / "features.json";
  eouManager->saveDebugFeatures(file);
  // 61 complete chunks, then the last 1280 samples padded to one more.
  EXPECT_EQ(readJson(file)["count"].get<std::int64_t>(), 62 * melValuesPerChunk160);
}

TEST_F(StreamingEouTest, InjectedSilenceIsBufferedAndBadDurationsAreRefused) {
  auto eouManager = manager();
  // 0.5 s at 16 kHz are 8000 samples. Injecting only fills the buffer; although this is enough for
  // several chunks, none is decoded here.
  eouManager->injectSilence(0.5);
  EXPECT_EQ(eouManager->bufferedSamples(), 8000u);
  eouManager->injectSilence(0.0);
  eouManager->injectSilence(0.00001);  // 0.16 samples: none
  EXPECT_EQ(eouManager->bufferedSamples(), 8000u);
  // -1e-9 would round to no samples but is refused for its sign. 6e14 s is finite, yet times 16000
  // it is 9.6e18 samples, more than a signed 64-bit count can hold, so the range has to be checked
  // before converting. The buffer must stay unchanged after each refusal.
  for (const double seconds : {-1.0, -1e-9, std::nan(""), std::numeric_limits<double>::infinity(), 1e300, 6e14}) {
    SCOPED_TRACE(seconds);
    const auto error = testing_support::errorThrownBy<ASRError>([&] { eouManager->injectSilence(seconds); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ASRErrorCase::processingFailed);
    EXPECT_EQ(eouManager->bufferedSamples(), 8000u);
  }
}

TEST_F(StreamingEouTest, DebugFeatureFileHoldsEveryChunksFeatures) {
  auto quiet = manager(StreamingChunkSize::ms160, 1280, false);
  quiet->process(mono(std::vector<float>(5120, 0.0f)));
  const fs::path file = models.path() / "off.json";
  // The old content must be replaced by an empty, valid document even though debug collection is
  // off and three chunks were decoded.
  std::ofstream(file) << "old";
  quiet->saveDebugFeatures(file);
  EXPECT_EQ(readJson(file), (nlohmann::json{{"mel_features", nlohmann::json::array()}, {"count", 0}}));
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Dumped 0 features to " + file.string()));

  auto collecting = manager(StreamingChunkSize::ms160, 1280, true);
  collecting->process(mono(std::vector<float>(5120, 0.0f)));
  const fs::path onFile = models.path() / "on.json";
  collecting->saveDebugFeatures(onFile);
  const auto json = readJson(onFile);
  EXPECT_EQ(json["count"], 3 * melValuesPerChunk160);
  ASSERT_EQ(json["mel_features"].size(), static_cast<std::size_t>(3 * melValuesPerChunk160));
  EXPECT_NEAR(json["mel_features"][0].get<float>(), -16.635532f, 1e-5f);
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Dumped 6528 features to " + onFile.string()));
  collecting->reset();
  collecting->saveDebugFeatures(onFile);
  EXPECT_EQ(readJson(onFile)["count"], 0);
  // The parent folder does not exist and is not created for the caller; the failed write has to
  // surface as an exception.
  EXPECT_THROW(collecting->saveDebugFeatures(models.path() / "missing" / "f.json"), std::exception);
}

TEST_F(StreamingEouTest, AnEncoderWithoutItsOutputFailsTheChunkAndKeepsItsSamples) {
  // Set before manager() so that the model set is written without the encoder's output. Loading
  // still succeeds and the error appears with the first decoded chunk.
  variations.withoutEncodedOutput = true;
  auto eouManager = manager();
  const auto error = testing_support::errorThrownBy<ASRError>([&] { eouManager->process(mono(std::vector<float>(3000, 0.0f))); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "ASR processing failed: Missing encoder output");
  // The count is not reduced by the shift of 1280: samples leave the buffer only once their chunk
  // has been decoded.
  EXPECT_EQ(eouManager->bufferedSamples(), 3000u);
}

TEST_F(StreamingEouTest, LoadingReportsWhatIsMissing) {
  const fs::path folder = models.path() / "partial";
  builderFor(StreamingChunkSize::ms160).writeModelSet(folder);
  // Removes one file from a complete set, so this first failure can only come from the vocabulary.
  fs::remove(folder / "vocab.json");
  StreamingEouAsrManager eouManager;
  EXPECT_THROW(eouManager.loadModels(folder), std::exception);
  fs::remove_all(folder / "joint_decision.mlmodelc");
  EXPECT_THROW(eouManager.loadModels(folder), std::exception);
  EXPECT_TRUE(log.contains(platform::LogLevel::info, "Loading CoreML models from " + folder.string() + "..."));
}

TEST_F(StreamingEouTest, CallbacksMayCallBackIntoTheManagerAndKeepTheirOrder) {
  auto eouManager = manager(StreamingChunkSize::ms160, 80);
  // Chunk 0 says hello, chunk 2 world, chunk 3 starts a candidate that chunk 4 confirms.
  const auto stream = builderFor(StreamingChunkSize::ms160).codedAudio({hello, blankTone, world, 0, 0});
  std::vector<std::string> events;
  std::string finished;
  eouManager->setPartialCallback([&](const std::string& text) {
    events.push_back("partial " + text + " with " + std::to_string(eouManager->bufferedSamples()) + " buffered");
    // The first partial feeds the rest of the stream from inside the callback; that call
    // returns at once, its callbacks waiting for this one to return.
    if (events.size() > 1) return;
    // Adds 5120 samples to the 1280 of overlap, enough for chunks 1 to 4. They are decoded inside
    // this call, so "fed the rest" is recorded before any of their callbacks runs and the later
    // partial already sees 1280 samples buffered.
    eouManager->process(mono(slice(stream, 2560, stream.size() - 2560)));
    events.push_back("fed the rest");
  });
  eouManager->setEouCallback([&](const std::string& text) {
    events.push_back("end " + text);
    // Calling finish() from the ending callback decodes the remaining overlap, which is silence.
    // The utterance was already reported, so no second "end" event follows.
    finished = eouManager->finish();
  });
  {
    const testing_support::Watchdog watchdog("a callback calling back into the manager");
    eouManager->process(mono(slice(stream, 0, 2560)));
  }
  // The nested call's callbacks come after the one that made it, in decoding order.
  EXPECT_THAT(events, ElementsAre("partial hello with 1280 buffered", "fed the rest",
                                  "partial hello world with 1280 buffered", "end hello world"));
  EXPECT_EQ(finished, "hello world");
  EXPECT_EQ(eouManager->bufferedSamples(), 0u);
}

// A callback error that names the text the callback got.
struct CallbackError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(StreamingEouTest, AThrowingCallbackAtTheEndOfTheStreamStillLetsTheEndOfUtteranceThrough) {
  auto eouManager = manager(StreamingChunkSize::ms160, 0);
  eouManager->setPartialCallback([&](const std::string& text) {
    heard.partials.push_back(text);
    throw CallbackError("partial " + text);
  });
  // finish() decodes chunk 0 (hello: a partial) and chunk 1 (the end of utterance, confirmed at
  // once): the end-of-utterance callback is queued behind the throwing partial.
  eouManager->appendAudio(mono(builderFor(StreamingChunkSize::ms160).codedAudio({hello, 0})));
  // The error leaves finish() only after the queued callbacks have run and the stream has been
  // closed, hence the ending is heard and the buffer is empty.
  EXPECT_EQ(testing_support::errorTextOf<CallbackError>([&] { eouManager->finish(); }), "partial hello");
  EXPECT_THAT(heard.partials, ElementsAre("hello"));
  EXPECT_THAT(heard.endings, ElementsAre("hello"));
  EXPECT_EQ(eouManager->bufferedSamples(), 0u);
}

TEST_F(StreamingEouTest, ThrowingCallbacksStopNoLaterCallbackAndTheFirstErrorEndsTheCall) {
  auto eouManager = manager(StreamingChunkSize::ms160, 80);
  eouManager->setPartialCallback([&](const std::string& text) {
    heard.partials.push_back(text);
    throw CallbackError("partial " + text);
  });
  // Every partial of the call throws; the ones behind each, and the end of utterance confirmed
  // on the last chunk, are still heard.
  const auto stream = builderFor(StreamingChunkSize::ms160).codedAudio({hello, blankTone, world, again, 0, 0});
  // Three partials throw, but a call can end with only one error. The first is passed on and the
  // other two are merely counted in the log line below.
  EXPECT_EQ(testing_support::errorTextOf<CallbackError>([&] { eouManager->process(mono(stream)); }), "partial hello");
  EXPECT_THAT(heard.partials, ElementsAre("hello", "hello world", "hello world again"));
  EXPECT_THAT(heard.endings, ElementsAre("hello world again"));
  EXPECT_THAT(log.messagesContaining("Dropped the errors of "),
              ElementsAre("Dropped the errors of 2 callback(s): the call ends with an earlier one"));
  // The stream goes on: the next call decodes and reports as usual.
  listen(*eouManager);
  // The 1280 samples join the overlap kept from the failed call to make one chunk. The text
  // continues from "hello world again", so the errors cost no decoder state.
  EXPECT_EQ(testing_support::errorTextOf<CallbackError>([&] { eouManager->process(mono(EouModelBuilder::tone(world, 1280))); }),
            "(no error)");
  EXPECT_THAT(heard.partials, ElementsAre("hello", "hello world", "hello world again", "hello world again world"));
}

TEST_F(StreamingEouTest, ConcurrentCallersReturnOnlyAfterTheirOwnCallbacksWithTheirOwnErrors) {
  auto eouManager = manager();
  // Thread A's "hello" blocks in its callback until released, then feeds "again" from inside it.
  // Thread B decodes "world" meanwhile: its callback, which throws, is queued behind A's and is
  // delivered by A's delivery, which the nested call extends.
  std::mutex heardMutex;
  std::vector<std::string> partials;
  std::latch delivering(1), release(1);
  eouManager->setPartialCallback([&](const std::string& text) {
    {
      const std::lock_guard lock(heardMutex);
      partials.push_back(text);
    }
    if (text == "hello") {
      delivering.count_down();
      release.wait();
      eouManager->process(mono(EouModelBuilder::tone(again, 1280)));
    }
    // Thrown on thread A, which is delivering, though the text was decoded for thread B. The
    // manager has to hand the error back to the caller whose audio caused it.
    if (text == "hello world") throw CallbackError("partial " + text);
  });
  const auto heardSoFar = [&] {
    const std::lock_guard lock(heardMutex);
    return partials;
  };
  const testing_support::Watchdog watchdog("two callers with a blocked callback");
  std::vector<std::string> heardWhenAReturned, heardWhenBReturned;
  std::string errorOfA, errorOfB;
  std::atomic<bool> bReturned{false};
  // A leaves 1380 samples: the 1280 of the overlap and 100 of silence.
  std::vector<float> first = builderFor(StreamingChunkSize::ms160).codedAudio({hello});
  // The extra 100 samples make A's remainder 1380 instead of 1280. B's 1180 then fill a chunk
  // exactly, and the drop to 1280 tells the waiting test that B has been decoded; without them the
  // count would be 1280 before B even started.
  first.resize(first.size() + 100, 0.0f);
  std::thread a([&] {
    errorOfA = testing_support::errorTextOf<CallbackError>([&] { eouManager->process(mono(first)); });
    heardWhenAReturned = heardSoFar();
  });
  delivering.wait();
  std::thread b([&] {
    errorOfB = testing_support::errorTextOf<CallbackError>([&] { eouManager->process(mono(EouModelBuilder::tone(world, 1180))); });
    heardWhenBReturned = heardSoFar();
    bReturned = true;
  });
  // B's chunk is decoded once the buffer is back to one overlap.
  testing_support::waitUntil([&] { return eouManager->bufferedSamples() == 1280u; }, "the second caller's chunk is decoded");
  // B's chunk is decoded, but its callback waits behind A's blocked one, so B must not have
  // returned yet. This has to be checked before the latch is released.
  EXPECT_FALSE(bReturned.load());
  release.count_down();
  a.join();
  b.join();
  // A superset, because "hello world again" may or may not have been delivered by the time B
  // looks. For A the exact list is known, since A does the delivering and its nested call adds the
  // last partial.
  EXPECT_THAT(heardWhenBReturned, testing::IsSupersetOf({"hello", "hello world"}));
  EXPECT_EQ(errorOfB, "partial hello world");
  EXPECT_THAT(heardWhenAReturned, ElementsAre("hello", "hello world", "hello world again"));
  EXPECT_EQ(errorOfA, "(no error)");
}

TEST_F(StreamingEouTest, ConcurrencyOfTwoFeedersKeepsThePartialsInDecodingOrder) {
  auto eouManager = manager();
  // The accumulated text only grows until finish(): partials heard in decoding order each extend
  // the one before.
  const auto feed = [&](int code) {
    // Each thread feeds twelve pieces, its tone alternating with blankTone. How the two threads
    // interleave is open, so no exact text can be expected, only that each partial extends the one
    // before.
    for (int i = 0; i < 12; ++i) eouManager->process(mono(EouModelBuilder::tone(i % 2 == 0 ? code : blankTone, 1280)));
  };
  std::thread first(feed, hello);
  std::thread second(feed, world);
  first.join();
  second.join();
  // With fewer than two partials the loop below would compare nothing and pass without testing the
  // order.
  ASSERT_GE(heard.partials.size(), 2u);
  for (std::size_t i = 1; i < heard.partials.size(); ++i) {
    EXPECT_GT(heard.partials[i].size(), heard.partials[i - 1].size()) << i;
    EXPECT_TRUE(heard.partials[i].starts_with(heard.partials[i - 1])) << heard.partials[i - 1] << " then " << heard.partials[i];
  }
}

TEST_F(StreamingEouTest, ConcurrencyOfOverlappingCallsNeverTakesAChunkTwice) {
  auto eouManager = manager(StreamingChunkSize::ms160, 80, true);
  std::atomic<int> callbacks{0};
  eouManager->setEouCallback([&](const std::string&) {
    // The readable state is reachable from inside a callback.
    callbacks += eouManager->eouDetected() && eouManager->chunkSize() == StreamingChunkSize::ms160 &&
                 eouManager->debugFeatures() && eouManager->eouDebounceMs() == 80;
  });
  const auto feed = [&] {
    for (int i = 0; i < 20; ++i) eouManager->process(mono(std::vector<float>(1280, 0.0f)));
  };
  std::thread first(feed);
  std::thread second(feed);
  first.join();
  second.join();
  const fs::path file = models.path() / "features.json";
  eouManager->saveDebugFeatures(file);
  // 51200 samples: chunks at 0, 1280, ... 48640.
  EXPECT_EQ(readJson(file)["count"].get<std::int64_t>(), 39 * melValuesPerChunk160);
  EXPECT_EQ(eouManager->bufferedSamples(), 1280u);
  EXPECT_EQ(callbacks.load(), 1);
}

class StreamingEouHubTest : public hub_fixture::HubTest {};

TEST_F(StreamingEouHubTest, StereoAudioAt48kHzFromTheHubToTheFinalText) {
  EouModelBuilder set(StreamingChunkSize::ms160);
  set.on(hello, 10).on(world, 11).on(0, eou).vocabulary({{10, "▁hello"}, {11, "▁world"}});
  set.publish(hub, staging.path());
  // The models take the real route: published to the test hub, downloaded as a repository, then
  // loaded from the folder the download created.
  tessaro::DownloadUtils::downloadRepo(tessaro::Repo::parakeetEou160, models());
  const fs::path folder = models() / "parakeet-eou-streaming" / "160ms";

  StreamingEouAsrManager eouManager({}, StreamingChunkSize::ms160, 320, false);
  eouManager.loadModels(folder);
  Heard heardHere;
  eouManager.setPartialCallback([&](const std::string& text) { heardHere.partials.push_back(text); });
  eouManager.setEouCallback([&](const std::string& text) { heardHere.endings.push_back(text); });

  // 48 kHz stereo: the chunk overlap's silence, then 80 ms blocks of tones, in 100 ms buffers.
  std::vector<float> left(3840, 0.0f);
  for (const int code : {hello, hello, world, world}) {
    // 3840 samples at 48 kHz last 80 ms and become 1280 at 16 kHz, one chunk shift. The
    // 4800-sample buffers do not match these blocks, so resampling and chunking have to carry on
    // across buffer borders.
    const auto block = EouModelBuilder::tone(code, 3840, 48000.0);
    left.insert(left.end(), block.begin(), block.end());
  }
  for (std::size_t at = 0; at < left.size(); at += 4800) {
    const auto part = slice(left, at, std::min<std::size_t>(4800, left.size() - at));
    EXPECT_EQ(eouManager.process(pcm({part, part}, 48000.0)), "");
  }
  EXPECT_THAT(heardHere.partials, ElementsAre("hello", "hello world"));
  // Each round adds 1280 samples of silence, one shift, and the empty buffer makes process()
  // decode what injectSilence() only stored. The limit of 100 rounds ends the loop if the end of
  // utterance, due 320 ms after its candidate, is never detected.
  for (int i = 0; i < 100 && !eouManager.eouDetected(); ++i) {
    eouManager.injectSilence(0.08);
    eouManager.process(mono({}));
  }
  EXPECT_THAT(heardHere.endings, ElementsAre("hello world"));
  EXPECT_EQ(eouManager.finish(), "hello world");
}

}  // namespace

}  // namespace streaming_eou_asr_manager_tests
