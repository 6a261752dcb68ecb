// The Qwen3 recogniser's hot paths, each read against its roof in the same program:
//  - WhisperMel30s: the front end over 30 s against a bare pass over the same frames (window,
//    the two transform-table products and the filterbank product by one cblas_sgemm each over
//    all frames, log10, no normalisation). "mel_speed_vs_bare" is bare time / front-end time:
//    the goal is at least 0.8.
//  - PerTokenOverhead: everything a decoding step does besides the decoder's prediction (the
//    embedding row widened into the step input, the rotary rows, the argmax over 151936 logits)
//    against a memcpy of the 151936 logits. "overhead_over_memcpy": the goal is at most 2.
//  - EmbeddingTable: mapping the full-size table (311164936 bytes) and the resident memory it
//    adds after 1000 random lookups (goal: under 16 MiB), with the file out of the page cache
//    and in it, against reading the file whole.
#include <benchmark/benchmark.h>

#include <cblas.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <vector>

#include "Platform/Runtime/FileReading.hpp"
#include "Platform/Runtime/TaskMemory.hpp"
#include "Tessaro/ASR/Qwen3/EmbeddingWeights.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3RoPE.hpp"
#include "Tessaro/ASR/Qwen3/WhisperMelSpectrogram.hpp"
#include "tests/support/BenchGoal.hpp"
#include "tests/support/SecondsPerCall.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace {

using testing_support::threadSeconds;

using tessaro::EmbeddingWeights;
using tessaro::WhisperMelSpectrogram;

std::vector<float> speechLikeAudio(std::size_t samples) {
  std::mt19937 generator(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> audio(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    audio[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f) + noise(generator);
  }
  return audio;
}

// The bare front end: the same tables and products, all frames at once, log10 and nothing else.
struct BareMel {
  explicit BareMel(const WhisperMelSpectrogram& tables, std::size_t frames)
      : tables(tables), frames(frames), windowed(frames * 400), re(frames * 201), im(frames * 201), mel(frames * 128) {}

  void run(const std::vector<float>& audio) {
    const auto& window = tables.hannWindow();
    for (std::size_t t = 0; t < frames; ++t) {
      const std::size_t available = std::min<std::size_t>(400, audio.size() - 160 * t);
      for (std::size_t i = 0; i < available; ++i) windowed[t * 400 + i] = audio[160 * t + i] * window[i];
      std::fill(windowed.begin() + static_cast<std::ptrdiff_t>(t * 400 + available), windowed.begin() + static_cast<std::ptrdiff_t>((t + 1) * 400), 0.0f);
    }
    const int n = static_cast<int>(frames);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, 201, 400, 1.0f, windowed.data(), 400, tables.dftCos().data(), 400, 0.0f, re.data(), 201);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, 201, 400, 1.0f, windowed.data(), 400, tables.dftSin().data(), 400, 0.0f, im.data(), 201);
    for (std::size_t i = 0; i < re.size(); ++i) re[i] = re[i] * re[i] + im[i] * im[i];
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, 128, 201, 1.0f, re.data(), 201, tables.melFilterbankFlat().data(), 201, 0.0f, mel.data(), 128);
    for (float& value : mel) value = std::log10(std::max(value, 1e-10f));
  }

  const WhisperMelSpectrogram& tables;
  std::size_t frames;
  std::vector<float> windowed, re, im, mel;
};

void WhisperMel30s(benchmark::State& state) {
  // Both sides on one BLAS thread, so the calling thread's CPU time is all of their work.
  openblas_set_num_threads(1);
  const auto audio = speechLikeAudio(480000);
  WhisperMelSpectrogram mel;
  BareMel bare(mel, 3000);
  double melBest = 1e9, bareBest = 1e9;
  for (auto _ : state) {
    double start = threadSeconds();
    bare.run(audio);
    benchmark::DoNotOptimize(bare.mel.data());
    bareBest = std::min(bareBest, threadSeconds() - start);
    start = threadSeconds();
    const auto result = mel.compute(audio);
    benchmark::DoNotOptimize(result.data());
    melBest = std::min(melBest, threadSeconds() - start);
  }
  state.counters["mel_ms"] = melBest * 1e3;
  state.counters["bare_ms"] = bareBest * 1e3;
  state.counters["mel_speed_vs_bare"] = bareBest / melBest;
}
BENCHMARK(WhisperMel30s)->Unit(benchmark::kMillisecond)->Iterations(20);

// A full-length table with every row filled (not sparse), as a real download is.
std::filesystem::path writeFullTable(const std::filesystem::path& folder) {
  const auto file = folder / "qwen3_asr_embeddings.bin";
  std::ofstream out(file, std::ios::binary);
  const std::uint32_t header[2] = {151936, 1024};
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  std::vector<std::uint16_t> row(1024);
  for (std::size_t id = 0; id < 151936; ++id) {
    for (std::size_t c = 0; c < row.size(); ++c) row[c] = static_cast<std::uint16_t>(0x3000 + (id * 7 + c) % 0x0C00);
    out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * 2));
  }
  return file;
}

