// The long-recording path: a 48 kHz stereo 16-bit WAV converted to 16 kHz mono through the
// disk-backed sample source (decode, down-mix, resample, append to the raw file, flush, map).
//
// Reports, per input length:
//   rtf              seconds of audio converted per second of wall-clock time
//   peak_rss_growth  growth of the process's peak resident memory during the conversion, MiB;
//                    it must not grow with the recording's length (10 min vs 60 min)
// and, against the fair roof, the same file decoded with libsndfile, down-mixed and resampled
// with libsoxr (same quality, same block size) into memory, in this program:
//   speed_vs_roof      roof time ÷ converter time, wall clock, best of four runs each
//                      (goal: at least 0.85)
//   cpu_speed_vs_roof  the same in processor time of the whole process. The converter's time
//                      also holds writing the raw file and its flush to disk, which the roof
//                      does not do. Deleting the raw file afterwards is outside the timed region.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tessaro/Shared/StreamingAudioSourceFactory.hpp"
#include "tests/support/PeakResident.hpp"
#include "tests/support/SecondsPerCall.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Wall-clock and processor seconds of one run.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

template <typename F>
Timing timed(F&& work) {
  const auto wallStart = Clock::now();
  const double cpuStart = testing_support::processSeconds();
  work();
  const std::chrono::duration<double> wall = Clock::now() - wallStart;
  return {wall.count(), testing_support::processSeconds() - cpuStart};
}

constexpr int kInputRate = 48000;
constexpr int kOutputRate = 16000;
constexpr std::size_t kBlockFrames = 16384;

// A private folder for the inputs and the raw files, removed at exit.
const fs::path& workFolder() {
  static const fs::path* const folder = [] {
    std::string pattern = (fs::temp_directory_path() / "tovin-bench-audio-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    setenv("TMPDIR", pattern.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(workFolder(), ignored);
    });
    return new fs::path(pattern);
  }();
  return *folder;
}

// One second of a 440 Hz tone (left) and a 660 Hz tone (right): both repeat exactly every
// second, so the file is built from copies of this block.
std::vector<short> oneSecond() {
  std::vector<short> block(2 * kInputRate);
  for (int i = 0; i < kInputRate; ++i) {
    const double t = static_cast<double>(i) / kInputRate;
    block[2 * i] = static_cast<short>(12000 * std::sin(2 * std::numbers::pi * 440 * t));
    block[2 * i + 1] = static_cast<short>(9000 * std::sin(2 * std::numbers::pi * 660 * t));
  }
  return block;
}

// The WAV input of `minutes` minutes, written once per process.
const fs::path& input(int minutes) {
  static std::map<int, fs::path> made;
  if (auto found = made.find(minutes); found != made.end()) return found->second;
  const fs::path file = workFolder() / ("stereo-48k-" + std::to_string(minutes) + "min.wav");
  SF_INFO info{};
  info.samplerate = kInputRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
  if (handle == nullptr) throw std::runtime_error(std::string("cannot write input: ") + sf_strerror(nullptr));
  const auto block = oneSecond();
  for (int second = 0; second < minutes * 60; ++second) sf_writef_short(handle, block.data(), kInputRate);
  sf_close(handle);
  return made.emplace(minutes, file).first->second;
}

// The conversion alone; the raw file's deletion is not timed.
Timing convertThroughDiskBackedSource(const fs::path& file) {
  std::optional<tessaro::StreamingAudioSourceFactory::Result> result;
  const Timing timing = timed([&] {
    result.emplace(tessaro::StreamingAudioSourceFactory().makeDiskBackedSource(file, kOutputRate));
    benchmark::DoNotOptimize(result->source.sampleCount());
  });
  result->source.cleanup();
  return timing;
}

// The fair roof: libsndfile decodes the file block by block, the block is down-mixed, and
// libsoxr resamples it (same quality and block size as the converter), into memory.
Timing decodeAndResample(const fs::path& file) {
  return timed([&] {
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    if (handle == nullptr) throw std::runtime_error(std::string("cannot read input: ") + sf_strerror(nullptr));
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t resampler = soxr_create(info.samplerate, kOutputRate, 1, &error, &io, &quality, nullptr);
    if (error != nullptr) throw std::runtime_error(error);
    std::vector<short> decoded(kBlockFrames * static_cast<std::size_t>(info.channels));
    std::vector<float> mono(kBlockFrames);
    std::vector<float> out(kBlockFrames);
    double checksum = 0;
    for (bool ended = false; !ended;) {
      const auto frames = static_cast<std::size_t>(sf_readf_short(handle, decoded.data(), kBlockFrames));
      for (std::size_t i = 0; i < frames; ++i) {
        mono[i] = 0.5f * (decoded[2 * i] / 32768.0f + decoded[2 * i + 1] / 32768.0f);
      }
      ended = frames == 0;
      std::size_t offset = 0;
      do {
        std::size_t consumed = 0;
        std::size_t made = 0;
        soxr_process(resampler, ended ? nullptr : mono.data() + offset, frames - offset, &consumed, out.data(),
                     out.size(), &made);
        offset += consumed;
        if (made > 0) checksum += out[made - 1];
        if (ended && made == 0) break;
      } while (ended || offset < frames);
    }
    soxr_delete(resampler);
    sf_close(handle);
    benchmark::DoNotOptimize(checksum);
  });
}

void BM_DiskBackedSource(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const fs::path& file = input(minutes);
  double growth = 0;
  double seconds = 0;
  for (auto _ : state) {
    double elapsed = 0;
    const double grown = testing_support::peakGrowthMiB([&] { elapsed = convertThroughDiskBackedSource(file).wall; });
    growth = std::max(growth, grown);
    seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  state.counters["rtf"] = minutes * 60.0 * static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_rss_growth_MiB"] = growth;
}
BENCHMARK(BM_DiskBackedSource)->Arg(10)->Arg(60)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ConverterVersusRoof(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const fs::path& file = input(minutes);
  // Best of the runs on each side: on a shared machine the minimum is the figure least
  // disturbed by other work.
  Timing converter{1e300, 1e300};
  Timing roof{1e300, 1e300};
  for (auto _ : state) {
    const Timing one = convertThroughDiskBackedSource(file);
    const Timing other = decodeAndResample(file);
    converter = {std::min(converter.wall, one.wall), std::min(converter.cpu, one.cpu)};
    roof = {std::min(roof.wall, other.wall), std::min(roof.cpu, other.cpu)};
    state.SetIterationTime(one.wall);
  }
  state.counters["converter_s"] = converter.wall;
  state.counters["converter_cpu_s"] = converter.cpu;
  state.counters["roof_s"] = roof.wall;
  state.counters["roof_cpu_s"] = roof.cpu;
  state.counters["speed_vs_roof"] = roof.wall / converter.wall;
  state.counters["cpu_speed_vs_roof"] = roof.cpu / converter.cpu;
}
BENCHMARK(BM_ConverterVersusRoof)->Arg(60)->Iterations(4)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
