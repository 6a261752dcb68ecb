/*
 * Keeps a map of started recognisers by audio source next to the models they are started with.
 * createStream looks in the map, falls back to initialize() when no models are stored, and starts
 * the new recogniser on a copy of them. The mutex covers only the reads and writes of the two
 * fields, while downloading, loading, starting and cancelling run outside it.
 */
#include "Tessaro/ASR/Streaming/StreamingAsrSession.hpp"

#include <string>

#include "Tessaro/ASR/Streaming/StreamingAsrError.hpp"

namespace tessaro {

namespace {

constexpr AsrModelVersion kSessionModelVersion = AsrModelVersion::v3;

std::string sourceName(AudioSource source) { return std::string(audioSourceName(source)); }

}  // namespace

StreamingAsrSession::StreamingAsrSession() { logger_.info("Created new StreamingAsrSession"); }

void StreamingAsrSession::initialize() {
  {
    std::lock_guard lock(mutex_);
    if (loadedModels_) {
      logger_.info("Models already loaded, skipping initialization");
      return;
    }
  }
  logger_.info("Loading ASR models for session...");
  const auto folder = AsrModels::download(std::nullopt, false, kSessionModelVersion);
  // Loaded into a local first, so an exception leaves loadedModels_ as it was.
  auto models = AsrModels::load(folder, std::nullopt, kSessionModelVersion);
  std::lock_guard lock(mutex_);
  loadedModels_ = std::move(models);
  logger_.info("ASR models loaded successfully");
}

std::shared_ptr<StreamingAsrManager> StreamingAsrSession::createStream(AudioSource source, StreamingAsrConfig config) {
  std::optional<AsrModels> models;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = streams_.find(source); found != streams_.end()) {
      logger_.warning("Stream already exists for source: " + sourceName(source) + ". Returning existing stream.");
      return found->second;
    }
    models = loadedModels_;
  }
  if (!models) {
    initialize();
    std::lock_guard lock(mutex_);
    models = loadedModels_;
  }
  // Reached when a cleanup() on another thread releases the models between initialize() and the
  // second read.
  if (!models) throw StreamingAsrError::modelsNotLoaded();

  logger_.info("Creating new stream for source: " + sourceName(source));
  auto recognizer = StreamingAsrManager::create(config);
  recognizer->start(*models, source);
  std::lock_guard lock(mutex_);
  // Stored only after start() has returned, so a start that throws leaves no entry behind.
  streams_[source] = recognizer;
  return recognizer;
}

std::shared_ptr<StreamingAsrManager> StreamingAsrSession::getStream(AudioSource source) const {
  std::lock_guard lock(mutex_);
  const auto found = streams_.find(source);
  return found == streams_.end() ? nullptr : found->second;
}

void StreamingAsrSession::removeStream(AudioSource source) {
  std::lock_guard lock(mutex_);
  if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + sourceName(source));
}

StreamingAsrSession::Streams StreamingAsrSession::activeStreams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

void StreamingAsrSession::cleanup() {
  logger_.info("Cleaning up StreamingAsrSession...");
  // Walks a copy of the map, so cancel() runs without the session's lock.
  for (const auto& [source, recognizer] : activeStreams()) {
    recognizer->cancel();
    logger_.info("Cancelled stream for source: " + sourceName(source));
  }
  Streams dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(streams_);
    loadedModels_.reset();
  }
  // `dropped` is released on return, outside the lock: a recogniser only the session held then
  // stops its task.
  logger_.info("StreamingAsrSession cleanup complete");
}

}  // namespace tessaro