std::uint64_t residentBytes() {
  return platform::taskMemory(static_cast<std::uint32_t>(getpid())).value_or(platform::TaskMemory{}).residentBytes;
}

void PerTokenOverhead(benchmark::State& state) {
  testing_support::TemporaryFolder folder;
  const EmbeddingWeights weights(writeFullTable(folder.path()), [] { return std::string("arm64"); });
  const tessaro::Qwen3RoPE rope;
  std::vector<float> logits(151936);
  std::mt19937 generator(5);
  std::uniform_real_distribution<float> value(-10.0f, 10.0f);
  for (float& logit : logits) logit = value(generator);
  std::vector<float> copy(logits.size()), hidden(1024), cosRow(128), sinRow(128);
  std::uniform_int_distribution<std::int64_t> token(0, 151935);
  constexpr int steps = 2000;
  double overheadBest = 1e9, copyBest = 1e9, argmaxBest = 1e9, rowBest = 1e9;
  std::int64_t sink = 0;
  for (auto _ : state) {
    double start = threadSeconds();
    for (int i = 0; i < steps; ++i) {
      std::memcpy(copy.data(), logits.data(), logits.size() * sizeof(float));
      benchmark::DoNotOptimize(copy.data());
    }
    copyBest = std::min(copyBest, (threadSeconds() - start) / steps);
    start = threadSeconds();
    for (int i = 0; i < steps; ++i) {
      weights.copyEmbedding(token(generator), hidden.data());
      rope.fill(i % 512, cosRow.data(), sinRow.data());
      sink += tessaro::Qwen3AsrManager::argmax(logits.data(), static_cast<std::int64_t>(logits.size()));
      benchmark::DoNotOptimize(hidden.data());
    }
    overheadBest = std::min(overheadBest, (threadSeconds() - start) / steps);
    start = threadSeconds();
    for (int i = 0; i < steps; ++i) sink += tessaro::Qwen3AsrManager::argmax(logits.data(), static_cast<std::int64_t>(logits.size()));
    argmaxBest = std::min(argmaxBest, (threadSeconds() - start) / steps);
    start = threadSeconds();
    for (int i = 0; i < steps; ++i) {
      weights.copyEmbedding(token(generator), hidden.data());
      benchmark::DoNotOptimize(hidden.data());
    }
    rowBest = std::min(rowBest, (threadSeconds() - start) / steps);
  }
  state.counters["argmax_us"] = argmaxBest * 1e6;
  state.counters["row_us"] = rowBest * 1e6;
  benchmark::DoNotOptimize(sink);
  state.counters["overhead_us"] = overheadBest * 1e6;
  state.counters["memcpy_us"] = copyBest * 1e6;
  state.counters["overhead_over_memcpy"] = overheadBest / copyBest;
  testing_support::recordGoal(state, "PerTokenOverhead", "overhead_over_memcpy", testing_support::Goal::atMost, 2);
}
BENCHMARK(PerTokenOverhead)->Unit(benchmark::kMillisecond)->Iterations(5);

// Drops the file's cached pages, as after a reboot or under memory pressure.
void dropFromPageCache(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Resident growth from mapping the table and reading 1000 random rows.
double lookupGrowth(const std::filesystem::path& file, double& loadSeconds) {
  std::vector<float> row(1024);
  std::mt19937 generator(11);
  std::uniform_int_distribution<std::int64_t> token(0, 151935);
  const auto before = residentBytes();
  const double start = threadSeconds();
  const EmbeddingWeights weights(file, [] { return std::string("arm64"); });
  loadSeconds = threadSeconds() - start;
  for (int i = 0; i < 1000; ++i) weights.copyEmbedding(token(generator), row.data());
  benchmark::DoNotOptimize(row.data());
  return static_cast<double>(residentBytes() - before);
}

void EmbeddingTable(benchmark::State& state) {
  testing_support::TemporaryFolder folder;
  const auto file = writeFullTable(folder.path());
  double loadSeconds = 0, cold = 0, cached = 0, wholeGrowth = 0;
  for (auto _ : state) {
    dropFromPageCache(file);
    cold = lookupGrowth(file, loadSeconds);
  }
  {
    const auto before = residentBytes();
    const auto whole = platform::readWholeFile(file, std::uint64_t{1} << 30);
    wholeGrowth = static_cast<double>(residentBytes() - before);
    benchmark::DoNotOptimize(whole.data());
  }
  // The whole file now in the page cache: the kernel maps up to 64 KiB of cached neighbours on
  // every fault, whatever the access advice.
  cached = lookupGrowth(file, loadSeconds);
  state.counters["load_ms"] = loadSeconds * 1e3;
  state.counters["cold_growth_MiB"] = cold / 1048576.0;
  state.counters["cached_file_growth_MiB"] = cached / 1048576.0;
  state.counters["read_whole_growth_MiB"] = wholeGrowth / 1048576.0;
}
BENCHMARK(EmbeddingTable)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
