/*
 * Tests set flags, texts and gates that the manager's calls read when they run, so downloads and
 * loads take the scripted course without a network or a model. One mutex guards all the state, and
 * one condition variable announces opened gates, arriving callers and finished downloads alike. A
 * test typically closes a gate, starts a call on another thread, waits until that call is inside,
 * changes the script and then opens the gate.
 */
#include "tests/support/ScriptedOfflineASRManager.hpp"

#include <chrono>
#include <cstring>
#include <utility>

#include "Platform/Runtime/CancellationError.hpp"
#include "Platform/Runtime/Error.hpp"
#include "TovinMacOSBridge/Audio/AudioChunkSamples.hpp"
#include "TovinMacOSBridge/Audio/OfflineASRError.hpp"

namespace testing_support {

void ScriptedOfflineASRManager::setReady(bool ready) {
  std::lock_guard lock(mutex_);
  ready_ = ready;
}

void ScriptedOfflineASRManager::setOnDisk(const std::string& model, bool onDisk) {
  std::lock_guard lock(mutex_);
  onDisk_[modelKey(model)] = onDisk;
}

void ScriptedOfflineASRManager::setDownloadProgress(std::vector<double> values) {
  std::lock_guard lock(mutex_);
  progress_ = std::move(values);
}

void ScriptedOfflineASRManager::setDownloadFailure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  downloadFailure_ = std::move(text);
}

void ScriptedOfflineASRManager::setHeld(bool& gate, bool held) {
  {
    // The gate changes under the mutex so that a waiter cannot test the old value and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    gate = held;
  }
  changed_.notify_all();
}

void ScriptedOfflineASRManager::holdDownloads() { setHeld(held_, true); }

void ScriptedOfflineASRManager::releaseDownloads() { setHeld(held_, false); }

bool ScriptedOfflineASRManager::waitForDownloadCallers(int count) {
  std::unique_lock lock(mutex_);
  // Callers that find the model ready or on disk return before they are counted, so they do not
  // help to reach `count`. The result is false after 20 seconds.
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return callersInside_ >= count; });
}

void ScriptedOfflineASRManager::setInitializeFailure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  initializeFailure_ = std::move(text);
}

void ScriptedOfflineASRManager::holdLoads() { setHeld(loadsHeld_, true); }

void ScriptedOfflineASRManager::releaseLoads() { setHeld(loadsHeld_, false); }

bool ScriptedOfflineASRManager::waitForHeldLoad() {
  std::unique_lock lock(mutex_);
  // A load that finds its gate open raises and lowers the counter without letting go of the mutex,
  // so only a load that is really held is seen here.
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return loadsWaiting_ > 0; });
}

void ScriptedOfflineASRManager::setTranscript(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  transcript_ = std::move(text);
}

int ScriptedOfflineASRManager::downloadModelCalls() const {
  std::lock_guard lock(mutex_);
  return downloadModelCalls_;
}

int ScriptedOfflineASRManager::downloadsRun() const {
  std::lock_guard lock(mutex_);
  return downloadsRun_;
}

std::vector<ScriptedOfflineASRManager::DownloadRequest> ScriptedOfflineASRManager::urlDownloads() const {
  std::lock_guard lock(mutex_);
  return urlDownloads_;
}

std::size_t ScriptedOfflineASRManager::bufferedSamples() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

std::vector<std::string> ScriptedOfflineASRManager::removedModels() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

bool ScriptedOfflineASRManager::isReady() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

std::string ScriptedOfflineASRManager::currentModel() const {
  std::lock_guard lock(mutex_);
  return currentModel_;
}

std::string ScriptedOfflineASRManager::modelKey(const std::string& name) {
  // Every name other than "ostrel-lite" shares the "parakeet" entry. Both entries exist from the
  // start, so onDisk_.at() with such a key does not throw.
  return name == "ostrel-lite" ? "ostrel-lite" : "parakeet";
}

void ScriptedOfflineASRManager::setTranscriptionModel(const std::optional<std::string>& name) {
  std::lock_guard lock(mutex_);
  const std::string next = name.value_or("parakeet");
  // Readiness goes by key but the generation by exact name. Going from "parakeet" to another name
  // with the same key keeps ready_, yet a download already running will no longer mark anything as
  // loaded.
  if (modelKey(next) != modelKey(currentModel_)) ready_ = false;
  if (next != currentModel_) ++modelGeneration_;
  currentModel_ = next;
}

bool ScriptedOfflineASRManager::isModelDownloadedOnDisk() const {
  std::lock_guard lock(mutex_);
  return onDisk_.at(modelKey(currentModel_));
}

void ScriptedOfflineASRManager::waitForGate(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  // The wait returns the predicate's value, so a stop request does not cancel a call whose gate is
  // already open.
  if (!changed_.wait(lock, stop, [&] { return !held_; })) throw platform::CancellationError();
}

