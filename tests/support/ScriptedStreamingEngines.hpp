#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Tessaro/ASR/Streaming/StreamingAsrEngine.hpp"

namespace testing_support {

// One window the recogniser handed to an engine.
struct RecordedWindow {
  std::size_t length = 0;
  float first = 0;  // the window's first and last sample (stream positions with positionAudio)
  float last = 0;
  bool isLastChunk = false;
  int engine = 0;  // 1 for the first engine the factory made, 2 for the next...
  bool operator==(const RecordedWindow&) const = default;
};

// A factory of engines for the streaming recogniser: each engine is the real batch engine,
// recorded and scriptable. Tests read the windows and events, make the next decodes or decoder
// resets fail, skip decoding, or hold a decode inside the engine until they release it.
// Thread-safe: the recogniser's task calls the engines while the test scripts and reads.
class ScriptedStreamingEngines {
 public:
  ScriptedStreamingEngines();

  tessaro::StreamingAsrEngineFactory factory();

  void failNextDecodes(int count);
  void failNextResets(int count);
  // Windows are recorded but not decoded: no tokens (the recogniser's window logic alone).
  void skipDecoding(bool skip);
  // The next decode waits inside the engine (after recording "decode") until release().
  void holdNextDecode();
  bool waitUntilHeld();
  void release();

  std::vector<RecordedWindow> windows() const;
  std::vector<std::vector<float>> windowSamples() const;
  // Bounded wait (generous, a safety net) until at least `count` windows were handed over.
  bool waitForWindows(std::size_t count) const;
  // "initialize", "reset", "decode", "decoded", "decode failed", "reset failed", in order.
  std::vector<std::string> events() const;
  int enginesMade() const;

 private:
  struct State;
  class Engine;
  std::shared_ptr<State> state_;
};

// Samples whose value is their stream position: [from, to). Exact in 32-bit floats below 2^24.
std::vector<float> positionAudio(std::int64_t from, std::int64_t to);
// A 16 kHz mono 32-bit float non-interleaved buffer holding the samples.
platform::audio::AudioPCMBuffer monoBuffer(std::span<const float> samples);

}  // namespace testing_support
