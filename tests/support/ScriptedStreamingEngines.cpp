/*
 * Each engine made by the factory wraps a real one and shares a single state object with the
 * test's side. A decode first records its window, then waits if it was told to, then takes a
 * scripted failure, and only after that reaches the real engine or is skipped. Every change a test
 * may wait for is followed by a notification on the shared condition variable. The mutex is not
 * held while the real engine works, so tests can read the records during a long decode.
 */
#include "tests/support/ScriptedStreamingEngines.hpp"

#include <cstring>
#include <stdexcept>

#include "Tessaro/ASR/ASRError.hpp"
#include "Tessaro/Shared/AudioConverter.hpp"

namespace testing_support {

using tessaro::ASRResult;
using tessaro::AudioSource;

namespace {
// Bounds every wait in both directions: a test that forgets release() delays the held decode by
// this long instead of blocking it for good.
constexpr auto kWaitLimit = std::chrono::seconds(60);
}

struct ScriptedStreamingEngines::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RecordedWindow> windows;
  std::vector<std::vector<float>> samples;
  std::vector<std::string> events;
  int enginesMade = 0;
  int failDecodes = 0;
  int failResets = 0;
  bool skipDecoding = false;
  bool holdNext = false;
  bool held = false;

  // Takes the mutex itself, so it must not be called with the mutex held.
  void record(std::string event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    changed.notify_all();
  }
  // Takes one scripted failure from `counter`.
  bool takeFailure(int& counter) {
    std::lock_guard lock(mutex);
    if (counter == 0) return false;
    --counter;
    return true;
  }
};

class ScriptedStreamingEngines::Engine final : public tessaro::StreamingAsrEngine {
 public:
  Engine(std::shared_ptr<State> state, const tessaro::ASRConfig& config, int number)
      : state_(std::move(state)), real_(makeAsrManager(config)), number_(number) {}

  void initialize(const tessaro::AsrModels& models) override {
    state_->record("initialize");
    real_->initialize(models);
  }

  void resetDecoderState(AudioSource source) override {
    // A scripted failure is thrown before the real engine is reached, so its decoder state stays
    // as it was.
    if (state_->takeFailure(state_->failResets)) {
      state_->record("reset failed");
      throw tessaro::ASRError::notInitialized();
    }
    real_->resetDecoderState(source);
    // Recorded only after the real reset returned, whereas "initialize" is recorded before the
    // real call.
    state_->record("reset");
  }

  ChunkResult transcribeStreamingChunk(const std::vector<float>& samples, AudioSource source,
                                       const std::vector<std::int64_t>& previousTokens, bool isLastChunk) override {
    bool skip = false;
    {
      std::unique_lock lock(state_->mutex);
      // The window, its samples and the event are added under one lock, so the lists agree
      // whenever a test reads them. An empty window records 0 as both its first and last sample.
      state_->windows.push_back({samples.size(), samples.empty() ? 0 : samples.front(),
                                 samples.empty() ? 0 : samples.back(), isLastChunk, number_});
      state_->samples.push_back(samples);
      state_->events.push_back("decode");
      if (state_->holdNext) {
        // Cleared at once so that only this decode is held. The wait gives up the mutex, which
        // lets the test read records and change the script in the meantime.
        state_->holdNext = false;
        state_->held = true;
        state_->changed.notify_all();
        state_->changed.wait_for(lock, kWaitLimit, [&] { return !state_->held; });
      }
      // Read after the hold, as is the failure count below, so skipDecoding() or failNextDecodes()
      // called during the hold affects the held decode too.
      skip = state_->skipDecoding;
    }
    state_->changed.notify_all();
    if (state_->takeFailure(state_->failDecodes)) {
      state_->record("decode failed");
      throw tessaro::ASRError::processingFailed("scripted window failure");
    }
    ChunkResult result = skip ? ChunkResult{} : real_->transcribeStreamingChunk(samples, source, previousTokens, isLastChunk);
    // A skipped window also records "decoded", with an empty result.
    state_->record("decoded");
    return result;
  }

