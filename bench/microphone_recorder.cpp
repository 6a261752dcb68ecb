// The microphone recorder's pipeline: 60 s of 48 kHz stereo float audio in 10 ms buffers handed
// to the recorder as a capture device would, through conversion to 16 kHz mono, chunking and
// delivery to the delegate.
//
// Reports:
//   recorder_ms_per_audio_s  processing time per second of audio, from the first buffer handed
//                            in to the last chunk delivered (best of four runs)
//   recorder_cpu_ms_per_audio_s
//                            processor time of the whole process per second of audio in the
//                            same run (what the recorder costs the machine, whatever the load)
//   bare_ms_per_audio_s      the same buffers through one bare converter (48 kHz stereo to
//                            16 kHz mono) on one thread, the roof (best of four runs)
//   ratio                    recorder ÷ bare, wall clock (goal: at most 1.2); the recorder's
//                            time holds three thread hand-offs per buffer, which a busy machine
//                            slows down
//   cpu_ratio                the same in processor time of the whole process
//   latency_p50_ms, latency_p99_ms
//                            from a buffer's arrival to the delivery of the chunk it completes,
//                            with buffers handed in every 5 ms (goal: p99 at most 2 ms)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "Platform/Audio/FormatConverter.hpp"
#include "Platform/Desktop/AudioCaptureDevices.hpp"
#include "TovinMacOSBridge/Audio/AVCaptureAudioRecorder.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/LoopThread.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using platform::audio::SampleType;
using platform::desktop::CaptureBuffer;
using platform::desktop::CaptureCallbacks;
using platform::desktop::CaptureFormat;

constexpr double kRate = 48000;
constexpr std::uint32_t kFrames = 480;
constexpr int kBuffers = 6000;  // 60 s
const CaptureFormat kFormat{SampleType::float32, kRate, 2, true};

// 60 s of a 440 Hz tone left and 660 Hz right, as interleaved float buffers.
const std::vector<std::vector<float>>& buffers() {
  static const auto made = [] {
    std::vector<std::vector<float>> all(kBuffers, std::vector<float>(kFrames * 2));
    for (int b = 0; b < kBuffers; ++b) {
      for (std::uint32_t f = 0; f < kFrames; ++f) {
        const double t = (static_cast<double>(b) * kFrames + f) / kRate;
        all[b][2 * f] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t));
        all[b][2 * f + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 660 * t));
      }
    }
    return all;
  }();
  return made;
}

CaptureBuffer captureBuffer(const std::vector<float>& samples) {
  return {kFormat, kFrames, std::as_bytes(std::span<const float>(samples))};
}

// One input device whose buffers the benchmark hands in itself.
class FedDevices final : public platform::desktop::AudioCaptureDevices {
 public:
  struct Stream final : platform::desktop::CaptureStream {
    explicit Stream(FedDevices& owner) : owner(owner) {}
    ~Stream() override {
      std::lock_guard lock(owner.mutex);
      owner.callbacks = {};
    }
    FedDevices& owner;
  };

  std::vector<platform::desktop::CaptureDeviceInfo> inputDevices() const override { return {{"fed", "Fed"}}; }
  std::optional<platform::desktop::CaptureDeviceInfo> defaultInputDevice() const override {
    return platform::desktop::CaptureDeviceInfo{"fed", "Fed"};
  }
  platform::desktop::CapturePermission permission() const override {
    return platform::desktop::CapturePermission::authorized;
  }
  void requestPermission(std::function<void(bool)> completion) override { completion(true); }
  std::unique_ptr<platform::desktop::CaptureStream> openCaptureStream(const std::string&,
                                                                      CaptureCallbacks given) override {
    std::lock_guard lock(mutex);
    callbacks = std::move(given);
    return std::make_unique<Stream>(*this);
  }
  void feed(const CaptureBuffer& buffer) {
    std::lock_guard lock(mutex);
    if (callbacks.buffer) callbacks.buffer(buffer);
  }

  std::mutex mutex;
  CaptureCallbacks callbacks;
};

// Counts chunks and notes when each arrived.
class CountingDelegate final : public tovin::AudioRecorderDelegate {
 public:
  void audioRecorderDidReceiveAudioChunk(tovin::AudioRecorderProtocol&, const std::vector<std::uint8_t>&,
                                         double) override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    arrivals.push_back(now);
    changed.notify_all();
  }
  void audioRecorderDidStart(tovin::AudioRecorderProtocol&, const std::optional<std::string>&) override {
    std::lock_guard lock(mutex);
    started = true;
    changed.notify_all();
  }
  void audioRecorderDidEncounterError(tovin::AudioRecorderProtocol&, const std::exception&) override {}
  void audioRecorderDeviceDidChange(tovin::AudioRecorderProtocol&, const std::optional<std::string>&) override {}

  void waitStarted() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  std::vector<Clock::time_point> arrivals;
};

