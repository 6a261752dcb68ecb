/*
 * Loads the voice-activity model and runs it over audio chunk by chunk. Constructors that load go
 * through initializeLoading to loadUnifiedModel. The process overloads end in processAudioSamples,
 * which cuts the samples up and carries each result's state into the next chunk.
 * processChunkLocked fits a chunk to the model's length, runs the step and packs the probability,
 * the verdict and the next state; its callers here take operationMutex_ first.
 */
#include "Tessaro/VAD/VadManager.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "Platform/Runtime/Folders.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/ModelNames.hpp"
#include "Tessaro/Repo.hpp"
#include "Tessaro/Shared/ElapsedTime.hpp"

namespace tessaro {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {


}  // namespace

VadManager::VadManager(VadConfig config) : config_(config) { initializeLoading(std::nullopt); }

VadManager::VadManager(VadConfig config, const fs::path& modelDirectory) : config_(config) {
  initializeLoading(modelDirectory);
}

// A null model is accepted: isAvailable then reports false and running a chunk throws
// notInitialized.
VadManager::VadManager(VadConfig config, std::shared_ptr<platform::ml::MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
  logger_.info("VAD initialized with provided model");
}

VadManager::VadManager(bool skipModelLoading, VadConfig config) : config_(config) {
  if (!skipModelLoading) initializeLoading(std::nullopt);
}

void VadManager::initializeLoading(const std::optional<fs::path>& modelDirectory) {
  const auto start = Clock::now();
  // A throw here leaves the constructor, so no manager comes into being and the timing line is not
  // logged.
  loadUnifiedModel(modelDirectory);
  char elapsed[64];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", secondsSince(start));
  logger_.info(std::string("VAD system initialized in ") + elapsed + "s");
}

fs::path VadManager::getDefaultBaseDirectory() {
  if (const auto support = platform::folders::applicationSupport()) return *support / "Tessaro";
  return platform::folders::temporary() / "Tessaro";
}

void VadManager::loadUnifiedModel(const std::optional<fs::path>& directory) {
  const fs::path base = directory ? *directory : getDefaultBaseDirectory();
  const auto& required = ModelNames::VAD::requiredModels();
  const std::vector<std::string> names(required.begin(), required.end());
  const auto models = DownloadUtils::loadModels(Repo::vad, names, base / "Models", config_.computeUnits);
  const auto found = models.find(std::string(ModelNames::VAD::sileroVadFile));
  // A name that is present with a null model counts as not loaded, so vadModel_ is set whenever
  // this method returns normally.
  if (found == models.end() || !found->second) {
    logger_.error("Failed to load VAD model from downloaded models");
    throw VadError::modelLoadingFailed();
  }
  vadModel_ = found->second;
  logger_.info("VAD model loaded successfully");
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) { return processAudioSamples(samples); }

std::vector<VadResult> VadManager::process(const fs::path& file) {
  // The converter is immutable and thread-safe: conversion needs no turn of the manager.
  const auto samples = audioConverter_.resampleAudioFile(file);
  return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(const platform::audio::AudioPCMBuffer& buffer) {
  const auto samples = audioConverter_.resampleBuffer(buffer);
  return processAudioSamples(samples);
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
  // std::mutex is not recursive: code that already holds it must call processChunkLocked instead
  // of this method.
  std::lock_guard lock(operationMutex_);
  if (inputState) return processChunkLocked(chunk, *inputState);
  return processChunkLocked(chunk, VadState::initial());
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
  std::lock_guard lock(operationMutex_);
  std::vector<VadResult> results;
  // Empty input gives an empty list even without a model, because the model check sits in
  // processChunkLocked.
  if (samples.empty()) return results;
  const std::size_t chunk = static_cast<std::size_t>(chunkSize);
  // Rounded up to count a short last chunk: 10000 samples give (10000 + 4095) / 4096 = 3 results.
  results.reserve((samples.size() + chunk - 1) / chunk);
  const VadState initial = VadState::initial();
  for (std::size_t offset = 0; offset < samples.size(); offset += chunk) {
    // Refers into `results`, so it must not be used after the push_back below, which may in
    // general move the elements.
    const VadState& state = results.empty() ? initial : results.back().outputState;
    // For 10000 samples the chunks start at 0, 4096 and 8192, and the last holds 1808 samples, to
    // be padded.
    auto result = processChunkLocked(samples.subspan(offset, std::min(chunk, samples.size() - offset)), state);
    results.push_back(std::move(result));
  }
  return results;
}

// The given state is only read, so after a throw the caller can run the same chunk from it again.
VadResult VadManager::processChunkLocked(std::span<const float> chunk, const VadState& state) {
  if (!vadModel_) throw VadError::notInitialized();
  const auto start = Clock::now();
  // The model sees exactly one chunk: longer ones are cut, shorter ones continued with their
  // last sample (silence when empty), so the padding does not read as a sudden drop to zero.
  const auto size = static_cast<std::size_t>(chunkSize);
  // Declared outside the branch because `chunk` may view it until the method returns.
  std::vector<float> padded;
  if (chunk.size() >= size) {
    // The samples beyond the first chunk are dropped, not carried over; splitting longer audio is
    // the work of processAudioSamples.
    chunk = chunk.first(size);
  } else {
    // back() is undefined on an empty span, hence the separate case for silence.
    padded.assign(size, chunk.empty() ? 0.0f : chunk.back());
    std::copy(chunk.begin(), chunk.end(), padded.begin());
    chunk = padded;
  }
  ModelOutput output = processUnifiedModel(chunk, state, *vadModel_);
  // Taken from the fitted chunk, so after a short one it can hold padding: 1808 samples leave a
  // context made wholly of copies of the last sample.
  const auto context = chunk.last(static_cast<std::size_t>(VadState::contextLength));
  // A probability equal to the threshold counts as active, and NaN as inactive. The time covers
  // the padding as well as the model step.
  return VadResult{output.probability, output.probability >= config_.defaultThreshold, secondsSince(start),
                   VadState{std::move(output.hiddenState), std::move(output.cellState),
                            std::vector<float>(context.begin(), context.end())}};
}

}  // namespace tessaro
