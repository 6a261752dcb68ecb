#include "TovinMacOSBridge/Audio/OfflineASRManager.hpp"


#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "Platform/Runtime/CancellationError.hpp"
#include "Platform/Runtime/Error.hpp"
#include "Platform/Runtime/RandomUUID.hpp"
#include "Platform/Runtime/SafePath.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Tessaro/DownloadUtils.hpp"
#include "Tessaro/ModelRegistry.hpp"
#include "TovinMacOSBridge/Audio/ModelFileRequest.hpp"
#include "TovinMacOSBridge/Audio/OfflineASRError.hpp"
#include "TovinMacOSBridge/EscapedForLog.hpp"

namespace tovin {

namespace fs = std::filesystem;
using tessaro::AsrModels;
using tessaro::AsrModelVersion;

namespace {

constexpr std::size_t kOneSecond = 16000;
constexpr auto kProgressInterval = std::chrono::milliseconds(300);

const char* trueOrFalse(bool value) { return value ? "true" : "false"; }

// Log lines name a version by its case.
const char* caseName(AsrModelVersion version) {
  switch (version) {
    case AsrModelVersion::v2: return "v2";
    case AsrModelVersion::v3: return "v3";
    case AsrModelVersion::ostrelLite: return "ostrelLite";
    case AsrModelVersion::ostrelLiteJa: return "ostrelLiteJa";
  }
  return "unknown";
}

std::string formatted(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

void report(const IOfflineASRManager::Progress& progress, double value) {
  if (progress) progress(value);
}

template <typename Predicate>
void waitOrCancel(std::condition_variable_any& condition, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                  Predicate done) {
  if (!condition.wait(lock, stop, done)) throw platform::CancellationError();
}

bool entryExists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// An address text that does not form an absolute address at all (no scheme, blanks or control
// characters in it) is skipped, as a list entry that names nothing to fetch.
bool formsURL(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool allowed = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!allowed) return false;
  }
  for (const unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The simulated progress of one hub download: +0.02 every 300 ms up to 0.95, on the clock's
// timers. stop() returns once no event runs or will run, so no value follows the final 1.0.
class SimulatedProgress {
 public:
  SimulatedProgress(platform::Clock& clock, IOfflineASRManager::Progress progress)
      : clock_(clock), progress_(std::move(progress)) {
    std::lock_guard lock(mutex_);
    arm(clock_.now() + kProgressInterval);
  }
  ~SimulatedProgress() { stop(); }

  void stop() {
    platform::Clock::TimerId timer;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      timer = timer_;
    }
    clock_.cancelTimer(timer);
  }

 private:
  // Holds the lock.
  void arm(platform::SteadyTime deadline) {
    timer_ = clock_.armTimer(deadline, [this, deadline] { fire(deadline); });
  }
  // The callback runs under the lock, so stop() cannot return while a value is being reported.
  void fire(platform::SteadyTime deadline) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    value_ = std::min(value_ + 0.02, 0.95);
    report(progress_, value_);
    arm(deadline + kProgressInterval);
  }

  platform::Clock& clock_;
  IOfflineASRManager::Progress progress_;
  std::mutex mutex_;
  bool stopped_ = false;
  platform::Clock::TimerId timer_ = 0;
  double value_ = 0;
};

}  // namespace

OfflineASRManager::OfflineASRManager(Options options)
    : logger_(TovinLogger::shared()),
      clock_(*options.clock),
      http_(tessaro::ModelRegistry::configuredSession()),
      sampleBuffer_(options.bufferLimits) {}

OfflineASRManager::~OfflineASRManager() = default;

std::shared_ptr<OfflineASRManager> OfflineASRManager::shared() {
  static const std::shared_ptr<OfflineASRManager> instance = std::make_shared<OfflineASRManager>();
  return instance;
}

AsrModelVersion OfflineASRManager::versionOf(const std::string& model) {
  return model == kOstrelLite ? AsrModelVersion::ostrelLite : AsrModelVersion::v2;
}