struct Rig {
  FedDevices devices;
  testing_support::LoopThread main;
  std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
  std::shared_ptr<tovin::AVCaptureAudioRecorder> recorder = tovin::AVCaptureAudioRecorder::create(main.loop(), devices);

  Rig() {
    recorder->startRecording(std::nullopt, delegate);
    delegate->waitStarted();
  }
};

double processorSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Wall-clock and processor seconds.
struct Timing {
  double wall = 1e9;
  double cpu = 1e9;
  void keepBest(const Timing& other) {
    wall = std::min(wall, other.wall);
    cpu = std::min(cpu, other.cpu);
  }
};

template <typename F>
Timing timed(F&& work) {
  const auto start = Clock::now();
  const double cpuStart = processorSeconds();
  work();
  return {std::chrono::duration<double>(Clock::now() - start).count(), processorSeconds() - cpuStart};
}

Timing recorderSeconds() {
  Rig rig;
  return timed([&] {
    for (const auto& samples : buffers()) rig.devices.feed(captureBuffer(samples));
    rig.recorder->waitUntilProcessed();
  });
}

Timing bareSeconds() {
  const auto input = *platform::audio::AudioFormat::make(SampleType::float32, kRate, 2, true);
  const auto output = *platform::audio::AudioFormat::make(SampleType::float32, 16000, 1, false);
  auto converter = platform::audio::FormatConverter::make(input, output);
  auto in = *platform::audio::AudioPCMBuffer::make(input, kFrames);
  auto out = *platform::audio::AudioPCMBuffer::make(output, kFrames);
  std::vector<float> collected;
  return timed([&] {
  for (const auto& samples : buffers()) {
    std::memcpy(in.bytes(), samples.data(), samples.size() * sizeof(float));
    in.setFrameLength(kFrames);
    bool given = false;
    std::exception_ptr error;
    using platform::audio::ConverterInputStatus;
    converter->convert(out, error, [&](std::uint32_t, ConverterInputStatus& status) -> const platform::audio::AudioPCMBuffer* {
      status = given ? ConverterInputStatus::noDataNow : ConverterInputStatus::haveData;
      if (given) return nullptr;
      given = true;
      return &in;
    });
    collected.insert(collected.end(), out.floatChannelData(0), out.floatChannelData(0) + out.frameLength());
  }
  benchmark::DoNotOptimize(collected.data());
  });
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_RecorderPipeline(benchmark::State& state) {
  buffers();
  Timing recorder;
  Timing bare;
  for (auto _ : state) {
    for (int run = 0; run < 4; ++run) {
      recorder.keepBest(recorderSeconds());
      bare.keepBest(bareSeconds());
    }
  }
  state.counters["recorder_ms_per_audio_s"] = recorder.wall * 1000 / 60;
  state.counters["recorder_cpu_ms_per_audio_s"] = recorder.cpu * 1000 / 60;
  state.counters["bare_ms_per_audio_s"] = bare.wall * 1000 / 60;
  state.counters["ratio"] = recorder.wall / bare.wall;
  state.counters["cpu_ratio"] = recorder.cpu / bare.cpu;
  testing_support::recordGoal(state, "RecorderPipeline", "ratio", testing_support::Goal::atMost, 1.2);
}
BENCHMARK(BM_RecorderPipeline)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChunkLatency(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    Rig rig;
    std::vector<Clock::time_point> handedIn;
    const auto& all = buffers();
    for (int b = 0; b < 600; ++b) {  // 6 s of audio, a buffer every 5 ms
      handedIn.push_back(Clock::now());
      rig.devices.feed(captureBuffer(all[b]));
      std::this_thread::sleep_until(handedIn.back() + std::chrono::milliseconds(5));
    }
    rig.recorder->waitUntilProcessed();
    std::lock_guard lock(rig.delegate->mutex);
    for (const auto arrival : rig.delegate->arrivals) {
      // The chunk was completed by the last buffer handed in before it arrived.
      auto last = std::upper_bound(handedIn.begin(), handedIn.end(), arrival);
      if (last == handedIn.begin()) continue;
      latencies.push_back(std::chrono::duration<double, std::milli>(arrival - *(last - 1)).count());
    }
  }
  state.counters["latency_p50_ms"] = percentile(latencies, 0.5);
  state.counters["latency_p99_ms"] = percentile(latencies, 0.99);
  testing_support::recordGoal(state, "ChunkLatency", "latency_p99_ms", testing_support::Goal::atMost, 2);
  state.counters["chunks"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_ChunkLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