  ASRResult processTranscriptionResult(const std::vector<std::int64_t>& tokenIds,
                                       const std::vector<std::int64_t>& timestamps,
                                       const std::vector<float>& confidences, const std::vector<float>& audioSamples,
                                       double processingTime) const override {
    return real_->processTranscriptionResult(tokenIds, timestamps, confidences, audioSamples, processingTime);
  }

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<tessaro::StreamingAsrEngine> real_;
  int number_;
};

ScriptedStreamingEngines::ScriptedStreamingEngines() : state_(std::make_shared<State>()) {}

tessaro::StreamingAsrEngineFactory ScriptedStreamingEngines::factory() {
  // The lambda holds the shared state and not `this`, so the factory and its engines may outlive
  // the object that made them.
  return [state = state_](const tessaro::ASRConfig& config) -> std::unique_ptr<tessaro::StreamingAsrEngine> {
    int number = 0;
    {
      std::lock_guard lock(state->mutex);
      // Incremented under the mutex before use, so numbers start at 1 and stay distinct even if
      // engines are made on several threads.
      number = ++state->enginesMade;
    }
    return std::make_unique<Engine>(state, config, number);
  };
}

void ScriptedStreamingEngines::failNextDecodes(int count) {
  std::lock_guard lock(state_->mutex);
  state_->failDecodes = count;
}

void ScriptedStreamingEngines::failNextResets(int count) {
  std::lock_guard lock(state_->mutex);
  state_->failResets = count;
}

void ScriptedStreamingEngines::skipDecoding(bool skip) {
  std::lock_guard lock(state_->mutex);
  state_->skipDecoding = skip;
}

void ScriptedStreamingEngines::holdNextDecode() {
  std::lock_guard lock(state_->mutex);
  state_->holdNext = true;
}

bool ScriptedStreamingEngines::waitUntilHeld() {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, kWaitLimit, [&] { return state_->held; });
}

void ScriptedStreamingEngines::release() {
  {
    std::lock_guard lock(state_->mutex);
    // This frees only a decode that is already held. Called too early it leaves holdNext set and
    // the next decode still waits, so call waitUntilHeld() first.
    state_->held = false;
  }
  state_->changed.notify_all();
}

std::vector<RecordedWindow> ScriptedStreamingEngines::windows() const {
  std::lock_guard lock(state_->mutex);
  return state_->windows;
}

std::vector<std::vector<float>> ScriptedStreamingEngines::windowSamples() const {
  std::lock_guard lock(state_->mutex);
  return state_->samples;
}

bool ScriptedStreamingEngines::waitForWindows(std::size_t count) const {
  std::unique_lock lock(state_->mutex);
  // Windows count once handed over, so held, failed and skipped ones are included and their
  // decoding may not have finished.
  return state_->changed.wait_for(lock, kWaitLimit, [&] { return state_->windows.size() >= count; });
}

std::vector<std::string> ScriptedStreamingEngines::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

int ScriptedStreamingEngines::enginesMade() const {
  std::lock_guard lock(state_->mutex);
  return state_->enginesMade;
}

std::vector<float> positionAudio(std::int64_t from, std::int64_t to) {
  std::vector<float> samples;
  // `to` must not be below `from`, because a negative difference becomes a huge size here. For 3
  // and 6 the samples are 3, 4 and 5.
  samples.reserve(static_cast<std::size_t>(to - from));
  for (std::int64_t position = from; position < to; ++position) samples.push_back(static_cast<float>(position));
  return samples;
}

platform::audio::AudioPCMBuffer monoBuffer(std::span<const float> samples) {
  auto buffer = platform::audio::AudioPCMBuffer::make(tessaro::AudioConverter::standardTargetFormat(),
                                                      static_cast<std::uint32_t>(samples.size()));
  if (!buffer) throw std::length_error("buffer too large");
  // An empty span may have a null data pointer, which memcpy() must not be given even for zero
  // bytes.
  if (!samples.empty()) std::memcpy(buffer->floatChannelData(0), samples.data(), samples.size() * sizeof(float));
  buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
  return std::move(*buffer);
}

}  // namespace testing_support
