#include "TovinMacOSBridge/TovinLogger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include "Platform/Runtime/Folders.hpp"
#include "Platform/Runtime/WriteAll.hpp"

namespace tovin {
namespace {

namespace fs = std::filesystem;

struct LevelTraits {
  std::string_view word;
  platform::LogLevel systemLevel;
};

LevelTraits traitsOf(TovinLogLevel level) {
  switch (level) {
    case TovinLogLevel::debug: return {"DEBUG", platform::LogLevel::debug};
    case TovinLogLevel::info: return {"INFO", platform::LogLevel::info};
    case TovinLogLevel::notice: return {"NOTICE", platform::LogLevel::notice};
    case TovinLogLevel::warning: return {"WARNING", platform::LogLevel::error};
    case TovinLogLevel::error: return {"ERROR", platform::LogLevel::error};
    case TovinLogLevel::critical: return {"CRITICAL", platform::LogLevel::fault};
  }
  return {"INFO", platform::LogLevel::info};
}

// UTC to the second with the zone designator, as 2025-01-31T09:05:07Z.
std::string iso8601Now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

std::string lastPathComponent(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Writes all of `bytes` to a file opened with `flags` (a file it creates is readable and
// writable by the owner only: the log holds what the user dictated); the reason on failure.
std::optional<std::string> writeWhole(const fs::path& file, int flags, std::string_view bytes) {
  const int fd = ::open(file.c_str(), flags | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  const bool written = platform::writeAll(fd, bytes.data(), bytes.size());
  const int writeError = errno;
  const bool closed = ::close(fd) == 0;
  if (!written) return std::strerror(writeError);
  if (!closed) return std::strerror(errno);
  return std::nullopt;
}

// A new file holding exactly `bytes`, put in place by renaming a temporary file beside it, so
// that no reader ever sees it half written.
std::optional<std::string> writeAtomically(const fs::path& file, std::string_view bytes) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  fs::path temporary = file;
  temporary += ".tmp-" + std::to_string(random());
  if (auto failure = writeWhole(temporary, O_CREAT | O_EXCL, bytes)) return failure;
  std::error_code error;
  fs::rename(temporary, file, error);
  if (error) {
    fs::remove(temporary, error);
    return error.message();
  }
  return std::nullopt;
}

}  // namespace

TovinLogger& TovinLogger::shared() {
  // Destroyed at exit like any static: by then every component has joined its jobs, so no
  // thread logs any more.
  static TovinLogger instance(defaultLogFile());
  return instance;
}

std::optional<fs::path> TovinLogger::defaultLogFile() {
  // The library folder hangs off the home, which comes from HOME or, failing that, the
  // password database.
  const auto library = platform::folders::library();
  if (!library) return std::nullopt;
  return *library / "Logs" / "Tovin" / "bridge.log";
}

TovinLogger::TovinLogger(std::optional<fs::path> logFile)
    : logger_("com.tovin", "default"), logFileURL_(std::move(logFile)) {
  if (!logFileURL_) {
    // Without a home there is nowhere to put the file; keep the system-log half working.
    logger_.log(platform::LogLevel::error, "Unable to access Library directory; logging to the system log only");
    return;
  }
  try {
    platform::folders::createDirectories(logFileURL_->parent_path());
  } catch (...) {
    // Each entry reports its own failure to write.
  }
}

void TovinLogger::write(TovinLogLevel level, std::string_view message, const SourceLocation& location) noexcept {
  try {
    const LevelTraits traits = traitsOf(level);
    const std::string site = std::string(location.file_name()) + ":" + std::to_string(location.line());
    if (level == TovinLogLevel::debug) {
      logger_.log(traits.systemLevel, std::string(message) + " [" + site + "]");
    } else {
      logger_.log(traits.systemLevel, "[" + site + "] " + std::string(message));
    }
    writeToFile(traits.word, message, location);
  } catch (...) {
    // Out of memory while formatting: the entry is lost, the caller is not told.
  }
}

void TovinLogger::writeToFile(std::string_view levelWord, std::string_view message, const SourceLocation& location) {
  if (!logFileURL_) return;
  std::string entry = iso8601Now();
  entry += " [";
  entry += levelWord;
  entry += "] [";
  entry += lastPathComponent(location.file_name());
  entry += ":";
  entry += std::to_string(location.line());
  entry += "]: ";
  entry += message;
  entry += "\n";

  std::optional<std::string> failure;
  {
    std::lock_guard lock(fileMutex_);
    std::error_code error;
    const bool exists = fs::exists(*logFileURL_, error);
    failure = exists ? writeWhole(*logFileURL_, O_APPEND, entry) : writeAtomically(*logFileURL_, entry);
  }
  // Reported outside the file's lock: the system log has locks of its own.
  if (failure) logger_.log(platform::LogLevel::error, "Failed to write to log file: " + *failure);
}

}  // namespace tovin