fs::path OfflineASRManager::modelFolder(const std::string& model) {
  return AsrModels::defaultCacheDirectory(versionOf(model));
}

// ---------------------------------------------------------------------------------------------
// Model choice and loading

bool OfflineASRManager::isReady() const {
  std::lock_guard lock(stateMutex_);
  return isInitialized_;
}

std::string OfflineASRManager::currentModel() const {
  std::lock_guard lock(stateMutex_);
  return activeModel_;
}

void OfflineASRManager::setTranscriptionModel(const std::optional<std::string>& name) {
  const std::string resolved = name.value_or(kParakeet);
  std::lock_guard lock(stateMutex_);
  logger_.info("OfflineASR: setTranscriptionModel called with '" + escapedForLog(name.value_or("nil")) +
               "' -> resolved to '" + escapedForLog(resolved) + "' (current: '" + escapedForLog(activeModel_) + "')");
  if (resolved == activeModel_) {
    logger_.info("OfflineASR: ⏭️ Model unchanged, staying at '" + escapedForLog(activeModel_) + "'");
    return;
  }
  logger_.info("OfflineASR: ✅ Model CHANGING from '" + escapedForLog(activeModel_) + "' to '" + escapedForLog(resolved) +
               "'");
  const AsrModelVersion oldVersion = versionOf(activeModel_);
  activeModel_ = resolved;
  logger_.info(std::string("OfflineASR: AsrModelVersion changed from ") + caseName(oldVersion) + " to " +
               caseName(versionOf(resolved)));
  // A load still running for the old choice must not install its engine.
  ++generation_;
  if (isInitialized_) {
    logger_.info("OfflineASR: Clearing loaded model due to model change (was initialized: true)");
    unloadLocked();
  } else {
    logger_.info("OfflineASR: No model was loaded, nothing to clear");
  }
}

void OfflineASRManager::unloadLocked() {
  ++generation_;
  asrManager_.reset();
  isInitialized_ = false;
  isInitializing_ = false;
  runningLoad_ = 0;
  loadEnded_.notify_all();
}

bool OfflineASRManager::install(std::shared_ptr<tessaro::AsrManager> engine, Generation generation,
                                const char* readyLine) {
  std::lock_guard lock(stateMutex_);
  loadEnded_.notify_all();
  if (generation != generation_) {
    logger_.info("OfflineASR: The model changed while it loaded; its engine is not kept");
    return false;
  }
  asrManager_ = std::move(engine);
  isInitialized_ = true;
  isInitializing_ = false;
  runningLoad_ = 0;
  logger_.info(readyLine);
  return true;
}

void OfflineASRManager::endLoad(LoadId load) {
  std::lock_guard lock(stateMutex_);
  // The flag is this load's unless a model change or removal has reset it since.
  if (runningLoad_ == load) {
    isInitializing_ = false;
    runningLoad_ = 0;
  }
  loadEnded_.notify_all();
}

void OfflineASRManager::initialize(std::stop_token stop) {
  for (;;) {
    std::unique_lock lock(stateMutex_);
    logger_.info(std::string("OfflineASR: 🚀 initialize() called - isInitialized: ") + trueOrFalse(isInitialized_) +
                 ", isInitializing: " + trueOrFalse(isInitializing_));
    if (isInitialized_) {
      logger_.info("OfflineASR: ⏭️ Skipping initialize - already initialized or initializing");
      return;
    }
    if (isInitializing_) {
      // A dictation that arrives during a load is transcribed by that load's engine, so wait
      // for it; should it fail or belong to a former choice, load the chosen model here.
      logger_.info("OfflineASR: ⏳ A model load is running; waiting for it");
      waitOrCancel(loadEnded_, lock, stop, [&] { return !isInitializing_; });
      if (isInitialized_) return;
    }
    const Load load = beginLoadLocked();
    logger_.info("OfflineASR: 📥 Downloading and loading models (model: '" + escapedForLog(load.model) + "', version: " +
                 caseName(load.version) + ")...");
    lock.unlock();
    if (install(runLoad(load, stop), load.generation, "OfflineASR: Models loaded and ready")) return;
    // Loaded for a former choice: load the model chosen now.
    endLoad(load.id);
  }
}

