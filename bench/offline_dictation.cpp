// An offline dictation through the bridge. What it measures: from `stop_audio_recording` sent
// by the main application over the real socket to its `offline_transcript` read back, for 5 s
// and 60 s of coded audio buffered through `send_offline_audio_chunk` beforehand, with trivial
// scripted models (so the recogniser itself is cheap and the bridge's share shows). The
// baseline, in the same program: the engine's own transcription of the same samples on an
// engine loaded from the same models. Counters: the bridge's time, the engine's, and the
// difference (goal: the bridge adds <= 5 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>

#include "Platform/Desktop/SimulatedDesktop.hpp"
#include "Tessaro/ASR/AsrManager.hpp"
#include "Tessaro/ASR/AsrModels.hpp"
#include "TovinMacOSBridge/AppComponents.hpp"
#include "TovinMacOSBridge/AppDelegate.hpp"
#include "TovinMacOSBridge/Audio/OfflineASRManager.hpp"
#include "TovinMacOSBridge/Messages/Base64.hpp"
#include "TovinMacOSBridge/Messages/UnixSocketTransport.hpp"
#include "TovinMacOSBridge/Types.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/OfflineModelFixtures.hpp"
#include "tests/support/SocketClient.hpp"
#include "tests/support/TemporaryHome.hpp"

using namespace tovin;
using testing_support::OfflineModelFixtures;

namespace {

using Seconds = std::chrono::duration<double>;

// The bridge in this process over its socket, offline mode on, with "parakeet" loaded from
// models written into its cache folder.
class OfflineBridge {
 public:
  OfflineBridge() {
    OfflineModelFixtures::parakeet().writeModelSet(OfflineASRManager::modelFolder("parakeet"));
    manager->initialize({});
    auto components = AppComponents::standard(main.loop(), desktop);
    const std::string socket = (home.path() / "bridge.sock").string();
    components.transport = [this, socket] { return std::make_unique<UnixSocketTransport>(main.loop(), socket); };
    components.offlineASRManager = manager;
    AppDelegate::Options options;
    options.output = &output;
    options.terminateApplication = [] {};
    main.loop().sync([&] {
      delegate = AppDelegate::create(main.loop(), desktop, std::move(components), options);
      delegate->applicationDidFinishLaunching();
    });
    testing_support::eventually([&] {
      return main.loop().sync([&] { return output.str().find("<||READY||>") != std::string::npos; });
    });
    client.emplace(socket);
    BootstrapPayload bootstrap{"t", "s1", "2.0", {}};
    bootstrap.config.offlineModeEnabled = true;
    bootstrap.config.transcriptionModel = "parakeet";
    client->sendFrame(encodeMessage(Message(MessageType::bootstrap, std::nullopt, bootstrap)));
    next(MessageType::bootstrapAck);
  }
  ~OfflineBridge() {
    client.reset();
    main.loop().sync([&] {
      delegate->applicationWillTerminate();
      delegate.reset();
    });
  }

  // Buffers `samples` as the main application does, 100 ms a message.
  void buffer(const std::vector<float>& samples) {
    const auto bytes = OfflineModelFixtures::chunkBytes(samples);
    constexpr std::size_t chunk = 1600 * sizeof(float);
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      const std::size_t size = std::min(chunk, bytes.size() - at);
      client->sendFrame(encodeMessage(Message(MessageType::sendOfflineAudioChunk, std::nullopt,
                                              OfflineAudioChunkPayload{base64Encode(bytes.data() + at, size)})));
    }
    testing_support::eventually([&] { return manager->bufferedSampleCount() == samples.size(); });
  }
  // Sends the stop and waits for the transcript.
  std::string stop() {
    client->sendFrame(R"({"type":"stop_audio_recording"})");
    const auto frame = next(MessageType::offlineTranscript);
    return frame ? decodeMessage(*frame).payloadAs<OfflineTranscriptPayload>()->text : "";
  }

  tessaro::AsrModels models() const {
    const auto version = tessaro::AsrModelVersion::v2;
    return tessaro::AsrModels::load(tessaro::AsrModels::defaultCacheDirectory(version), std::nullopt, version);
  }

 private:
  std::optional<std::string> next(MessageType type) {
    while (auto frame = client->readFrame()) {
      if (decodeMessage(*frame).type == type) return frame;
    }
    return std::nullopt;
  }

  testing_support::TemporaryHome home;
  platform::desktop::SimulatedDesktop desktop;
  testing_support::LoopThread main;
  std::ostringstream output;  // main loop only
  std::shared_ptr<OfflineASRManager> manager = std::make_shared<OfflineASRManager>();
  std::shared_ptr<AppDelegate> delegate;
  std::optional<testing_support::SocketClient> client;
};

void BM_StopToTranscript(benchmark::State& state) {
  const auto samples = OfflineModelFixtures::bothWords(static_cast<std::size_t>(state.range(0)) * 16000);
  OfflineBridge bridge;
  tessaro::AsrManager engine;
  engine.initialize(bridge.models());
  double bridgeSeconds = 0;
  double engineSeconds = 0;
  for (auto _ : state) {
    bridge.buffer(samples);
    const auto start = std::chrono::steady_clock::now();
    const std::string text = bridge.stop();
    const double elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
    if (text != "hello world") state.SkipWithError(("unexpected transcript: " + text).c_str());
    state.SetIterationTime(elapsed);
    bridgeSeconds += elapsed;

    const auto engineStart = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(engine.transcribe(samples, tessaro::AudioSource::system).text);
    engineSeconds += Seconds(std::chrono::steady_clock::now() - engineStart).count();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["bridge_ms"] = bridgeSeconds / iterations * 1e3;
  state.counters["engine_ms"] = engineSeconds / iterations * 1e3;
  state.counters["added_ms"] = (bridgeSeconds - engineSeconds) / iterations * 1e3;
}
BENCHMARK(BM_StopToTranscript)->Arg(5)->Arg(60)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