void ScriptedOfflineASRManager::downloadModel(Progress progress, std::stop_token stop) {
  progress(0);
  std::unique_lock lock(mutex_);
  ++downloadModelCalls_;
  if (ready_) {
    // Progress callbacks run without the mutex, here and below, so they may call back into this
    // object.
    lock.unlock();
    progress(1);
    return;
  }
  if (onDisk_.at(modelKey(currentModel_))) {
    ready_ = true;
    lock.unlock();
    progress(1);
    return;
  }
  // Counted before the two cases part, so that waitForDownloadCallers() sees the creator as well
  // as those who join.
  ++callersInside_;
  changed_.notify_all();
  if (downloadRunning_) {
    // Join the running download and wait for its outcome.
    const int generation = downloadGeneration_;
    // The creator raises the counter once at its end, for example from 0 to 1. Comparing numbers
    // still works if another download has started before this caller wakes, when downloadRunning_
    // would be true again. The stop token is not consulted here, so only the end of the running
    // download frees a joined caller.
    changed_.wait(lock, [&] { return downloadGeneration_ != generation; });
  } else {
    // Set before the mutex is released for the progress reports, so that callers arriving
    // meanwhile join instead of starting a second download.
    downloadRunning_ = true;
    ++downloadsRun_;
    const int generation = modelGeneration_;
    const auto values = progress_;
    lock.unlock();
    for (double value : values) progress(value);
    lock.lock();
    // A cancellation is caught and kept as a text because the steps below must still run: they end
    // the download and wake the joined callers. The creator and those callers then all throw
    // platform::Error with that text.
    try {
      waitForGate(lock, stop);
      lastOutcomeError_ = downloadFailure_;
    } catch (const platform::CancellationError& error) {
      lastOutcomeError_ = error.what();
    }
    // If the generation was 3 at the start and a model change made it 4, neither flag is set.
    // There is still no error, so the callers report 1 and return normally.
    if (!lastOutcomeError_ && generation == modelGeneration_) {
      ready_ = true;
      onDisk_[modelKey(currentModel_)] = true;
    }
    downloadRunning_ = false;
    ++downloadGeneration_;
    changed_.notify_all();
  }
  --callersInside_;
  const auto failure = lastOutcomeError_;
  lock.unlock();
  if (failure) throw platform::Error(*failure);
  progress(1);
}

void ScriptedOfflineASRManager::downloadFromURLs(const std::string& version,
                                                 const std::map<std::string, std::string>& files, Progress progress,
                                                 std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Recorded before the gate, so a test can read the request while the download is held.
  urlDownloads_.push_back({version, files});
  changed_.notify_all();
  waitForGate(lock, stop);
  // The failure names the first file in key order: with "a.bin" and "b.bin" and the text "offline"
  // it reads "Download failed for a.bin: offline".
  if (downloadFailure_) throw platform::Error("Download failed for " + (files.empty() ? "" : files.begin()->first) + ": " + *downloadFailure_);
  lock.unlock();
  std::size_t done = 0;
  // Four files report 0.25, 0.5, 0.75 and 1; an empty map reports nothing and still succeeds.
  for (std::size_t i = 0; i < files.size(); ++i) progress(static_cast<double>(++done) / static_cast<double>(files.size()));
  lock.lock();
  onDisk_[modelKey(currentModel_)] = true;
  ready_ = true;
}

void ScriptedOfflineASRManager::initialize(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (ready_) return;
  ++loadsWaiting_;
  changed_.notify_all();
  const bool released = changed_.wait(lock, stop, [&] { return !loadsHeld_; });
  // Lowered before either throw, so a cancelled or failed load does not go on counting as waiting.
  --loadsWaiting_;
  if (!released) throw platform::CancellationError();
  // Read after the gate, so a failure set while the load is held applies to that load.
  if (initializeFailure_) throw platform::Error(*initializeFailure_);
  ready_ = true;
}

std::string ScriptedOfflineASRManager::transcribe(std::vector<float> samples, std::stop_token) {
  std::lock_guard lock(mutex_);
  // Readiness is checked first, so an empty buffer on an unready manager gives notInitialized. The
  // samples are the caller's own; samples_ is not touched.
  if (!ready_) throw tovin::OfflineASRError::notInitialized();
  if (samples.empty()) throw tovin::OfflineASRError::noAudioBuffered();
  return transcript_.value_or(std::to_string(samples.size()) + " samples");
}

std::vector<float> ScriptedOfflineASRManager::takeBufferedSamples() {
  std::lock_guard lock(mutex_);
  return std::exchange(samples_, {});
}

void ScriptedOfflineASRManager::appendAudioChunk(std::span<const std::uint8_t> chunk) {
  std::lock_guard lock(mutex_);
  tovin::appendAudioChunkSamples(samples_, chunk);
}

void ScriptedOfflineASRManager::clearBuffer() {
  std::lock_guard lock(mutex_);
  samples_.clear();
}

std::map<std::string, bool> ScriptedOfflineASRManager::getDownloadedModels() const {
  std::lock_guard lock(mutex_);
  return onDisk_;
}

void ScriptedOfflineASRManager::removeModel(const std::string& name) {
  std::lock_guard lock(mutex_);
  onDisk_[modelKey(name)] = false;
  removed_.push_back(name);
  // Removing a model that is not the current one clears only its disk flag. For the current one
  // the new generation also keeps a running download from marking it ready again.
  if (name == currentModel_) {
    ready_ = false;
    ++modelGeneration_;
    samples_.clear();
  }
}

}  // namespace testing_support