OfflineASRManager::Load OfflineASRManager::beginLoadLocked() {
  isInitializing_ = true;
  runningLoad_ = ++loadsStarted_;
  return {runningLoad_, generation_, activeModel_, versionOf(activeModel_)};
}

std::shared_ptr<tessaro::AsrManager> OfflineASRManager::runLoad(const Load& load, std::stop_token stop) {
  try {
    return loadEngine(load.version, stop);
  } catch (...) {
    endLoad(load.id);
    throw;
  }
}

std::shared_ptr<tessaro::AsrManager> OfflineASRManager::loadEngine(AsrModelVersion version, std::stop_token stop) {
  const AsrModels models = loadModelsWithRecovery(version, stop);
  auto engine = std::make_shared<tessaro::AsrManager>(tessaro::ASRConfig::default_());
  engine->initialize(models);
  return engine;
}

AsrModels OfflineASRManager::loadModelsWithRecovery(AsrModelVersion version, std::stop_token stop) {
  const auto attempt = [version, &stop] {
    fetchMissingFiles(version, stop);
    return AsrModels::load(AsrModels::download(std::nullopt, false, version), std::nullopt, version);
  };
  try {
    return attempt();
  } catch (const platform::CancellationError&) {
    throw;  // the bridge is going: nothing to recover
  } catch (const std::exception& error) {
    logger_.warning(std::string("OfflineASR: Model load failed (") + error.what() + "), clearing cache and retrying...");
  }
  std::error_code ignored;
  fs::remove_all(AsrModels::defaultCacheDirectory(version), ignored);
  return attempt();
}

void OfflineASRManager::fetchMissingFiles(AsrModelVersion version, std::stop_token stop) {
  const tessaro::Repo repo = tessaro::AsrModelVersions::repo(version);
  const fs::path folder = AsrModels::defaultCacheDirectory(version);
  if (repo.isCDNOnly() || AsrModels::modelsExist(folder, version)) return;
  // The same files the package's own download would fetch, with the job's stop token, so that
  // a bridge that shuts down does not wait for a large model to arrive.
  tessaro::DownloadUtils::downloadRepo(repo, folder.parent_path(), std::nullopt, stop);
}

// ---------------------------------------------------------------------------------------------
// Samples and transcription

void OfflineASRManager::appendAudioChunk(std::span<const std::uint8_t> chunk) { sampleBuffer_.append(chunk); }

std::vector<float> OfflineASRManager::takeBufferedSamples() { return sampleBuffer_.take(); }

void OfflineASRManager::clearBuffer() { sampleBuffer_.clear(); }

std::size_t OfflineASRManager::bufferedSampleCount() const { return sampleBuffer_.size(); }

std::size_t OfflineASRManager::bufferedSampleCapacity() const { return sampleBuffer_.capacity(); }

std::shared_ptr<tessaro::AsrManager> OfflineASRManager::engineForTranscription(std::string& model) {
  std::lock_guard lock(stateMutex_);
  model = activeModel_;
  logger_.info("OfflineASR: 🎤 transcribe() called - model: '" + escapedForLog(model) + "', version: " +
               caseName(versionOf(model)) + ", isInitialized: " + trueOrFalse(isInitialized_));
  if (!isInitialized_ || !asrManager_) {
    logger_.error(std::string("OfflineASR: ❌ Not initialized! isInitialized=") + trueOrFalse(isInitialized_) +
                  ", asrManager=" + (asrManager_ ? "exists" : "nil"));
    throw OfflineASRError::notInitialized();
  }
  return asrManager_;
}

