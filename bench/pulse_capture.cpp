// Capture latency of the microphone recorder on a real sound server: from a buffer's arrival in
// the capture backend (the server's read callback) to the delivery of the chunk it completes,
// for a private PulseAudio server's microphone (48 kHz stereo 16-bit, 10 ms fragments asked
// for) against the simulated device in the same format and buffer size (480 frames), each
// recorded for 6 s in real time.
//
// Reports:
//   pulse_p50_ms, pulse_p99_ms          latency on the sound server
//   simulated_p50_ms, simulated_p99_ms  latency on the simulated device, the baseline
//   p50_ratio, p99_ratio                sound server ÷ simulated (goal: the recorder adds nothing
//                                       for a real device: ratios near 1, p99 at most 2 ms)
//   pulse_buffers_per_chunk             how many of the server's buffers make one chunk
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "Platform/Desktop/PulseAudioCaptureDevices.hpp"
#include "Platform/Desktop/SimulatedAudioCaptureDevices.hpp"
#include "TovinMacOSBridge/Audio/AVCaptureAudioRecorder.hpp"
#include "tests/support/LoopThread.hpp"
#include "tests/support/PulseServer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace platform::desktop;

// Notes when each captured buffer reaches the backend's callback, then hands it on.
class TimedDevices final : public AudioCaptureDevices {
 public:
  explicit TimedDevices(AudioCaptureDevices& devices) : devices_(devices) {}

  std::vector<CaptureDeviceInfo> inputDevices() const override { return devices_.inputDevices(); }
  std::optional<CaptureDeviceInfo> defaultInputDevice() const override { return devices_.defaultInputDevice(); }
  CapturePermission permission() const override { return devices_.permission(); }
  void requestPermission(std::function<void(bool)> completion) override {
    devices_.requestPermission(std::move(completion));
  }
  std::unique_ptr<CaptureStream> openCaptureStream(const std::string& uid, CaptureCallbacks callbacks) override {
    auto forward = std::move(callbacks.buffer);
    callbacks.buffer = [this, forward = std::move(forward)](const CaptureBuffer& buffer) {
      {
        std::lock_guard lock(mutex_);
        arrivals_.push_back(Clock::now());
      }
      forward(buffer);
    };
    return devices_.openCaptureStream(uid, std::move(callbacks));
  }
  std::vector<Clock::time_point> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  AudioCaptureDevices& devices_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
};

class ChunkTimes final : public tovin::AudioRecorderDelegate {
 public:
  void audioRecorderDidReceiveAudioChunk(tovin::AudioRecorderProtocol&, const std::vector<std::uint8_t>&,
                                         double) override {
    std::lock_guard lock(mutex_);
    deliveries_.push_back(Clock::now());
  }
  void audioRecorderDidStart(tovin::AudioRecorderProtocol&, const std::optional<std::string>&) override {}
  void audioRecorderDidEncounterError(tovin::AudioRecorderProtocol&, const std::exception& error) override {
    std::fprintf(stderr, "recorder error: %s\n", error.what());
  }
  void audioRecorderDeviceDidChange(tovin::AudioRecorderProtocol&, const std::optional<std::string>&) override {}
  std::vector<Clock::time_point> deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> deliveries_;
};

struct Latencies {
  std::vector<double> milliseconds;
  std::size_t buffers = 0;
};

// Records the default input of `devices` for six seconds.
Latencies measure(AudioCaptureDevices& devices) {
  TimedDevices timed(devices);
  testing_support::LoopThread main;
  auto delegate = std::make_shared<ChunkTimes>();
  auto recorder = tovin::AVCaptureAudioRecorder::create(main.loop(), timed);
  recorder->startRecording(std::nullopt, delegate);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  recorder->cancelRecording();
  recorder->waitUntilProcessed();
  recorder.reset();
  Latencies result;
  const auto arrivals = timed.arrivals();
  result.buffers = arrivals.size();
  for (const auto delivery : delegate->deliveries()) {
    // The chunk was completed by the last buffer that arrived before it was delivered.
    auto last = std::upper_bound(arrivals.begin(), arrivals.end(), delivery);
    if (last == arrivals.begin()) continue;
    result.milliseconds.push_back(std::chrono::duration<double, std::milli>(delivery - *(last - 1)).count());
  }
  return result;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_CaptureLatency(benchmark::State& state) {
  if (auto missing = testing_support::PulseServer::missingPrograms()) {
    state.SkipWithError(missing->c_str());
    return;
  }
  Latencies pulse, simulated;
  for (auto _ : state) {
    testing_support::PulseServer server;
    PulseAudioCaptureDevices pulseDevices(PulseConnection::connect(server.serverString(), std::chrono::seconds(10)));
    pulse = measure(pulseDevices);

    SimulatedAudioCaptureDevices simulatedDevices;
    simulatedDevices.setSource(SimulatedAudioCaptureDevices::kBuiltInMicrophone,
                               SimulatedCaptureSource::sine({platform::audio::SampleType::int16, 48000, 2, true}, 480,
                                                            440, 0.5f));
    simulated = measure(simulatedDevices);
  }
  const double pulseP50 = percentile(pulse.milliseconds, 0.5), pulseP99 = percentile(pulse.milliseconds, 0.99);
  const double simP50 = percentile(simulated.milliseconds, 0.5), simP99 = percentile(simulated.milliseconds, 0.99);
  state.counters["pulse_p50_ms"] = pulseP50;
  state.counters["pulse_p99_ms"] = pulseP99;
  state.counters["simulated_p50_ms"] = simP50;
  state.counters["simulated_p99_ms"] = simP99;
  state.counters["p50_ratio"] = simP50 > 0 ? pulseP50 / simP50 : 0;
  state.counters["p99_ratio"] = simP99 > 0 ? pulseP99 / simP99 : 0;
  state.counters["pulse_chunks"] = static_cast<double>(pulse.milliseconds.size());
  state.counters["pulse_buffers_per_chunk"] =
      pulse.milliseconds.empty() ? 0 : static_cast<double>(pulse.buffers) / static_cast<double>(pulse.milliseconds.size());
}
BENCHMARK(BM_CaptureLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
