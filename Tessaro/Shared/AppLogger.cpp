/*
 * Sends each message to the system log and repeats warnings and worse on standard error. The
 * public level methods only choose a level; log() does the routing and translates the level for
 * the system log. The default subsystem is process-wide state that the one-argument constructor
 * copies, so changing it leaves existing loggers as they were.
 */
#include "Tessaro/Shared/AppLogger.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Platform/Runtime/FalseWarnings.hpp"
#include "Platform/Runtime/WriteAll.hpp"

namespace tessaro {
namespace {

// A local static instead of a global, so that a logger constructed during static initialisation
// finds the value already built.
std::string& defaultSubsystemStorage() {
  static std::string value = "com.norvane";
  return value;
}

platform::LogLevel systemLogType(AppLogger::Level level) {
  switch (level) {
    case AppLogger::Level::debug: return platform::LogLevel::debug;
    case AppLogger::Level::info: return platform::LogLevel::info;
    case AppLogger::Level::notice: return platform::LogLevel::notice;
    // Warnings go to the system log with the error type, as the console shows them as errors.
    case AppLogger::Level::warning: return platform::LogLevel::error;
    case AppLogger::Level::error: return platform::LogLevel::error;
    case AppLogger::Level::fault: return platform::LogLevel::fault;
  }
  // Reached only by a value that is not an enumerator. The switch has no default, which lets
  // compilers warn when a new level is not handled.
  return platform::LogLevel::info;
}

// Unlike the system-log type, the word keeps warning and error apart.
const char* consoleWord(AppLogger::Level level) {
  switch (level) {
    case AppLogger::Level::debug: return "DEBUG";
    case AppLogger::Level::info: return "INFO";
    case AppLogger::Level::notice: return "NOTICE";
    case AppLogger::Level::warning: return "WARN";
    case AppLogger::Level::error: return "ERROR";
    case AppLogger::Level::fault: return "FAULT";
  }
  return "INFO";
}

// "HH:mm:ss.SSS" in local time.
std::string currentTimeOfDay() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so the two parts belong to one instant;
  // 12345678 ms since the epoch leaves 678.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // localtime_r fills this local struct, whereas localtime may share one static result between
  // threads.
  std::tm local{};
  localtime_r(&seconds, &local);
  // The text has 12 characters and a terminator, 13 bytes in all, so it fits.
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
  // The bounds are the values of debug and fault; a level added beyond them must move the bounds
  // too.
  if (rawValue < 0 || rawValue > 5) return std::nullopt;
  return static_cast<Level>(rawValue);
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystemStorage(), std::move(category)) {}

// Members are initialised in declaration order, so osLogger reads both names before they are moved
// into the fields. Declaring the strings ahead of osLogger would hand it moved-from names.
AppLogger::AppLogger(std::string subsystemName, std::string categoryName)
    : osLogger(subsystemName, categoryName), subsystem(std::move(subsystemName)), category(std::move(categoryName)) {}

const std::string& AppLogger::defaultSubsystem() { return defaultSubsystemStorage(); }

void AppLogger::setDefaultSubsystem(std::string subsystem) { defaultSubsystemStorage() = std::move(subsystem); }

void AppLogger::debug(std::string_view message) const { log(Level::debug, message); }
void AppLogger::info(std::string_view message) const { log(Level::info, message); }
void AppLogger::notice(std::string_view message) const { log(Level::notice, message); }
void AppLogger::warning(std::string_view message) const { log(Level::warning, message); }
void AppLogger::error(std::string_view message) const { log(Level::error, message); }
void AppLogger::fault(std::string_view message) const { log(Level::fault, message); }

void AppLogger::log(Level level, std::string_view message) const {
  osLogger.log(systemLogType(level), message);
  // Relies on the numeric order of Level: notice (2) stays off the console, while warning (3),
  // error (4) and fault (5) reach it.
  if (level >= Level::warning) logToConsoleSynchronously(level, category, message);
}

void AppLogger::logToConsoleSynchronously(Level level, const std::string& category, std::string_view message) {
  PLATFORM_FALSE_WARNING_BEGIN("-Wrestrict")  // GCC 12 falsely: a concatenation from a literal
  std::string line = "[" + currentTimeOfDay() + "] [" + consoleWord(level) + "] [Tessaro." + category + "] ";
  PLATFORM_FALSE_WARNING_END
  line += message;
  line += '\n';
  // One write call for the whole line, so lines of concurrent callers never interleave (a pipe
  // takes up to PIPE_BUF bytes at once); a signal arriving meanwhile does not lose the line.
  if (!platform::writeAll(STDERR_FILENO, line.data(), line.size())) {
    // Goes to standard output, because reporting through a logger at warning level or above would
    // come back to the same failing write.
    std::printf("Failed to write to stderr: %s\n", std::strerror(errno));
  }
}

}  // namespace tessaro
