/*
 * Sends authorised GET requests to the model hub through one lazily made HTTP session.
 * fetchWithAuth hands back whatever status arrives, while fetchHuggingFaceFile turns an
 * unsuccessful status into an error, retries with growing pauses and finally rethrows the last
 * failure. Both get their options from authorizedRequest, which looks up the token in the
 * environment. Cancellation ends the retry loop at once, whether it comes during a request or
 * during a pause.
 */
#include "Tessaro/DownloadUtils.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "Platform/Runtime/CancellationError.hpp"
#include "Platform/Runtime/Clock.hpp"
#include "Tessaro/ModelRegistry.hpp"

// The hub client: session, token, single requests and the retrying fetch.
namespace tessaro {
namespace {

std::string formatted(const char* format, double value) {
  char text[64];
  // snprintf cuts longer text to 63 characters plus the terminator. The format must take exactly
  // one double.
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

const DownloadUtils::DownloadConfig& DownloadUtils::DownloadConfig::default_() {
  static const DownloadConfig config{1800};
  return config;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::rateLimited(
    long statusCode, const std::string& message) {
  // The status is kept beside the text so that a caller can tell 429 from 503; the other factories
  // store 0.
  return {HuggingFaceDownloadErrorCase::rateLimited, "Hugging Face rate limit encountered: " + message, statusCode, {}};
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::downloadFailed(
    const std::string& path, const std::string& underlyingDescription) {
  return {HuggingFaceDownloadErrorCase::downloadFailed, "Failed to download " + path + ": " + underlyingDescription, 0,
          path};
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::modelNotFound(const std::string& path) {
  return {HuggingFaceDownloadErrorCase::modelNotFound, "Model file not found: " + path, 0, path};
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::invalidResponse() {
  return {HuggingFaceDownloadErrorCase::invalidResponse, "Received an invalid response from Hugging Face.", 0, {}};
}

std::string DownloadUtils::httpStatusDescription(long status) {
  return "The operation could not be completed. (HTTP error " + std::to_string(status) + ".)";
}

const AppLogger& DownloadUtils::logger() {
  static const AppLogger logger("DownloadUtils");
  return logger;
}

namespace {

// The shared session, made on first use; destroyed at exit, when every download has been
// joined by its owner.
std::mutex sessionMutex;
std::unique_ptr<platform::net::HttpClient> session;  // guarded by sessionMutex

}  // namespace

platform::net::HttpClient& DownloadUtils::sharedSession() {
  std::lock_guard lock(sessionMutex);
  if (!session) session = ModelRegistry::configuredSession();
  // The lock covers making the session, not using it: requests run on the returned reference after
  // the mutex is released.
  return *session;
}

void DownloadUtils::resetSharedSession() {
  std::lock_guard lock(sessionMutex);
  session.reset();
}

std::optional<std::string> DownloadUtils::huggingFaceToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    // Copied at once, because later changes to the environment may invalidate the storage getenv
    // points to.
    if (const char* value = std::getenv(name)) return std::string(value);
  }
  return std::nullopt;
}

platform::net::RequestOptions DownloadUtils::authorizedRequest(double timeout, std::stop_token stop) {
  platform::net::RequestOptions options;
  // Zero and negative timeouts become 1 millisecond; 1800 seconds become 1,800,000.
  options.inactivityTimeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(std::max(timeout, 0.001) * 1000)));
  options.stop = std::move(stop);
  if (auto token = huggingFaceToken()) options.headers.emplace_back("Authorization", "Bearer " + *token);
  return options;
}

// The back-off doubles from `minBackoff` but never exceeds an hour, so that many attempts or a
// huge `minBackoff` cannot overflow the wait (a negative or endless sleep); no value is
// negative and a NaN waits nothing.
double DownloadUtils::retryPause(double minBackoff, int attempt) {
  constexpr double longestPause = 3600;
  // Capping the exponent at 64 keeps the power finite. With minBackoff 2, attempt 3 gives 2 x 4 =
  // 8 seconds, and attempt 12 gives 4096, cut to 3600 below.
  const double delay = minBackoff * std::pow(2.0, std::min(attempt - 1, 64));
  // NaN is tested separately because clamp's comparisons would let it through.
  return std::isnan(delay) ? 0.0 : std::clamp(delay, 0.0, longestPause);
}

platform::net::HttpResponse DownloadUtils::fetchWithAuth(const std::string& url, std::stop_token stop) {
  return sharedSession().get(url, authorizedRequest(DownloadConfig::default_().timeout, std::move(stop)));
}

std::string DownloadUtils::fetchHuggingFaceFile(const std::string& url, const std::string& description,
                                                int maxAttempts, double minBackoff, std::stop_token stop) {
  // Built once for all attempts, so a token changed during the retries is not picked up. The stop
  // token is copied, as the pause below needs it too.
  const auto request = authorizedRequest(DownloadConfig::default_().timeout, stop);
  const int attempts = std::max(1, maxAttempts);
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    std::string reason;
    try {
      auto response = sharedSession().get(url, request);
      if (response.succeeded()) return std::move(response.body);
      // The distinction only selects the error; any unsuccessful status, a 404 included, is
      // retried in the same way.
      const bool limited = response.status == 429 || response.status == 503;
      const auto error = limited ? HuggingFaceDownloadError::rateLimited(response.status,
                                                                        "HTTP " + std::to_string(response.status))
                                 : HuggingFaceDownloadError::invalidResponse();
      // Kept as an exception_ptr so that a bad status and a thrown transport error share the retry
      // path below.
      failure = std::make_exception_ptr(error);
      reason = error.what();
    } catch (const platform::CancellationError&) {
      // This handler stands before the general one so that a cancelled request is not counted as a
      // failed attempt and retried.
      throw;
    } catch (const std::exception& error) {
      failure = std::current_exception();
      reason = error.what();
    }
    // Tested before the pause, so the last failure is reported without a wait. With 3 attempts and
    // minBackoff 1, the pauses are 1 and 2 seconds, and the third failure is rethrown.
    if (attempt >= attempts) std::rethrow_exception(failure);
    const double delay = retryPause(minBackoff, attempt);
    logger().warning("Download attempt " + std::to_string(attempt) + " for " + description + " failed: " + reason +
                     ". Retrying in " + formatted("%.1f", delay) + "s.");
    // retryPause allows at most 3600 seconds, or 3.6e12 nanoseconds, which fits easily in 64 bits.
    const auto wait = std::chrono::nanoseconds(static_cast<std::int64_t>(delay * 1e9));
    if (!platform::Clock::system().sleepFor(std::chrono::duration_cast<platform::Duration>(wait), stop)) {
      throw platform::CancellationError();
    }
  }
}

}  // namespace tessaro