std::string OfflineASRManager::transcribe(std::vector<float> samples, std::stop_token stop) {
  std::string model;
  auto engine = engineForTranscription(model);
  return runTranscription(*engine, model, std::move(samples), stop);
}

std::string OfflineASRManager::runTranscription(tessaro::AsrManager& engine, const std::string& model,
                                                std::vector<float> samples, std::stop_token stop) {
  if (samples.empty()) throw OfflineASRError::noAudioBuffered();
  if (samples.size() < kOneSecond) samples.resize(kOneSecond, 0.0f);
  logger_.info("OfflineASR: 🎤 Transcribing " + std::to_string(samples.size()) + " samples (" +
               formatted("%.1f", static_cast<double>(samples.size()) / kOneSecond) + "s) using model '" +
               escapedForLog(model) + "'");
  if (stop.stop_requested()) throw platform::CancellationError();

  const auto start = std::chrono::steady_clock::now();
  std::string text;
  {
    // The engine is a plain object: one transcription at a time, also when a model change has
    // dropped it from the manager meanwhile.
    std::lock_guard lock(engineMutex_);
    text = engine.transcribe(samples, tessaro::AudioSource::system).text;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger_.info("OfflineASR: Transcription took " + formatted("%.2f", seconds) + "s — " +
               platform::text::Graphemes(text).prefix(100) + "...");
  return text;
}

// ---------------------------------------------------------------------------------------------
// The model folder

bool OfflineASRManager::isModelDownloadedOnDisk() const { return isModelDownloaded(currentModel()); }

bool OfflineASRManager::isModelDownloaded(const std::string& model) const {
  return AsrModels::modelsExist(modelFolder(model), versionOf(model));
}

std::map<std::string, bool> OfflineASRManager::getDownloadedModels() const {
  return {{kParakeet, isModelDownloaded(kParakeet)}, {kOstrelLite, isModelDownloaded(kOstrelLite)}};
}

void OfflineASRManager::removeModel(const std::string& name) {
  const fs::path folder = modelFolder(name);
  if (entryExists(folder)) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  bool active = false;
  {
    std::lock_guard lock(stateMutex_);
    active = name == activeModel_;
    if (active) unloadLocked();
  }
  if (active) clearBuffer();
  logger_.info("OfflineASR: Model removed from disk (model: " + escapedForLog(name) + ")");
}

std::size_t OfflineASRManager::sharedDownloadCallers() const {
  std::lock_guard lock(downloadMutex_);
  return activeDownload_ ? activeDownload_->callers : 0;
}

void OfflineASRManager::downloadModel(Progress progress, std::stop_token stop) {
  report(progress, 0.0);
  for (;;) {
    {
      std::lock_guard lock(stateMutex_);
      if (isInitialized_ && asrManager_) {
        report(progress, 1.0);
        return;
      }
    }
    if (isModelDownloadedOnDisk()) {
      initialize(stop);
      report(progress, 1.0);
      return;
    }
    const AsrModelVersion version = versionOf(currentModel());
    std::shared_ptr<SharedDownload> download;
    bool created = false;
    {
      std::unique_lock lock(downloadMutex_);
      if (activeDownload_ && activeDownload_->version != version) {
        // The running download is of a former choice: this one starts once it has ended.
        auto other = activeDownload_;
        waitOrCancel(downloadEnded_, lock, stop, [&] { return other->finished; });
        continue;
      }
      if (activeDownload_) {
        ++activeDownload_->callers;
      } else {
        activeDownload_ = std::make_shared<SharedDownload>(SharedDownload{version});
        created = true;
      }
      download = activeDownload_;
    }
    if (created) {
      // The creating call runs the download on its own (model-work) thread; the others wait.
      std::exception_ptr failure;
      try {
        downloadAndInitializeModel(progress, stop);
      } catch (...) {
        failure = std::current_exception();
      }
      endSharedDownload(*download, failure);
      if (failure) std::rethrow_exception(failure);
    } else {
      std::unique_lock lock(downloadMutex_);
      waitOrCancel(downloadEnded_, lock, stop, [&] { return download->finished; });
      if (download->cancelled) throw platform::CancellationError();
      if (download->failure) throw platform::Error(*download->failure);
    }
    report(progress, 1.0);
    return;
  }
}

void OfflineASRManager::endSharedDownload(SharedDownload& download, std::exception_ptr failure) {
  bool cancelled = false;
  std::optional<std::string> text;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const platform::CancellationError&) {
      cancelled = true;
    } catch (...) {
      // Any other failure: its text says what went wrong.
    }
    text = platform::describeException(failure);
  }
  std::lock_guard lock(downloadMutex_);
  download.failure = std::move(text);
  download.cancelled = cancelled;
  download.finished = true;
  activeDownload_.reset();
  downloadEnded_.notify_all();
}

