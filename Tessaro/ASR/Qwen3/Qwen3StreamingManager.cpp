/*
 * Collects audio under a mutex and, once enough has arrived, hands a copy of the buffer to the
 * recogniser with the mutex released. addAudio runs the interim passes; finish runs a last one if
 * it is needed, builds the final result and clears the state. Both go through transcribeUnlocked,
 * which gives the lock back held whether it returns or throws, so they can touch the shared state
 * again straight away.
 */
#include "Tessaro/ASR/Qwen3/Qwen3StreamingManager.hpp"

#include <chrono>
#include <cmath>

#include "Platform/Runtime/SystemLog.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Tessaro/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro {

using platform::LogLevel;

namespace {

const platform::SystemLog& qwen3StreamingLog() {
  static const platform::SystemLog instance("Tessaro", "Qwen3StreamingManager");
  return instance;
}

constexpr double samplesPerSecond = 16000.0;
constexpr std::int64_t maxNewTokens = 512;

// seconds x 16000 with the fraction dropped; validate() has made sure it fits.
std::int64_t sampleCount(double seconds) { return static_cast<std::int64_t>(seconds * samplesPerSecond); }

double seconds(std::size_t samples) { return static_cast<double>(samples) / samplesPerSecond; }

// The finite test comes first because NaN compares false with everything and would pass the two
// range tests. The upper bound protects sampleCount, where casting a double outside the 64-bit
// range is undefined behaviour.
void checkQwen3Duration(const char* field, double value) {
  const std::string name(field);
  if (!std::isfinite(value)) throw Qwen3AsrError::generationFailed(name + " must be finite");
  if (value < 0) throw Qwen3AsrError::generationFailed(name + " must not be negative");
  // 2^63 is the first value past the signed 64-bit range; a double can hold it exactly.
  if (value * samplesPerSecond >= 9223372036854775808.0) {
    throw Qwen3AsrError::generationFailed(name + " exceeds the 64-bit sample range");
  }
}

// The first `count` user-perceived characters, never cutting one.
std::string firstCharacters(const std::string& text, std::size_t count) {
  // boundaries[count] is used as the byte offset where the first excluded character starts. A text
  // with too few boundaries for that index is returned whole.
  const auto boundaries = platform::text::graphemeBoundaries(text);
  return boundaries.size() > count ? text.substr(0, boundaries[count]) : text;
}

double wallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void Qwen3StreamingConfig::validate() const {
  checkQwen3Duration("minAudioSeconds", minAudioSeconds);
  checkQwen3Duration("chunkSeconds", chunkSeconds);
  checkQwen3Duration("maxAudioSeconds", maxAudioSeconds);
}

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager, Qwen3StreamingConfig config)
    : asrManager_(std::move(asrManager)), config_(std::move(config)) {
  // The member is tested, not the parameter, which is empty after the move.
  if (!asrManager_) throw Qwen3AsrError::generationFailed("The streaming manager was given no recogniser");
  config_.validate();
}

void Qwen3StreamingManager::configure(const Qwen3StreamingConfig& config) {
  // Checking before the assignment means a rejected configuration throws and leaves the current
  // one in force.
  config.validate();
  std::lock_guard lock(mutex_);
  config_ = config;
}

void Qwen3StreamingManager::reset() {
  std::lock_guard lock(mutex_);
  resetLocked();
}

// The caller must hold mutex_. finish calls this instead of reset because the mutex is not
// recursive and locking it twice on one thread is undefined.
void Qwen3StreamingManager::resetLocked() {
  audioBuffer_.clear();
  lastTranscript_.clear();
  lastTranscribeTime_ = 0;
  samplesSinceLastTranscribe_ = 0;
}

std::string Qwen3StreamingManager::transcribeUnlocked(std::unique_lock<std::mutex>& lock, const std::vector<float>& audio,
                                                      std::optional<Qwen3AsrConfig::Language> language) {
  // The caller must own the lock on entry and pass audio that other threads cannot change, so a
  // local copy and not audioBuffer_. asrManager_ is const, so it can be read without the lock.
  lock.unlock();
  std::string text;
  try {
    // Without a language, an empty optional string is passed in its place, leaving the choice to
    // the recogniser.
    text = language ? asrManager_->transcribe(audio, *language, maxNewTokens)
                    : asrManager_->transcribe(audio, std::optional<std::string>(), maxNewTokens);
  } catch (...) {
    lock.lock();
    throw;
  }
  lock.lock();
  return text;
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::addAudio(const std::vector<float>& samples) {
  std::unique_lock lock(mutex_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  samplesSinceLastTranscribe_ += static_cast<std::int64_t>(samples.size());
  // Both thresholds must be met. With the defaults, a first 24000 samples (1.5 s) pass the 1.0 s
  // minimum but not the 2.0 s chunk, so nothing runs; another 8000 make 2.0 s and start a pass.
  if (seconds(audioBuffer_.size()) < config_.minAudioSeconds ||
      static_cast<double>(samplesSinceLastTranscribe_) / samplesPerSecond < config_.chunkSeconds) {
    return std::nullopt;
  }
  const auto maxSamples = static_cast<std::size_t>(sampleCount(config_.maxAudioSeconds));
  // The oldest samples go first. With the default 30 s limit maxSamples is 480000, so a buffer of
  // 500000 loses its first 20000. Trimming waits until a pass is due, so between passes the buffer
  // may be longer than the limit.
  if (audioBuffer_.size() > maxSamples) {
    const std::size_t removed = audioBuffer_.size() - maxSamples;
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(removed));
    qwen3StreamingLog().log(LogLevel::debug, "Trimmed " + std::to_string(removed) + " samples to stay under " +
                                   describeFixed(config_.maxAudioSeconds, 6) + "s limit");
  }
  // The copy is needed because addAudio or reset on another thread may change or reallocate the
  // buffer while the lock is released.
  const std::vector<float> audio = audioBuffer_;
  const std::string text = transcribeUnlocked(lock, audio, config_.language);
  lastTranscript_ = text;
  lastTranscribeTime_ = wallClockSeconds();
  samplesSinceLastTranscribe_ = 0;
  const double duration = seconds(audioBuffer_.size());
  qwen3StreamingLog().log(LogLevel::debug, "Streaming update: " + describeFixed(duration, 1) + "s audio -> \"" + firstCharacters(text, 50) + "...\"");
  return Qwen3StreamingResult{text, duration, false};
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
  std::unique_lock lock(mutex_);
  const std::size_t count = audioBuffer_.size();
  // With no new samples the latest transcript already stands and the recogniser is not run. A
  // buffer below the minimum also skips the pass, so the final result then carries the previous
  // transcript, or an empty one if no pass completed.
  if (samplesSinceLastTranscribe_ > 0 && static_cast<std::int64_t>(count) >= sampleCount(config_.minAudioSeconds)) {
    const std::vector<float> audio = audioBuffer_;
    lastTranscript_ = transcribeUnlocked(lock, audio, config_.language);
  }
  qwen3StreamingLog().log(LogLevel::info, "Streaming finished: " + describeFixed(seconds(count), 1) + "s audio");
  // The result must be built before the reset, which clears lastTranscript_.
  Qwen3StreamingResult result{lastTranscript_, seconds(count), true};
  resetLocked();
  return result;
}

std::string Qwen3StreamingManager::currentTranscript() const {
  std::lock_guard lock(mutex_);
  return lastTranscript_;
}

double Qwen3StreamingManager::currentAudioDuration() const {
  std::lock_guard lock(mutex_);
  return seconds(audioBuffer_.size());
}

}  // namespace tessaro
