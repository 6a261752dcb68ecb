#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "Platform/Runtime/Error.hpp"
#include "Tessaro/Repo.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// The model hub client, the repository download and the model store. All members are static;
// operations block the calling thread (any thread) and stop early when their stop token is
// requested, with platform::CancellationError.
struct DownloadUtils {
  struct DownloadConfig {
    double timeout = 1800;  // seconds without data before a hub request fails
    static const DownloadConfig& default_();  // `default` is a keyword
  };

  enum class HuggingFaceDownloadErrorCase { rateLimited, downloadFailed, modelNotFound, invalidResponse };

  class HuggingFaceDownloadError : public platform::CaseError<HuggingFaceDownloadErrorCase> {
   public:
    // "Hugging Face rate limit encountered: " + message
    static HuggingFaceDownloadError rateLimited(long statusCode, const std::string& message);
    // "Failed to download " + path + ": " + the underlying error's description
    static HuggingFaceDownloadError downloadFailed(const std::string& path, const std::string& underlyingDescription);
    // "Model file not found: " + path
    static HuggingFaceDownloadError modelNotFound(const std::string& path);
    // "Received an invalid response from Hugging Face."
    static HuggingFaceDownloadError invalidResponse();

    long statusCode() const { return statusCode_; }  // rateLimited only
    const std::string& path() const { return path_; }

   private:
    HuggingFaceDownloadError(HuggingFaceDownloadErrorCase kind, const std::string& description, long statusCode,
                             std::string path)
        : CaseError(kind, description), statusCode_(statusCode), path_(std::move(path)) {}
    long statusCode_ = 0;
    std::string path_;
  };

  // The error under a failed file download: domain "HTTP", the status as code.
  static std::string httpStatusDescription(long status);

  static const AppLogger& logger();

  // ---- hub client --------------------------------------------------------------------------

  // The one HTTP session of the process, made on first use with the environment's proxies.
  static platform::net::HttpClient& sharedSession();
  // Drops the shared session, so that the next use makes it again from the environment. Only
  // while no request runs (tests leave the process as they found it).
  static void resetSharedSession();

  // The first of HF_TOKEN, HUGGING_FACE_HUB_TOKEN, HUGGINGFACEHUB_API_TOKEN that exists (an
  // empty one included), read at each call. Never logged.
  static std::optional<std::string> huggingFaceToken();

  // One authorised GET; answers of every status are returned, only transport failures throw.
  static platform::net::HttpResponse fetchWithAuth(const std::string& url, std::stop_token stop = {});

  // Authorised GET with up to `maxAttempts` attempts (fewer than 1 count as 1), waiting
  // retryPause(minBackoff, n) seconds after failed attempt n; returns the first 2xx body.
  static std::string fetchHuggingFaceFile(const std::string& url, const std::string& description, int maxAttempts,
                                          double minBackoff, std::stop_token stop = {});
  // minBackoff x 2^(attempt-1) seconds, kept between 0 and one hour.
  static double retryPause(double minBackoff, int attempt);

  // ---- repository download -----------------------------------------------------------------

  // Mirrors the files `repo` needs from the hub into `directory`/<folderName>: lists the
  // repository, keeps the wanted files, downloads those not yet on disk (each streamed to a
  // temporary file and renamed) and checks that every required name exists.
  static void downloadRepo(Repo repo, const std::filesystem::path& directory,
                           const std::optional<std::string>& variant = std::nullopt, std::stop_token stop = {});

  // ---- model store --------------------------------------------------------------------------

  using LoadedModels = std::map<std::string, std::shared_ptr<platform::ml::MLModel>>;

  // Makes sure `directory`/<folderName> holds the repository (downloading it when something
  // required is missing), checks and loads each of `modelNames` in order, keyed by name. When
  // anything fails, deletes the repository folder and tries exactly once more.
  static LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                 const std::filesystem::path& directory, platform::ml::MLComputeUnits computeUnits,
                                 const std::optional<std::string>& variant = std::nullopt, std::stop_token stop = {});

  // Deletes `directory`/<folderName>; failures are ignored.
  static void clearModelCache(Repo repo, const std::filesystem::path& directory);
  // Deletes <Application Support>/Tessaro/Models and <home>/.cache/tessaro/Models.
  static void clearAllModelCaches();

 private:
  static platform::net::RequestOptions authorizedRequest(double timeout, std::stop_token stop);
  static LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                     const std::filesystem::path& directory, platform::ml::MLComputeUnits computeUnits,
                                     const std::optional<std::string>& variant, std::stop_token stop);
};

}  // namespace tessaro