void OfflineASRManager::downloadAndInitializeModel(const Progress& progress, std::stop_token stop) {
  SimulatedProgress simulated(clock_, progress);
  std::unique_lock lock(stateMutex_);
  // Registered as the running load, so that a dictation's initialize() waits for it instead of
  // loading the same files beside it.
  const Load load = beginLoadLocked();
  logger_.info("OfflineASR: Downloading model (model: " + escapedForLog(load.model) + ", version: " +
               caseName(load.version) + ")...");
  lock.unlock();
  if (!install(runLoad(load, stop), load.generation, "OfflineASR: Models downloaded and ready")) endLoad(load.id);
}

void OfflineASRManager::downloadFromURLs(const std::string& version, const std::map<std::string, std::string>& files,
                                         Progress progress, std::stop_token stop) {
  const fs::path folder = modelFolder(currentModel());
  logger_.info("OfflineASR: Downloading model version '" + escapedForLog(version) + "' to " + folder.string());
  // Names and addresses come from outside: each destination must stay inside the model folder,
  // and only http and https are fetched. The whole request is refused before anything is written.
  struct Fetch {
    const std::string* name;
    fs::path destination;
    const std::string* url;  // none: the text names no address, the entry is skipped
  };
  std::vector<Fetch> fetches;
  for (const auto& [name, url] : files) {
    Fetch fetch{&name, platform::containedPath(folder, name), nullptr};
    if (formsURL(url)) {
      if (!isFetchableURL(url)) {
        throw platform::Error("Refused download address for " + platform::quotedPath(name) +
                              ": only http and https addresses are fetched");
      }
      fetch.url = &url;
    }
    fetches.push_back(std::move(fetch));
  }
  fs::create_directories(folder);
  // The file marks a complete download: an earlier one's goes until this one is complete.
  fs::remove(folder / ".version");

  std::size_t completed = 0;
  for (const Fetch& fetch : fetches) {
    if (!fetch.url) continue;
    if (!entryExists(fetch.destination)) {
      fs::create_directories(fetch.destination.parent_path());
      platform::net::RequestOptions options;
      options.stop = stop;
      // Streams into a temporary file beside the destination, renamed only when complete and
      // removed otherwise.
      const auto response = http_->download(*fetch.url, fetch.destination, options);
      if (!response.succeeded()) throw OfflineASRError::transcriptionFailed("Download failed for " + *fetch.name);
    }
    ++completed;
    report(progress, static_cast<double>(completed) / static_cast<double>(files.size()));
  }
  writeVersionFile(folder, version);
  logger_.info("OfflineASR: Wrote version file: " + escapedForLog(version));
  initialize(stop);
}

void OfflineASRManager::writeVersionFile(const fs::path& folder, const std::string& version) {
  // A name of its own for every write: two downloads may write the file at once, and each
  // must rename the file it wrote.
  const fs::path temporary = folder / (".version.tmp-" + platform::randomUUIDString());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(version.data(), static_cast<std::streamsize>(version.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw platform::Error("Cannot write the version file in " + folder.string());
    }
  }
  fs::rename(temporary, folder / ".version");
}

}  // namespace tovin
