/*
 * Loads the speech models, constants and voices from disk on demand and hands them out under one
 * mutex. Both load methods follow the same path: check under the lock, let the downloader find the
 * folder with the lock released, then lock again to load and assign. The accessors throw until a
 * load has filled their field. Voice lookup needs the repository folder that either load records,
 * and cloning needs the encoder loaded first. The mutex is not recursive, so helpers that expect
 * it held must not lock it again.
 */
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"

#include <array>
#include <cstdio>

#include "Tessaro/ModelNames.hpp"
#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Tessaro/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Tessaro/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "Tessaro/TTS/PocketTTS/PocketTTSError.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
namespace ttsNames = ModelNames::PocketTTS;

constexpr const char* encoderMissing = "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.";

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(const platform::Clock& clock)
    : clock_(clock), logger_("com.tessaro.tts", "PocketTtsModelStore") {}

std::string PocketTtsModelStore::elapsedSince(platform::SteadyTime start) const {
  // `start` must come from the same clock_; a difference of 1.234 seconds gives "1.23s".
  const double seconds = std::chrono::duration<double>(clock_.now() - start).count();
  char text[64];
  std::snprintf(text, sizeof text, "%.2fs", seconds);
  return text;
}

PocketTtsModelStore::Model PocketTtsModelStore::loadModel(const fs::path& folder) const {
  platform::ml::MLModelConfiguration configuration;
  configuration.computeUnits = platform::ml::MLComputeUnits::cpuAndGPU;
  return platform::ml::MLModel::load(folder, configuration);
}

bool PocketTtsModelStore::modelsLoaded() const {
  return condStepModel_ && flowlmStepModel_ && flowDecoderModel_ && mimiDecoderModel_;
}

void PocketTtsModelStore::loadGenerationModels(const fs::path& repoDirectory) {
  logger_.info("Loading PocketTTS CoreML models...");
  const auto start = clock_.now();
  // The order here decides which field each model lands in below: index 0 is cond_step, index 3 is
  // mimi_decoder.
  const std::array<std::string_view, 4> files = {ttsNames::condStepFile, ttsNames::flowlmStepFile, ttsNames::flowDecoderFile,
                                                 ttsNames::mimiDecoderFile};
  // Models collect in a local array first, so if the third load throws, the four fields are
  // untouched and modelsLoaded() stays false.
  std::array<Model, 4> loaded;
  for (std::size_t i = 0; i < files.size(); ++i) {
    loaded[i] = loadModel(repoDirectory / files[i]);
    logger_.info("Loaded " + std::string(files[i]));
  }
  condStepModel_ = loaded[0];
  flowlmStepModel_ = loaded[1];
  flowDecoderModel_ = loaded[2];
  mimiDecoderModel_ = loaded[3];
  logger_.info("All PocketTTS models loaded in " + elapsedSince(start));
}

void PocketTtsModelStore::loadIfNeeded(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (modelsLoaded() && constantsBundle_) return;
  }
  // The presence check and any download run without the mutex: a download may take long.
  const fs::path repoDirectory = PocketTtsResourceDownloader::ensureModels(std::move(stop));
  // What is missing is tested again below, because another caller may have finished loading while
  // the mutex was free.
  std::lock_guard lock(mutex_);
  // Recorded before the loads, so the folder stays known even if one of them throws.
  repoDirectory_ = repoDirectory;
  if (!modelsLoaded()) loadGenerationModels(repoDirectory);
  if (!constantsBundle_) {
    constantsBundle_ = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(repoDirectory));
    logger_.info("PocketTTS constants loaded");
  }
}

// The pointer to member lets the five model accessors share one locked check. The field is read
// only once the mutex is held, and the returned shared_ptr keeps the model alive even if a later
// load replaces the field.
PocketTtsModelStore::Model PocketTtsModelStore::loaded(Model PocketTtsModelStore::*field, const char* message) const {
  std::lock_guard lock(mutex_);
  if (!(this->*field)) throw PocketTTSError::modelNotFound(message);
  return this->*field;
}

PocketTtsModelStore::Model PocketTtsModelStore::condStep() const {
  return loaded(&PocketTtsModelStore::condStepModel_, "PocketTTS cond_step model not loaded");
}

PocketTtsModelStore::Model PocketTtsModelStore::flowlmStep() const {
  return loaded(&PocketTtsModelStore::flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}

PocketTtsModelStore::Model PocketTtsModelStore::flowDecoder() const {
  return loaded(&PocketTtsModelStore::flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiDecoder() const {
  return loaded(&PocketTtsModelStore::mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiEncoder() const {
  return loaded(&PocketTtsModelStore::mimiEncoderModel_, encoderMissing);
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
  std::lock_guard lock(mutex_);
  if (!constantsBundle_) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
  return constantsBundle_;
}

fs::path PocketTtsModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
  return *repoDirectory_;
}

PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
  std::lock_guard lock(mutex_);
  if (const auto cached = voiceCache_.find(voice); cached != voiceCache_.end()) return cached->second;
  if (!repoDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
  // loadVoice runs before emplace inserts, so a throw leaves the cache unchanged. The mutex is
  // held during the file read, so two callers asking for the same new voice read it once.
  return voiceCache_.emplace(voice, PocketTtsConstantsLoader::loadVoice(voice, *repoDirectory_)).first->second;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (mimiEncoderModel_) return;
  }
  const fs::path encoderFolder = PocketTtsResourceDownloader::ensureMimiEncoder(std::move(stop));
  std::lock_guard lock(mutex_);
  // A folder that is already known is kept; otherwise the encoder's parent folder becomes the one
  // voiceData and isMimiEncoderAvailable look in.
  if (!repoDirectory_) repoDirectory_ = encoderFolder.parent_path();
  logger_.info("Loading Mimi encoder for voice cloning...");
  const auto start = clock_.now();
  // Assigned only after the load returns, so a throw leaves the field as it was and a later call
  // can try again.
  mimiEncoderModel_ = loadModel(encoderFolder);
  logger_.info("Mimi encoder loaded in " + elapsedSince(start));
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) return false;
  std::error_code ignored;
  // The error_code overload turns a file system error into false instead of throwing.
  return fs::exists(*repoDirectory_ / ttsNames::mimiEncoderFile, ignored);
}

// The reference is good only while the mutex is held, since a load could replace the model.
// Calling mimiEncoder() from cloneVoice instead would lock the same mutex twice.
const platform::ml::MLModel& PocketTtsModelStore::heldEncoder() const {
  if (!mimiEncoderModel_) throw PocketTTSError::modelNotFound(encoderMissing);
  return *mimiEncoderModel_;
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) {
  std::lock_guard lock(mutex_);
  return PocketTtsVoiceCloner::cloneVoice(audioFile, heldEncoder());
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  return PocketTtsVoiceCloner::cloneVoice(samples, heldEncoder());
}

}  // namespace tessaro
