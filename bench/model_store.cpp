// Model store download path: one large file mirrored from a hub on 127.0.0.1 into the cache
// (listing walk, streamed download to a temporary file, rename), against the roof of writing
// the same bytes straight to disk. Reports throughput and the process's resident memory while
// downloading, which must stay flat whatever the file's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/ML/ModelWriter.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/Shared/SystemInfo.hpp"
#include "tests/support/LocalHub.hpp"
#include "tests/support/PeakResident.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace {

namespace fs = std::filesystem;
using tessaro::DownloadUtils;
using tessaro::SystemInfo;

constexpr std::uint64_t MiB = 1u << 20;
const std::string hubRepository = "Norvane/silero-vad-coreml";
const std::string modelFolder = "silero-vad-unified-256ms-v6.0.0.mlmodelc";

// Bytes per second of the disk roof, measured by BM_WriteToDisk (registered first).
double diskRoofBytesPerSecond = 0;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A failed reading counts as 0, so a baseline lost this way makes the growth computed from it
// cover the whole peak.
std::uint64_t residentNow() { return SystemInfo::currentResidentMemoryBytes().value_or(0); }

// Roof: the same bytes written to a file in 64 KiB blocks, flushed, renamed.
void BM_WriteToDisk(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * MiB;
  testing_support::TemporaryFolder folder;
  // The write loop starts reading at an offset of written % 251, at most 250, so the extra 251
  // bytes keep a full 64 KiB read inside the block. The second write, for instance, starts at
  // 65536 % 251 = 25 and ends at 65561 of 65787 bytes.
  std::string block(64 * 1024 + 251, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = testing_support::LocalHub::generatedByte(i);
  double seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const fs::path temporary = folder.path() / ".weight.bin.part";
    const int fd = ::open(temporary.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    for (std::uint64_t written = 0; written < size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, size - written));
      if (::write(fd, block.data() + written % 251, n) != static_cast<ssize_t>(n)) state.SkipWithError("write failed");
      written += n;
    }
    ::fsync(fd);
    ::close(fd);
    fs::rename(temporary, folder.path() / "weight.bin");
    // Taken after the fsync and the rename, so the roof includes flushing the data and not just
    // filling the page cache.
    seconds += secondsSince(started);
    state.PauseTiming();
    fs::remove(folder.path() / "weight.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  // Each size overwrites this figure, so with the cases run in registration order the downloads
  // are compared with the 1024 MiB write.
  diskRoofBytesPerSecond = static_cast<double>(state.iterations() * size) / seconds;
}

void BM_DownloadRepo(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * MiB;
  testing_support::TemporaryHome home;
  testing_support::TemporaryFolder staging;
  testing_support::LocalHub hub;
  setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
  platform::ml::ModelWriter writer;
  writer.input("x", platform::ml::MLMultiArrayDataType::float32, {1, 2})
      .op("relu", {"x"}, {"y"})
      .output("y", platform::ml::MLMultiArrayDataType::float32, {1, 2});
  const fs::path model = writer.writeCompiled(staging.path(), "silero-vad-unified-256ms-v6.0.0");
  // Only this small description comes from the model written above; the weight file beside it is
  // generated at the requested size, which sets the amount downloaded.
  hub.addFile(hubRepository, modelFolder + "/coremldata.bin", testing_support::readFile(model / "coremldata.bin"));
  hub.addGeneratedFile(hubRepository, modelFolder + "/weights/weight.bin", size);
  const fs::path models = home.path() / "models";

  std::uint64_t baseline = 0;
  std::uint64_t growth = 0;
  bool peakKnown = true;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Without this the second iteration would find the first one's files in place. It runs before
    // the baseline is read and with the timer paused, so it counts in neither figure.
    fs::remove_all(models);
    baseline = residentNow();
    // The peak is a high-water mark for the whole process, so without a reset an earlier, larger
    // benchmark would hide the growth of this download.
    peakKnown = testing_support::resetPeakResident();
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    DownloadUtils::downloadRepo(tessaro::Repo::vad, models);
    seconds += secondsSince(started);
    state.PauseTiming();
    const std::uint64_t peak = SystemInfo::peakResidentMemoryBytes().value_or(0);
    // The values are unsigned: a peak below the baseline must give 0, since the subtraction would
    // wrap to a huge number. The largest growth of the iterations is kept.
    growth = std::max(growth, peak > baseline ? peak - baseline : 0);
    if (fs::file_size(models / "silero-vad-coreml" / modelFolder / "weights" / "weight.bin") != size) {
      state.SkipWithError("downloaded size differs");
    }
    state.ResumeTiming();
  }
  unsetenv("REGISTRY_URL");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["rss_MiB"] = static_cast<double>(baseline) / MiB;
  // The roof is still 0 when a filter leaves BM_WriteToDisk out; the ratio is then omitted instead
  // of dividing by zero.
  if (diskRoofBytesPerSecond > 0) {
    state.counters["of_disk_roof"] = static_cast<double>(state.iterations() * size) / seconds / diskRoofBytesPerSecond;
  }
  // -1 marks a peak that could not be reset, to keep it apart from a real growth of 0.
  state.counters["peak_growth_MiB"] = peakKnown ? static_cast<double>(growth) / MiB : -1;
}

}  // namespace

// Real time is used because disk and network waits do not show up in CPU time. The fixed two
// iterations bound the data written per size, 2 GiB for the largest.
BENCHMARK(BM_WriteToDisk)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_DownloadRepo)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
